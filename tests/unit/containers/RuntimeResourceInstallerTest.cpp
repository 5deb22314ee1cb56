/*
 * Runs the runtime resource installer on a temporary folder with the system's runc, tini, mke2fs
 * and debugfs, then inspects what it laid out: the runtime.json manifest, the kernels/runc link,
 * the ext4 init image and its installed.json marker. The fixture fetches the system sources in
 * SetUp, and a missing one fails the test. install() builds a fresh installer on each call and
 * waits for it through runSync, so one test can run it repeatedly on the same folder. Inode
 * numbers from inodeOf show whether a later run replaced a file or left it alone. imageRootEntry
 * reads the image's root listing through debugfs.
 */
#include "containers/RuntimeResourceInstaller.h"

#include "containers/RuncProgram.h"
#include "core/CommandRunner.h"
#include "core/Files.h"
#include "core/TavolenRuntimeResourceManifest.h"

#include "support/PrintTo.h"
#include "support/RunSync.h"
#include "support/TemporaryFolder.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace tavolen::containers {

namespace {

// The line `debugfs -R 'ls -l /'` prints for `name` at the root of an ext4 image, e.g.
// "     12  100755 (1)      0      0   708080 14-Dec-2026 15:06 tini".
QByteArray imageRootEntry(const QString &image, const QByteArray &name)
{
    // debugfs usually sits in an sbin folder outside an ordinary PATH, so those two folders are
    // searched by name.
    const QString debugfs = QStandardPaths::findExecutable(
        QStringLiteral("debugfs"), {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")});
    QProcess process;
    process.start(debugfs, {QStringLiteral("-R"), QStringLiteral("ls -l /"), image});
    // A debugfs that never ends counts as a failure after the generous deadline instead of
    // blocking the run; its stderr is attached to the exit-code check.
    EXPECT_TRUE(process.waitForFinished(int(testing::generousDeadline.count())));
    EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
    const QList<QByteArray> lines = process.readAllStandardOutput().split('\n');
    for (const QByteArray &line : lines) {
        // Requiring a space before the name keeps "tini" from matching an entry such as "mytini".
        if (line.trimmed().endsWith(" " + name)) {
            // simplified() collapses the column padding to single spaces, which the callers'
            // contains() checks rely on.
            return line.simplified();
        }
    }
    // Empty when no root entry has that name, so a caller's contains() check then fails.
    return {};
}

ino_t inodeOf(const QString &path)
{
    struct stat info
    {};
    // A failed stat gives 0, so the tests take inodes only of files that must exist at that point.
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_ino : 0;
}

class RuntimeResourceInstallerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_sources = RuntimeResourceInstaller::systemSources();
        if (m_sources.runc.isEmpty() || m_sources.tini.isEmpty() || m_sources.mke2fs.isEmpty()
            || m_sources.debugfs.isEmpty()) {
            // A fatal failure in SetUp keeps gtest from running the test body.
            GTEST_FAIL() << "runc, tini-static and e2fsprogs are needed (scripts/packages.txt)";
        }
    }

    // One level below the temporary folder, so the installer must also create the parent "a".
    [[nodiscard]] QString runtime() const { return m_folder.filePath(QStringLiteral("a/Runtime")); }

    void install(const RuntimeResourceInstaller::Sources &from) const
    {
        // runSync waits for the asynchronous install() and lets its error reach the caller, which
        // the EXPECT_THROW checks below depend on.
        testing::runSync(
            RuntimeResourceInstaller(std::make_shared<core::CommandRunner>(), runtime(), from)
                .install());
    }

    testing::TemporaryFolder m_folder;
    RuntimeResourceInstaller::Sources m_sources;
};

TEST_F(RuntimeResourceInstallerTest, LaysOutTheResourcesTheCheckerLooksFor)
{
    install(m_sources);

    const QJsonObject manifest
        = QJsonDocument::fromJson(core::readFile(runtime() + QStringLiteral("/runtime.json")))
              .object();
    // Exactly the five keys checked below: with no registry host given, none is written.
    EXPECT_EQ(manifest.size(), 5);
    EXPECT_EQ(manifest[QStringLiteral("schemaVersion")], QJsonValue(1));
    EXPECT_EQ(manifest[QStringLiteral("runtimeVersion")], QJsonValue(QStringLiteral("0.1.0")));
    EXPECT_EQ(manifest[QStringLiteral("containerizationVersion")],
              QJsonValue(QStringLiteral("0.26.4")));
    EXPECT_EQ(manifest[QStringLiteral("kernelFileName")], QJsonValue(QStringLiteral("runc")));
    EXPECT_TRUE(manifest[QStringLiteral("initImageReference")].isString());

    // kernelFileName names an entry under kernels, here a symlink to runc rather than a copy.
    const QFileInfo kernel(runtime() + QStringLiteral("/kernels/runc"));
    EXPECT_TRUE(kernel.isSymLink());
    // Compared after resolving links on both sides, so the kernel entry must lead to the very file
    // given as the runc source.
    EXPECT_EQ(RuncProgram::resolve(kernel.filePath()).path(),
              QFileInfo(m_sources.runc).canonicalFilePath());

    const QString image = runtime() + QStringLiteral("/initfs/initfs.ext4");
    const QByteArray tini = imageRootEntry(image, "tini");
    // In the simplified listing, mode 100755, one link, owner and group 0 and the source's byte
    // size must appear in that order: tini is copied unchanged as a root-owned executable.
    EXPECT_TRUE(tini.contains(" 100755 (1) 0 0 "
                              + QByteArray::number(QFileInfo(m_sources.tini).size()) + " "))
        << tini.toStdString();
    const QJsonObject marker
        = QJsonDocument::fromJson(
              core::readFile(runtime() + QStringLiteral("/initfs/installed.json")))
              .object();
    EXPECT_EQ(marker[QStringLiteral("init")], QJsonValue(QStringLiteral("/tini")));

    // Nothing temporary is left beside the resources.
    for (const char *sub : {"", "/kernels", "/initfs"}) {
        // Hidden and system entries are listed too, so a dot-named leftover in any of the three
        // folders fails the check.
        const QStringList hidden = QDir(runtime() + QString::fromLatin1(sub))
                                       .entryList(QDir::Hidden | QDir::Files | QDir::System);
        for (const QString &name : hidden) {
            EXPECT_FALSE(name.startsWith(u'.')) << name.toStdString();
        }
    }
}

TEST_F(RuntimeResourceInstallerTest, RunningAgainChangesOnlyWhatDiffers)
{
    install(m_sources);
    const QString image = runtime() + QStringLiteral("/initfs/initfs.ext4");
    const QString manifest = runtime() + QStringLiteral("/runtime.json");
    // Taken before a second identical run; an unchanged inode afterwards means the file was
    // neither replaced nor recreated.
    const ino_t imageInode = inodeOf(image);
    const ino_t manifestInode = inodeOf(manifest);

    install(m_sources);
    EXPECT_EQ(inodeOf(image), imageInode);
    EXPECT_EQ(inodeOf(manifest), manifestInode);

    // Another tini (an upgraded package) makes a new init file system.
    QByteArray tini = core::readFile(m_sources.tini);
    // Appending one NUL byte changes the file's bytes and size, so the installer must see a
    // different tini.
    tini.append('\0');
    RuntimeResourceInstaller::Sources upgraded = m_sources;
    upgraded.tini = m_folder.write(QStringLiteral("tini-static"), tini);
    install(upgraded);
    // A new inode shows the image was rebuilt, and the size column shows the longer tini went into
    // it.
    EXPECT_NE(inodeOf(image), imageInode);
    EXPECT_TRUE(
        imageRootEntry(image, "tini").contains(" " + QByteArray::number(tini.size()) + " "));

    // A damaged manifest is written anew.
    core::writeFileAtomically(manifest, "{");
    // The one-byte "{" is not valid JSON; the run must replace it rather than fail on it.
    install(upgraded);
    EXPECT_EQ(
        QJsonDocument::fromJson(core::readFile(manifest)).object()[QStringLiteral("schemaVersion")],
        QJsonValue(1));
}

TEST_F(RuntimeResourceInstallerTest, WritesTheRegistryHostAndKeepsItOnAnotherRun)
{
    const QString manifest = runtime() + QStringLiteral("/runtime.json");
    // Reads the host back through the manifest parser, so an absent host shows as the parser's
    // default.
    const auto registryHost = [&] {
        return core::TavolenRuntimeResourceManifest::fromDocument(core::readFile(manifest))
            .registryHostOrDefault();
    };
    const auto installWith = [&](std::optional<QString> host) {
        testing::runSync(
            RuntimeResourceInstaller(
                std::make_shared<core::CommandRunner>(), runtime(), m_sources, std::move(host))
                .install());
    };

    // The host is stored in lower case: Mirror.Example.org:5000 becomes mirror.example.org:5000.
    installWith(QStringLiteral("Mirror.Example.org:5000"));
    EXPECT_EQ(registryHost(), QStringLiteral("mirror.example.org:5000"));
    // No host keeps the one already in the manifest instead of dropping it.
    installWith(std::nullopt);
    EXPECT_EQ(registryHost(), QStringLiteral("mirror.example.org:5000"));
    // An address with a port and a bare name each replace the host stored before.
    installWith(QStringLiteral("127.0.0.1:5001"));
    EXPECT_EQ(registryHost(), QStringLiteral("127.0.0.1:5001"));
    installWith(QStringLiteral("docker.io"));
    EXPECT_EQ(registryHost(), QStringLiteral("docker.io"));

    // A host text that could reach into a URL's path or user part is refused before anything
    // is written.
    const QByteArray before = core::readFile(manifest);
    // A path, a user part, an empty text and a port that is not a number must each throw
    // InvalidRegistryHostError.
    for (const QString &bad : {QStringLiteral("evil.org/path"),
                               QStringLiteral("user@evil.org"),
                               QStringLiteral(""),
                               QStringLiteral("host:port")}) {
        EXPECT_THROW(installWith(bad), core::InvalidRegistryHostError) << bad.toStdString();
    }
    // The bytes must equal the copy taken before the refused runs.
    EXPECT_EQ(core::readFile(manifest), before);
}

TEST_F(RuntimeResourceInstallerTest, LeavesFilesOfAnEarlierVersionThatSayTheSame)
{
    install(m_sources);
    const QString manifest = runtime() + QStringLiteral("/runtime.json");
    const QString marker = runtime() + QStringLiteral("/initfs/installed.json");
    const QString image = runtime() + QStringLiteral("/initfs/initfs.ext4");
    // Laid out as earlier versions wrote them: Qt's indented JSON, "/" not escaped.
    core::writeFileAtomically(manifest, R"({
    "containerizationVersion": "0.26.4",
    "initImageReference": "tavolen/initfs:0.26.4",
    "kernelFileName": "runc",
    "registryHost": "mirror.example.org",
    "runtimeVersion": "0.1.0",
    "schemaVersion": 1
}
)");
    // Reformats the marker as Qt's indented JSON: same content, different bytes.
    core::writeFileAtomically(
        marker, QJsonDocument(QJsonDocument::fromJson(core::readFile(marker)).object()).toJson());
    const ino_t manifestInode = inodeOf(manifest);
    const ino_t markerInode = inodeOf(marker);
    const ino_t imageInode = inodeOf(image);

    // Unchanged inodes show that files equal in content but not in bytes are left where they are.
    install(m_sources);
    EXPECT_EQ(inodeOf(manifest), manifestInode);
    EXPECT_EQ(inodeOf(marker), markerInode);
    EXPECT_EQ(inodeOf(image), imageInode);
}

TEST_F(RuntimeResourceInstallerTest, RefusesAnUntrustedRuncAndWritesNothing)
{
    RuntimeResourceInstaller::Sources untrusted = m_sources;
    // A shell script writable by everyone, given as runc.
    untrusted.runc = m_folder.write(QStringLiteral("runc"), "#!/bin/sh\n");
    ::chmod(QFile::encodeName(untrusted.runc).constData(), 0777);
    EXPECT_THROW(install(untrusted), UntrustedProgramError);
    // Not even the runtime folder may exist, so the check comes before anything is written.
    EXPECT_FALSE(QFileInfo::exists(runtime()));
}

TEST_F(RuntimeResourceInstallerTest, NamesWhatIsMissing)
{
    RuntimeResourceInstaller::Sources missing = m_sources;
    // A path in the temporary folder that is never written, so no tini exists there.
    missing.tini = m_folder.filePath(QStringLiteral("no-tini"));
    try {
        install(missing);
        FAIL() << "no error";
    } catch (const RuntimeInstallationError &error) {
        // The description must name the missing path and the package, word for word.
        EXPECT_EQ(error.description(),
                  QStringLiteral("The static tini %1 was not found. Install the Debian package "
                                 "tini.")
                      .arg(missing.tini));
    }

    // A plain file where the runtime folder should go must also fail with
    // RuntimeInstallationError.
    m_folder.write(QStringLiteral("file"), "not a folder");
    EXPECT_THROW(
        testing::runSync(RuntimeResourceInstaller(std::make_shared<core::CommandRunner>(),
                                                  m_folder.filePath(QStringLiteral("file")),
                                                  m_sources)
                             .install()),
        RuntimeInstallationError);
}

} // namespace

} // namespace tavolen::containers
