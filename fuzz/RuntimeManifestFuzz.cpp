// "runtime.json" in the runtime directory, which its user owns.

#include "core/TavolenRuntimeResourceManifest.h"

#include "FuzzSupport.h"

using namespace tavolen;

// Nothing to set up; the replay runner still calls it once before the inputs.
extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    // The bytes are read as a manifest, and the manifest is written back as stored-file JSON
    // through its toJson form, the style the real file uses.
    fuzz::checkRoundTrip(
        fuzz::bytes(data, size),
        [](const QByteArray &bytes) {
            return core::TavolenRuntimeResourceManifest::fromDocument(bytes);
        },
        [](const core::TavolenRuntimeResourceManifest &manifest) {
            return core::writeJson(manifest.toJson(), core::JsonStyle::StoredFile);
        },
        "a runtime manifest read back differs from the one written");
    return 0;
}
