// What a registry sends about an image: indexes, manifests and configurations.

#include "containers/ImageConfiguration.h"
#include "containers/ImageManifest.h"

#include "FuzzSupport.h"

using namespace tavolen;

// Nothing to prepare: each input is parsed in memory alone.
extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    return 0;
}

// Each input goes to all three parsers in turn. A core::Error is the expected answer to bad input,
// so only a crash or another exception ends the run.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray document = fuzz::bytes(data, size);
    const QString subject = QStringLiteral("registry.test/fuzz:latest");
    try {
        (void)containers::ImageIndex::parse(document, subject);
    } catch (const core::Error &) {
    }
    try {
        (void)containers::ImageManifest::parse(document, subject);
    } catch (const core::Error &) {
    }
    try {
        (void)containers::ImageConfiguration::parse(document, subject);
    } catch (const core::Error &) {
    }
    return 0;
}
