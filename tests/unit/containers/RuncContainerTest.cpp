#include "containers/RuncContainer.h"

#include "core/Files.h"

#include "support/PrintTo.h"
#include "support/RunSync.h"
#include "support/TemporaryFolder.h"

#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <functional>
#include <sys/stat.h>

namespace tavolen::containers {

namespace {

struct BootLogCase
{
    const char *name;
    // Puts something in place of bootlog.log in the container directory.
    std::function<void(const testing::TemporaryFolder &, const QString &bootLog)> plant;
};

class RuncContainerBootLog : public ::testing::TestWithParam<BootLogCase>
{};

// The container directory belongs to the user; the root service must not write through what a
// user puts there.
TEST_P(RuncContainerBootLog, IsNeverOpenedThroughALinkOrASpecialFile)
{
    const QString runc = QStandardPaths::findExecutable(
        QStringLiteral("runc"), {QStringLiteral("/usr/sbin"), QStringLiteral("/usr/bin")});
    ASSERT_FALSE(runc.isEmpty()) << "runc is needed (scripts/packages.txt)";
    const testing::TemporaryFolder folder;
    const QString directory = folder.filePath(QStringLiteral("container"));
    QDir().mkpath(directory);
    const QString victim = folder.write(QStringLiteral("victim"), "precious\n");
    RuncContainer container(RuncProgram::resolve(runc),
                            folder.filePath(QStringLiteral("state")),
                            QStringLiteral("tavolen-boot-log"),
                            directory);
    GetParam().plant(folder, container.bootLogPath());

    EXPECT_THROW(testing::runSync(container.create()), RuncError);
    EXPECT_EQ(core::readFile(victim), QByteArray("precious\n"));
    EXPECT_FALSE(QFileInfo::exists(folder.filePath(QStringLiteral("state/tavolen-boot-log"))));
}

INSTANTIATE_TEST_SUITE_P(
    Cases,
    RuncContainerBootLog,
    ::testing::Values(BootLogCase{"LinkToAFile",
                                  [](const auto &folder, const QString &bootLog) {
                                      QFile::link(folder.filePath(QStringLiteral("victim")),
                                                  bootLog);
                                  }},
                      BootLogCase{"Fifo",
                                  [](const auto &, const QString &bootLog) {
                                      ::mkfifo(QFile::encodeName(bootLog).constData(), 0600);
                                  }},
                      BootLogCase{
                          "Folder",
                          [](const auto &, const QString &bootLog) { QDir().mkpath(bootLog); }}),
    [](const auto &caseInfo) { return std::string(caseInfo.param.name); });

TEST(RuncContainer, RefusesIdentifiersThatAreNoNames)
{
    const QString runc = QStandardPaths::findExecutable(
        QStringLiteral("runc"), {QStringLiteral("/usr/sbin"), QStringLiteral("/usr/bin")});
    ASSERT_FALSE(runc.isEmpty());
    for (const char *id : {"", "..", "../etc", "a/b", "-rf", "tavolen x"}) {
        EXPECT_THROW(RuncContainer(RuncProgram::resolve(runc),
                                   QStringLiteral("/run/tavolen"),
                                   QString::fromUtf8(id),
                                   QStringLiteral("/tmp/x")),
                     RuncError)
            << id;
    }
}

} // namespace

} // namespace tavolen::containers
