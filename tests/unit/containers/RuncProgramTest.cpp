/*
 * Tests how RuncProgram::resolve follows symbolic links to the final file and judges it by owner
 * and mode. A regular file owned by root, in a folder owned by root, is accepted and reported by
 * its canonical path. A missing target, a folder, a file or folder owned by another user, and a
 * file or folder that group or others may write are each rejected with an UntrustedProgramError
 * that carries a reason. A folder open to all writers is accepted when it has the sticky bit. Each
 * case prepares its own path in a temporary folder, and the cases that must chown files to root
 * are skipped without root.
 */
#include "containers/RuncProgram.h"

#include "support/PrintTo.h"
#include "support/TemporaryFolder.h"

#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace tavolen::containers {

namespace {

using Reason = UntrustedProgramError::Reason;

// Used only as an owner id other than root's.
constexpr uid_t nobody = 65534;

// A file with the given mode in a folder with the given mode, both owned by root unless said.
QString fileIn(const testing::TemporaryFolder &folder,
               mode_t folderMode,
               mode_t fileMode,
               uid_t folderOwner = 0,
               uid_t fileOwner = 0)
{
    // Both owners get group 0, so between cases only the user owner and the modes vary.
    QString path = folder.write(QStringLiteral("bin/program"), "#!/bin/sh\n");
    const QByteArray bin = QFile::encodeName(folder.filePath(QStringLiteral("bin")));
    const QByteArray file = QFile::encodeName(path);
    EXPECT_EQ(::chmod(bin.constData(), folderMode), 0);
    EXPECT_EQ(::chmod(file.constData(), fileMode), 0);
    EXPECT_EQ(::chown(bin.constData(), folderOwner, 0), 0);
    EXPECT_EQ(::chown(file.constData(), fileOwner, 0), 0);
    return path;
}

QString linkTo(const testing::TemporaryFolder &folder, const QString &name, const QString &target)
{
    QString link = folder.filePath(name);
    // A symbolic link; a relative target, such as second in the chain case, is taken relative to
    // the link's folder.
    EXPECT_TRUE(QFile::link(target, link));
    return link;
}

struct TrustCase
{
    const char *name;
    bool needsRoot;
    // Prepares the path to resolve and returns it.
    std::function<QString(const testing::TemporaryFolder &)> prepare;
    std::optional<Reason> rejection; // nothing: trusted
};

class RuncProgramTrust : public ::testing::TestWithParam<TrustCase>
{};

TEST_P(RuncProgramTrust, FollowsLinksAndChecksOwnerAndMode)
{
    if (GetParam().needsRoot && geteuid() != 0) {
        GTEST_SKIP() << "making files owned by root needs root";
    }
    const testing::TemporaryFolder folder;
    const QString path = GetParam().prepare(folder);
    try {
        const RuncProgram program = RuncProgram::resolve(path);
        EXPECT_FALSE(GetParam().rejection) << "accepted " << program.path().toStdString();
        // An accepted program is reported by its canonical path, with every link followed.
        EXPECT_EQ(program.path(), QFileInfo(path).canonicalFilePath());
        EXPECT_FALSE(QFileInfo(program.path()).isSymLink());
    } catch (const UntrustedProgramError &error) {
        // A rejection must have been expected and must carry the expected reason.
        ASSERT_TRUE(GetParam().rejection) << error.what();
        EXPECT_EQ(error.reason(), *GetParam().rejection) << error.what();
    }
}

// Modes are octal: 0775 and 0757 give the group or others write access to the file, and 0777 gives
// it on the folder; 01777 adds the sticky bit, with which a folder that anyone may write is
// accepted.
INSTANTIATE_TEST_SUITE_P(
    Cases,
    RuncProgramTrust,
    ::testing::Values(
        TrustCase{"LinkToASystemProgram",
                  false,
                  [](const auto &folder) {
                      return linkTo(folder, QStringLiteral("runc"), QStringLiteral("/usr/bin/env"));
                  },
                  std::nullopt},
        TrustCase{"ChainOfLinks",
                  false,
                  [](const auto &folder) {
                      // runc points to second, which points to /usr/bin/env, so two links are
                      // followed to the same system program.
                      linkTo(folder, QStringLiteral("second"), QStringLiteral("/usr/bin/env"));
                      return linkTo(folder, QStringLiteral("runc"), QStringLiteral("second"));
                  },
                  std::nullopt},
        TrustCase{"Missing",
                  false,
                  [](const auto &folder) { return folder.filePath(QStringLiteral("runc")); },
                  Reason::Missing},
        TrustCase{"DanglingLink",
                  false,
                  [](const auto &folder) {
                      // A link to a path that does not exist counts as Missing, the same as no
                      // file at all.
                      return linkTo(
                          folder, QStringLiteral("runc"), folder.filePath(QStringLiteral("gone")));
                  },
                  Reason::Missing},
        TrustCase{"LinkToAFolder",
                  false,
                  [](const auto &folder) {
                      // A folder at the end of the link is not a regular file.
                      return linkTo(folder, QStringLiteral("runc"), QStringLiteral("/usr/bin"));
                  },
                  Reason::NotRegularFile},
        TrustCase{"FileOfAnotherUser",
                  false,
                  [](const auto &folder) {
                      // Without root the file already belongs to the test's own user, so the case
                      // needs no root and expects NotOwnedByRoot either way; under root it is
                      // given to nobody.
                      const QString path = folder.write(QStringLiteral("runc"), "#!/bin/sh\n");
                      if (geteuid() == 0) {
                          EXPECT_EQ(::chown(QFile::encodeName(path).constData(), nobody, 0), 0);
                      }
                      return linkTo(folder, QStringLiteral("link"), path);
                  },
                  Reason::NotOwnedByRoot},
        TrustCase{"RootFileInRootFolder",
                  true,
                  [](const auto &folder) { return fileIn(folder, 0755, 0755); },
                  std::nullopt},
        TrustCase{"GroupWritableFile",
                  true,
                  [](const auto &folder) { return fileIn(folder, 0755, 0775); },
                  Reason::WritableByOthers},
        TrustCase{"WorldWritableFile",
                  true,
                  [](const auto &folder) { return fileIn(folder, 0755, 0757); },
                  Reason::WritableByOthers},
        TrustCase{"FolderWritableByOthers",
                  true,
                  [](const auto &folder) { return fileIn(folder, 0777, 0755); },
                  Reason::WritableByOthers},
        TrustCase{"StickyFolderWritableByOthers",
                  true,
                  [](const auto &folder) { return fileIn(folder, 01777, 0755); },
                  std::nullopt},
        TrustCase{"FolderOfAnotherUser",
                  true,
                  [](const auto &folder) { return fileIn(folder, 0755, 0755, nobody); },
                  Reason::NotOwnedByRoot}),
    [](const auto &caseInfo) { return std::string(caseInfo.param.name); });

} // namespace

} // namespace tavolen::containers
