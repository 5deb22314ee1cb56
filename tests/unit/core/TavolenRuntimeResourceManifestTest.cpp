/*
 * Tests reading and writing the runtime's resource manifest and its init file system marker, and
 * how resource statuses compare. fromDocument decodes JSON bytes into a record and throws an Error
 * for malformed, truncated, mistyped or too deeply nested input. toJson produces a JSON value that
 * writeJson renders either compactly or in the stored-file style, and a round trip must give back
 * an equal record. The registry host is stored as written and checked only when
 * registryHostOrDefault is called, so a bad host never makes the manifest itself unreadable.
 */
#include "core/TavolenRuntimeResourceManifest.h"

#include "core/TavolenInitFileSystemMarker.h"
#include "core/TavolenRuntimeResourceStatus.h"

#include "DocumentChecks.h"
#include "support/CaseName.h"
#include "support/PrintTo.h"

#include <gtest/gtest.h>

#include <ostream>

namespace tavolen::core {

// Prints the kind's text and, only for a ready status, the version in parentheses. A ready "0.1.0"
// status therefore ends in "(0.1.0)". gtest finds this overload by argument-dependent lookup
// because it sits in the status type's namespace.
void PrintTo(const TavolenRuntimeResourceStatus &status, std::ostream *out)
{
    *out << toText(status.kind()).toStdString();
    if (status.isReady()) {
        *out << '(' << status.version().toStdString() << ')';
    }
}

namespace {

// As the installer writes it, with a member the record does not name.
const QByteArray installedManifest = R"({
    "schemaVersion": 1,
    "runtimeVersion": "0.1.0",
    "containerizationVersion": "0.26.4",
    "kernelFileName": "runc",
    "initImageReference": "tavolen/initfs:0.26.4",
    "installedBy": "tavolen-install-runtime"
})";

// This is the record the installed document decodes to. The registry host is std::nullopt because
// the document has no such member, and the installer's extra "installedBy" member leaves no trace
// in the record.
TavolenRuntimeResourceManifest installed()
{
    return TavolenRuntimeResourceManifest{1,
                                          QStringLiteral("0.1.0"),
                                          QStringLiteral("0.26.4"),
                                          QStringLiteral("runc"),
                                          QStringLiteral("tavolen/initfs:0.26.4"),
                                          std::nullopt};
}

TEST(TavolenRuntimeResourceManifest, ReadsTheInstalledFormIgnoringUnknownMembers)
{
    const TavolenRuntimeResourceManifest manifest
        = TavolenRuntimeResourceManifest::fromDocument(installedManifest);
    EXPECT_EQ(manifest, installed());
    // With no registry host in the manifest, the default "docker.io" is returned.
    EXPECT_EQ(manifest.registryHostOrDefault(), QStringLiteral("docker.io"));
}

TEST(TavolenRuntimeResourceManifest, WritesItsMembersInOrderAndReadsThemBack)
{
    TavolenRuntimeResourceManifest manifest = installed();
    // The compact style writes the members in declaration order and leaves out the absent registry
    // host. It also escapes the slash in the image reference as "\/".
    EXPECT_EQ(writeJson(manifest.toJson(), JsonStyle::ServiceMessage),
              R"({"schemaVersion":1,"runtimeVersion":"0.1.0","containerizationVersion":"0.26.4",)"
              R"("kernelFileName":"runc","initImageReference":"tavolen\/initfs:0.26.4"})");

    // A loopback address with a port is kept as is and survives a stored-file round trip. Setting
    // it makes the record unequal to installed().
    manifest.registryHost = QStringLiteral("127.0.0.1:5000");
    const QByteArray written = writeJson(manifest.toJson(), JsonStyle::StoredFile);
    const auto readBack = TavolenRuntimeResourceManifest::fromDocument(written);
    EXPECT_EQ(readBack, manifest);
    EXPECT_EQ(readBack.registryHostOrDefault(), QStringLiteral("127.0.0.1:5000"));
    EXPECT_NE(readBack, installed());
}

TEST(TavolenRuntimeResourceManifest, ChecksTheRegistryHostOnlyWhenAskedForIt)
{
    TavolenRuntimeResourceManifest manifest = installed();
    manifest.registryHost = QStringLiteral("Mirror.Example.org:5000");
    // The host comes back lowercased, so "Mirror.Example.org:5000" becomes
    // "mirror.example.org:5000".
    EXPECT_EQ(manifest.registryHostOrDefault(), QStringLiteral("mirror.example.org:5000"));

    // A bad host leaves the manifest readable; only the host is refused, naming the manifest.
    manifest.registryHost = QStringLiteral("host/with/path");
    // A host containing slashes still decodes. The InvalidRegistryHostError appears only when the
    // host is asked for, and its text quotes the host as written.
    const auto readBack = TavolenRuntimeResourceManifest::fromDocument(
        writeJson(manifest.toJson(), JsonStyle::StoredFile));
    try {
        (void)readBack.registryHostOrDefault();
        FAIL() << "accepted";
    } catch (const InvalidRegistryHostError &error) {
        EXPECT_EQ(error.description(),
                  QStringLiteral("The registry host \"host/with/path\" of the Tavolen Runtime "
                                 "manifest is not a host name or address with an optional port."));
    }
}

TEST(TavolenRuntimeResourceManifest, EveryTruncationIsRefused)
{
    // The helper gets the installed document and a decoder, and expects the decoder to refuse
    // cut-short forms of that document.
    testing::expectEveryTruncationRefused(installedManifest, [](const QByteArray &document) {
        return TavolenRuntimeResourceManifest::fromDocument(document);
    });
}

struct BadManifest
{
    const char *name;
    QByteArray document;
};

class TavolenRuntimeResourceManifestRefuses : public ::testing::TestWithParam<BadManifest>
{};

// Any Error subclass passes, but its description must not be empty, so a refused file always comes
// with a reason.
TEST_P(TavolenRuntimeResourceManifestRefuses, TheWholeFileWithAClearError)
{
    try {
        (void)TavolenRuntimeResourceManifest::fromDocument(GetParam().document);
        FAIL() << "decoded";
    } catch (const Error &error) {
        EXPECT_FALSE(error.description().isEmpty());
    }
}

// The two version members are fixed, and the prefix already ends in a comma, so the members passed
// in must not start with one. For example, "schemaVersion":2 gives
// {"runtimeVersion":"0.1.0","containerizationVersion":"0.26.4","schemaVersion":2}.
QByteArray manifestWith(const char *members)
{
    return QByteArray(R"({"runtimeVersion":"0.1.0","containerizationVersion":"0.26.4",)") + members
           + '}';
}

// Each case breaks one rule. The schema version must be an integer that fits, so text, 1.5 and
// 1e30 are refused. The kernel file name must be a nonempty plain name inside its folder, so null,
// "", ".", "a/runc" and "../../bin/sh" are refused. A registry host, when present, must be a
// string. The document must be a JSON object that parses and is not nested too deeply.
INSTANTIATE_TEST_SUITE_P(
    Cases,
    TavolenRuntimeResourceManifestRefuses,
    ::testing::Values(BadManifest{"withoutInitImageReference",
                                  manifestWith(R"("schemaVersion":1,"kernelFileName":"runc")")},
                      BadManifest{"schemaVersionAsText",
                                  manifestWith(R"("schemaVersion":"1","kernelFileName":"runc",)"
                                               R"("initImageReference":"i")")},
                      BadManifest{"fractionalSchemaVersion",
                                  manifestWith(R"("schemaVersion":1.5,"kernelFileName":"runc",)"
                                               R"("initImageReference":"i")")},
                      BadManifest{"oversizedSchemaVersion",
                                  manifestWith(R"("schemaVersion":1e30,"kernelFileName":"runc",)"
                                               R"("initImageReference":"i")")},
                      BadManifest{"nullKernelFileName",
                                  manifestWith(R"("schemaVersion":1,"kernelFileName":null,)"
                                               R"("initImageReference":"i")")},
                      BadManifest{
                          "kernelOutsideItsFolder",
                          manifestWith(R"("schemaVersion":1,"kernelFileName":"../../bin/sh",)"
                                       R"("initImageReference":"i")")},
                      BadManifest{"kernelInASubfolder",
                                  manifestWith(R"("schemaVersion":1,"kernelFileName":"a/runc",)"
                                               R"("initImageReference":"i")")},
                      BadManifest{"kernelIsTheFolder",
                                  manifestWith(R"("schemaVersion":1,"kernelFileName":".",)"
                                               R"("initImageReference":"i")")},
                      BadManifest{"emptyKernelFileName",
                                  manifestWith(R"("schemaVersion":1,"kernelFileName":"",)"
                                               R"("initImageReference":"i")")},
                      BadManifest{"registryHostAsNumber",
                                  manifestWith(R"("schemaVersion":1,"kernelFileName":"runc",)"
                                               R"("initImageReference":"i","registryHost":5000)")},
                      BadManifest{"notAnObject", "[1]"},
                      BadManifest{"notJson", "schemaVersion = 1"},
                      BadManifest{"empty", ""},
                      BadManifest{"tooDeep", testing::deeplyNested()}),
    testing::CaseName());

// The decoded record keeps the value 2 unchanged instead of throwing.
TEST(TavolenRuntimeResourceManifest, AnotherSchemaVersionStillDecodes)
{
    // Whether version 2 is compatible is the resource check's question, not the reader's.
    EXPECT_EQ(TavolenRuntimeResourceManifest::fromDocument(
                  manifestWith(R"("schemaVersion":2,"kernelFileName":"runc",)"
                               R"("initImageReference":"i")"))
                  .schemaVersion,
              2);
}

// Two ready statuses are equal only when their versions match, while other kinds compare by kind
// alone. A ready status with an empty version still differs from notInstalled.
TEST(TavolenRuntimeResourceStatus, ComparesByCaseAndReadyVersion)
{
    EXPECT_NE(TavolenRuntimeResourceStatus::ready(QStringLiteral("0.1.0")),
              TavolenRuntimeResourceStatus::ready(QStringLiteral("0.2.0")));
    EXPECT_EQ(TavolenRuntimeResourceStatus::ready(QStringLiteral("0.1.0")),
              TavolenRuntimeResourceStatus::ready(QStringLiteral("0.1.0")));
    EXPECT_EQ(TavolenRuntimeResourceStatus::missingKernel(),
              TavolenRuntimeResourceStatus::missingKernel());
    EXPECT_NE(TavolenRuntimeResourceStatus::notInstalled(),
              TavolenRuntimeResourceStatus::incompatibleManifest());
    EXPECT_NE(TavolenRuntimeResourceStatus::ready(QString()),
              TavolenRuntimeResourceStatus::notInstalled());
    EXPECT_FALSE(TavolenRuntimeResourceStatus::missingInitFileSystem().isReady());
}

// As the installer writes it.
const QByteArray installedMarker = R"({
    "init": "/tini",
    "initImageReference": "tavolen/initfs:0.26.4",
    "initSHA256": "9b5c3b0bc2b0a7e9d5cc4d1e0e4ab0b57ee5e9bd1e1f3c0d0b5c6b2a1f0e9d8c",
    "initSource": "/usr/bin/tini-static",
    "schemaVersion": 1
})";

// The first decode keeps the members as written. Writing the marker in the stored-file style and
// decoding it again must then give an equal marker, so no member is lost.
TEST(TavolenInitFileSystemMarker, ReadsTheInstalledFormAndWritesItBack)
{
    const auto marker = TavolenInitFileSystemMarker::fromDocument(installedMarker);
    EXPECT_EQ(marker.init, QStringLiteral("/tini"));
    EXPECT_EQ(marker.initSource, QStringLiteral("/usr/bin/tini-static"));
    EXPECT_EQ(marker.schemaVersion, 1);
    EXPECT_EQ(TavolenInitFileSystemMarker::fromDocument(
                  writeJson(marker.toJson(), JsonStyle::StoredFile)),
              marker);
}

// Besides truncations, four documents must throw Error. The first lacks initSource and initSHA256,
// and the second has init as an array. The third has a schema version one past the largest 64-bit
// unsigned value, and the fourth is nested too deeply.
TEST(TavolenInitFileSystemMarker, RefusesTruncatedMistypedAndOversizedDocuments)
{
    testing::expectEveryTruncationRefused(installedMarker, [](const QByteArray &document) {
        return TavolenInitFileSystemMarker::fromDocument(document);
    });
    for (const QByteArray &document :
         {QByteArray(R"({"schemaVersion":1,"initImageReference":"i","init":"/tini"})"),
          QByteArray(R"({"schemaVersion":1,"initImageReference":"i","init":["/tini"],)"
                     R"("initSource":"s","initSHA256":"d"})"),
          QByteArray(R"({"schemaVersion":18446744073709551616,"initImageReference":"i",)"
                     R"("init":"/tini","initSource":"s","initSHA256":"d"})"),
          testing::deeplyNested()}) {
        // The first 80 bytes of the document go into the failure message, to show which case was
        // wrongly accepted.
        EXPECT_THROW((void)TavolenInitFileSystemMarker::fromDocument(document), Error)
            << document.left(80).constData();
    }
}

} // namespace

} // namespace tavolen::core
