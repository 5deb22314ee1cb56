// `cmake --install` and `cpack -G DEB` over this build tree: every file the product needs lands
// where the others look for it, the desktop entry validates, and the package names the Debian
// packages whose programs Tavolen runs.
#include "support/PrintTo.h"
#include "support/TemporaryFolder.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>

#include <gtest/gtest.h>

namespace tavolen::testing {
namespace {

// Exit code -1 marks a process that timed out or did not exit normally, so it can never pass as a
// success code of 0; the output holds stdout and stderr merged.
struct Outcome
{
    int exitCode = -1;
    QString output;
};

// Waits up to 600000 ms, ten minutes, since install and packaging runs can be slow; on timeout it
// kills the process and waits again so the QProcess is not destroyed while still running. An
// abnormal exit (a crash or a signal) also maps to -1 rather than to whatever exitCode() reports,
// and the merged output is decoded with the local 8-bit encoding.
Outcome run(const QString &program,
            const QStringList &arguments,
            const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment())
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (!process.waitForFinished(600000)) {
        process.kill();
        process.waitForFinished();
        return {-1, QStringLiteral("%1 did not finish").arg(program)};
    }
    const int code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return {code, QString::fromLocal8Bit(process.readAll())};
}

// Kept as strings because each one fills both halves of the "%1x%1" folder name, e.g. "48" gives
// "48x48", and toInt() later turns the same value into the expected pixel size.
const QStringList iconSides{QStringLiteral("16"),
                            QStringLiteral("22"),
                            QStringLiteral("24"),
                            QStringLiteral("32"),
                            QStringLiteral("48"),
                            QStringLiteral("64"),
                            QStringLiteral("128"),
                            QStringLiteral("256"),
                            QStringLiteral("512")};

// The files of an installation, relative to its prefix.
QStringList expectedFiles()
{
    // Fourteen fixed paths; the loop below adds one PNG per icon side, nine more, for 23 in all.
    QStringList files{
        QStringLiteral("bin/tavolen"),
        QStringLiteral("bin/tavolen-runtime-service"),
        QStringLiteral("bin/tavolen-hosts-helper"),
        QStringLiteral("bin/tavolen-install-runtime"),
        QStringLiteral("bin/tavolen-image-export"),
        QStringLiteral("bin/tavolen-run-as-user"),
        QStringLiteral("share/polkit-1/actions/com.brelkand.pellwick.hosts-helper.policy"),
        QStringLiteral("lib/systemd/system/tavolen-runtime@.service"),
        QStringLiteral("lib/systemd/system/tavolen-runtime@.socket"),
        QStringLiteral("share/applications/tavolen.desktop"),
        QStringLiteral("share/icons/hicolor/scalable/apps/tavolen.svg"),
        QStringLiteral("share/icons/hicolor/symbolic/apps/tavolen-symbolic.svg"),
        QStringLiteral("share/tavolen/translations/tavolen_en.qm"),
        QStringLiteral("share/tavolen/translations/tavolen_uk.qm"),
    };
    for (const QString &side : iconSides) {
        files.append(QStringLiteral("share/icons/hicolor/%1x%1/apps/tavolen.png").arg(side));
    }
    return files;
}

QString prefix()
{
    // The prefix is compiled in and has no root in front of it; callers prepend a DESTDIR or
    // unpack folder when they look at files, but compare installed contents against the bare
    // prefix.
    return QStringLiteral(TAVOLEN_INSTALL_PREFIX);
}

QByteArray contents(const QString &path)
{
    QFile file(path);
    // An unreadable or missing file gives an empty array, so the regular expression and contains()
    // checks that follow fail rather than crash.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Checks an installation unpacked below `root` (a DESTDIR or an unpacked package).
void expectCompleteInstallation(const QString &root)
{
    // For example, a root of "/tmp/x/root" and a prefix of "/usr" give "/tmp/x/root/usr/", to
    // which every expected relative path is appended.
    const QString installed = root + prefix() + u'/';
    for (const QString &file : expectedFiles()) {
        EXPECT_TRUE(QFileInfo(installed + file).isFile()) << file.toStdString();
    }
    for (const QString &program : {QStringLiteral("tavolen"),
                                   QStringLiteral("tavolen-runtime-service"),
                                   QStringLiteral("tavolen-hosts-helper"),
                                   QStringLiteral("tavolen-install-runtime"),
                                   QStringLiteral("tavolen-image-export"),
                                   QStringLiteral("tavolen-run-as-user")}) {
        // Checked apart from the existence loop above: a program installed without its executable
        // bit passes isFile() but fails here.
        EXPECT_TRUE(QFileInfo(installed + QStringLiteral("bin/") + program).isExecutable())
            << program.toStdString();
    }
    for (const QString &side : iconSides) {
        // A PNG that is missing or does not decode gives an image whose size matches none of the
        // listed sides, so it fails this comparison.
        const QImage icon(installed
                          + QStringLiteral("share/icons/hicolor/%1x%1/apps/tavolen.png").arg(side));
        EXPECT_EQ(icon.size(), QSize(side.toInt(), side.toInt())) << side.toStdString();
    }

    // Both a zero exit code and empty output are required, so warnings printed alongside a
    // successful exit still fail the test.
    const Outcome validation
        = run(QStringLiteral("desktop-file-validate"),
              {installed + QStringLiteral("share/applications/tavolen.desktop")});
    EXPECT_EQ(validation.exitCode, 0) << validation.output.toStdString();
    EXPECT_EQ(validation.output.trimmed(), QString());

    // The unit and the polkit action name the programs where this installation put them.
    const QString unit
        = QString::fromUtf8(contents(installed + "lib/systemd/system/tavolen-runtime@.service"));
    // MultilineOption lets "^" match at the start of every line of the unit; the capture stops at
    // the first whitespace, so only the program path is compared, not its arguments.
    const QRegularExpressionMatch start = QRegularExpression(QStringLiteral("^ExecStart=(\\S+)"),
                                                             QRegularExpression::MultilineOption)
                                              .match(unit);
    ASSERT_TRUE(start.hasMatch()) << unit.toStdString();
    EXPECT_EQ(start.captured(1), prefix() + QStringLiteral("/bin/tavolen-runtime-service"));
    const QString policy = QString::fromUtf8(
        contents(installed + "share/polkit-1/actions/com.brelkand.pellwick.hosts-helper.policy"));
    // The path must appear as element text, between ">" and "<", and under the bare prefix,
    // because that is where it is looked up once the package is installed.
    EXPECT_TRUE(policy.contains(QStringLiteral(">%1/bin/tavolen-hosts-helper<").arg(prefix())))
        << policy.toStdString();
}

TEST(PackageTest, InstallationHoldsEveryFileWhereTheOthersLookForIt)
{
    const TemporaryFolder folder;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // DESTDIR in the environment makes cmake --install stage every file below folder/root instead
    // of writing to the real prefix.
    environment.insert(QStringLiteral("DESTDIR"), folder.filePath(QStringLiteral("root")));
    const Outcome install = run(QStringLiteral(TAVOLEN_CMAKE),
                                {QStringLiteral("--install"), QStringLiteral(TAVOLEN_BUILD_TREE)},
                                environment);
    // ASSERT stops here so a failed install does not produce a flood of missing-file failures.
    ASSERT_EQ(install.exitCode, 0) << install.output.toStdString();
    expectCompleteInstallation(folder.filePath(QStringLiteral("root")));
}

TEST(PackageTest, DebianPackageHoldsTheInstallationAndNamesTheProgramsItRuns)
{
    const TemporaryFolder folder;
    // "-B" puts the generated package in the test's own folder, so exactly one .deb is expected
    // there afterwards.
    const Outcome pack = run(QStringLiteral(TAVOLEN_CPACK),
                             {QStringLiteral("-G"),
                              QStringLiteral("DEB"),
                              QStringLiteral("--config"),
                              QStringLiteral(TAVOLEN_BUILD_TREE "/CPackConfig.cmake"),
                              QStringLiteral("-B"),
                              folder.filePath(QStringLiteral("package"))});
    ASSERT_EQ(pack.exitCode, 0) << pack.output.toStdString();
    const QStringList packages = QDir(folder.filePath(QStringLiteral("package")))
                                     .entryList({QStringLiteral("*.deb")}, QDir::Files);
    ASSERT_EQ(packages.size(), 1) << pack.output.toStdString();
    const QString package = folder.filePath(QStringLiteral("package/") + packages.first());

    // "--field" prints only the Depends line, which the checks below search by substring.
    const Outcome fields = run(QStringLiteral("dpkg-deb"),
                               {QStringLiteral("--field"), package, QStringLiteral("Depends")});
    ASSERT_EQ(fields.exitCode, 0) << fields.output.toStdString();
    // Substring matching means the alternative "pkexec | policykit-1" must appear spelled exactly
    // this way, with these spaces.
    for (const QString &dependency : {QStringLiteral("runc"),
                                      QStringLiteral("tini"),
                                      QStringLiteral("e2fsprogs"),
                                      QStringLiteral("iproute2"),
                                      QStringLiteral("iptables"),
                                      QStringLiteral("libnss3-tools"),
                                      QStringLiteral("pkexec | policykit-1"),
                                      QStringLiteral("qt6-qpa-plugins"),
                                      QStringLiteral("libqt6widgets6")}) {
        EXPECT_TRUE(fields.output.contains(dependency))
            << dependency.toStdString() << " in " << fields.output.toStdString();
    }
    // The proxy runs in a container: the host's caddy is no dependency.
    EXPECT_FALSE(fields.output.contains(QStringLiteral("caddy"))) << fields.output.toStdString();

    const QString root = folder.filePath(QStringLiteral("root"));
    // "-x" unpacks the package's file tree below root, so the same check as for the DESTDIR
    // install applies to the package.
    const Outcome unpack = run(QStringLiteral("dpkg-deb"), {QStringLiteral("-x"), package, root});
    ASSERT_EQ(unpack.exitCode, 0) << unpack.output.toStdString();
    expectCompleteInstallation(root);
}

} // namespace
} // namespace tavolen::testing
