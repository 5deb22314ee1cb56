// The application's stored files, which anything of the user's may have written: the projects
// file, the environment definitions file and a stored environment's manifest.

#include "core/Environment.h"
#include "core/JsonCoding.h"
#include "core/Project.h"
#include "core/StoredEnvironmentPackage.h"

#include "FuzzSupport.h"

using namespace tavolen;

namespace {

// Decodes a stored-file JSON document whose root must be an array, each element built by
// Record::fromJson; projects and environment definitions both use this, since their files hold
// plain lists.
template<typename Record>
QList<Record> readList(const QByteArray &document)
{
    return core::decodeJson(
        document, core::JsonStyle::StoredFile, [](const core::JsonDecoder &root) {
            return root.array(&Record::fromJson);
        });
}

// The reverse of readList: each record's toJson gathered into an array and written in the same
// stored-file style.
template<typename Record>
QByteArray writeList(const QList<Record> &list)
{
    return core::writeJson(core::jsonArray(list, &Record::toJson), core::JsonStyle::StoredFile);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    // One input is tried as all three stored files, so a seed written for any one of them also
    // reaches the other readers.
    const QByteArray document = fuzz::bytes(data, size);
    fuzz::checkRoundTrip(document,
                         &readList<core::Project>,
                         &writeList<core::Project>,
                         "projects read back differ from the ones saved");
    fuzz::checkRoundTrip(document,
                         &readList<core::EnvironmentDefinition>,
                         &writeList<core::EnvironmentDefinition>,
                         "definitions read back differ from the ones saved");
    // The manifest has its own fromDocument and document() pair in place of the list helpers.
    fuzz::checkRoundTrip(
        document,
        [](const QByteArray &bytes) {
            return core::StoredEnvironmentManifest::fromDocument(bytes);
        },
        [](const core::StoredEnvironmentManifest &manifest) { return manifest.document(); },
        "a manifest read back differs from the one written");
    return 0;
}
