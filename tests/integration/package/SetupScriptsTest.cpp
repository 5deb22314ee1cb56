// What the run command, the test command and CI install on a machine that has none of the
// packages: stand-ins for dpkg-query (nothing is installed) and apt-get (records what it is asked,
// then fails the install, which ends the command before it builds) answer in place of the real
// ones.
#include "support/CaseName.h"
#include "support/PrintTo.h"
#include "support/TemporaryFolder.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>

#include <gtest/gtest.h>

namespace tavolen::testing {
namespace {

const QString sourceTree = QStringLiteral(TAVOLEN_SOURCE_TREE);

// The packages apt-get was asked to install when `command` ran on a bare machine.
QSet<QString> packagesAskedFor(const QString &command)
{
    const TemporaryFolder folder;
    const auto standIn = [&folder](const QString &name, const QByteArray &script) {
        QFile::setPermissions(folder.write(QStringLiteral("bin/") + name, "#!/bin/sh\n" + script),
                              QFile::ReadOwner | QFile::ExeOwner);
    };
    standIn(QStringLiteral("dpkg-query"), "exit 1\n");
    standIn(QStringLiteral("apt-get"), "echo \"$*\" >> \"$STAND_IN_LOG\"\n[ \"$1\" != install ]\n");
    standIn(QStringLiteral("sudo"), "exec \"$@\"\n");
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("PATH"),
                       folder.filePath(QStringLiteral("bin")) + u':' + environment.value("PATH"));
    environment.insert(QStringLiteral("STAND_IN_LOG"), folder.filePath(QStringLiteral("log")));
    QProcess process;
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("bash"), {sourceTree + u'/' + command});
    EXPECT_TRUE(process.waitForFinished(60000)) << command.toStdString();
    EXPECT_NE(process.exitCode(), 0) << "went on after a failed install";

    QFile log(folder.filePath(QStringLiteral("log")));
    EXPECT_TRUE(log.open(QIODevice::ReadOnly)) << process.readAll().toStdString();
    QSet<QString> packages;
    for (const QByteArray &line : log.readAll().split('\n')) {
        if (line.startsWith("install ")) {
            for (const QByteArray &word : line.split(' ').mid(1)) {
                if (!word.startsWith('-')) {
                    packages.insert(QString::fromUtf8(word));
                }
            }
        }
    }
    return packages;
}

QSet<QString> listed(const QStringList &lists)
{
    QSet<QString> packages;
    for (const QString &list : lists) {
        QFile file(sourceTree + QStringLiteral("/scripts/") + list);
        EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << list.toStdString();
        for (const QByteArray &line : file.readAll().split('\n')) {
            const QString package = QString::fromUtf8(line).trimmed();
            if (!package.isEmpty() && !package.startsWith(u'#')) {
                packages.insert(package);
            }
        }
    }
    return packages;
}

// The Debian package's dependencies (the first of each set of alternatives): what the programs
// run need.
QSet<QString> packageDependencies()
{
    QFile file(sourceTree + QStringLiteral("/cmake/TavolenPackaging.cmake"));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    static const QRegularExpression depends(
        QStringLiteral(R"re(set\(CPACK_DEBIAN_PACKAGE_DEPENDS\s+"([^"]+)"\))re"));
    const QRegularExpressionMatch match = depends.match(QString::fromUtf8(file.readAll()));
    EXPECT_TRUE(match.hasMatch());
    QSet<QString> packages;
    for (const QString &dependency : match.captured(1).split(u',')) {
        packages.insert(dependency.section(u'|', 0, 0).trimmed());
    }
    return packages;
}

// The tools of the tests and CI alone, among them the heavy ones: the fuzz targets' and
// clang-tidy's toolchain, a browser, a registry, a virtual display.
const QStringList testTools{QStringLiteral("libgtest-dev"),
                            QStringLiteral("clang"),
                            QStringLiteral("libclang-rt-14-dev"),
                            QStringLiteral("clang-format"),
                            QStringLiteral("clang-tidy-22"),
                            QStringLiteral("chromium"),
                            QStringLiteral("docker-registry"),
                            QStringLiteral("skopeo"),
                            QStringLiteral("strace"),
                            QStringLiteral("php-cli"),
                            QStringLiteral("xvfb")};

struct SetupCommand
{
    const char *name;
    QString command;
    QStringList lists;
    bool withTestTools;
};

class SetupCommands : public ::testing::TestWithParam<SetupCommand>
{};

TEST_P(SetupCommands, InstallWhatTheirListsNameOnABareMachine)
{
    const QSet<QString> asked = packagesAskedFor(GetParam().command);
    EXPECT_EQ(asked, listed(GetParam().lists));
    for (const QString &dependency : packageDependencies()) {
        EXPECT_TRUE(asked.contains(dependency)) << dependency.toStdString();
    }
    for (const QString &tool : testTools) {
        EXPECT_EQ(asked.contains(tool), GetParam().withTestTools) << tool.toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases,
    SetupCommands,
    ::testing::Values(
        SetupCommand{
            "run", QStringLiteral("scripts/run.sh"), {QStringLiteral("packages.txt")}, false},
        SetupCommand{"test",
                     QStringLiteral("scripts/test.sh"),
                     {QStringLiteral("packages.txt"), QStringLiteral("test-packages.txt")},
                     true},
        SetupCommand{"ci",
                     QStringLiteral(".ci/run"),
                     {QStringLiteral("packages.txt"), QStringLiteral("test-packages.txt")},
                     true}),
    CaseName());

} // namespace
} // namespace tavolen::testing
