// What the version catalog reads from the network (the PHP release feed, registry tag pages) and
// its cache file.

#include "core/EnvironmentVersionCatalogService.h"

#include "FuzzSupport.h"

using namespace tavolen;

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray document = fuzz::bytes(data, size);
    try {
        (void)core::EnvironmentVersionCatalogService::parsePHPVersions(document);
    } catch (const core::Error &) {
    }
    try {
        (void)core::EnvironmentVersionCatalogService::parseTagNames(document, u"arm64");
    } catch (const core::Error &) {
    }
    fuzz::checkRoundTrip(
        document,
        [](const QByteArray &bytes) {
            return core::EnvironmentVersionCatalogSnapshot::fromDocument(bytes);
        },
        [](const core::EnvironmentVersionCatalogSnapshot &snapshot) { return snapshot.document(); },
        "a cached catalog read back differs from the one written");
    return 0;
}
