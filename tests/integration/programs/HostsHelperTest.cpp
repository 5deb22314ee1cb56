/*
 * Runs the hosts helper program as its own process against a hosts file in a temporary folder,
 * then checks the file's bytes, inode, permission bits and any extra files left beside it. SetUp
 * seeds the file with otherLines before each test, and add and remove pass the helper that copy
 * through --hosts-file. A changed inode shows the helper put a new file in place of the old one,
 * and an unchanged inode shows it wrote nothing. The parameterised suite feeds argument lists that
 * must be refused with exit code 2 and leave the file exactly as seeded.
 */
#include "support/CaseName.h"
#include "support/FileSizeLimit.h"
#include "support/Polling.h"
#include "support/PrintTo.h"
#include "support/TemporaryFolder.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QUuid>

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tavolen::testing {

namespace {

// Lower-case identifier whose marker projectLine carries; add and remove use it by default.
const QString projectID = QStringLiteral("0f0e0d0c-0b0a-4908-8706-0504030201ab");
// The exact line the default add() must produce: address, tab, domain, tab, then the marker
// comment holding projectID.
const QByteArray projectLine
    = "192.168.64.5\tshop.test\t# Tavolen:0f0e0d0c-0b0a-4908-8706-0504030201ab\n";
// Lines that belong to no project or to another identifier; every add or remove of projectID must
// keep them byte for byte.
const QByteArray otherLines
    = "127.0.0.1\tlocalhost\n"
      "::1\tlocalhost ip6-localhost\n"
      "# added by hand\n"
      "10.0.0.7\tother.test\t# Tavolen:11111111-2222-4333-8444-555555555555\n";

// Result of one helper run.
struct Outcome
{
    // Stays -1 when the process did not exit normally, so a crash never looks like success or like
    // a refusal.
    int exitCode = -1;
    // Everything the helper wrote to standard error.
    QString error;
};

class HostsHelperTest : public ::testing::Test
{
protected:
    // Each test starts from a hosts file holding only otherLines.
    void SetUp() override { m_folder.write(QStringLiteral("hosts"), otherLines); }

    [[nodiscard]] QString hostsFile() const { return m_folder.filePath(QStringLiteral("hosts")); }
    [[nodiscard]] QByteArray hosts() const { return m_folder.read(QStringLiteral("hosts")); }
    void setHosts(const QByteArray &bytes) const { m_folder.write(QStringLiteral("hosts"), bytes); }

    // If stat fails, the EXPECT records a failure and the zeroed struct is returned, so inode and
    // mode then read as 0.
    [[nodiscard]] struct stat status() const
    {
        struct stat status = {};
        EXPECT_EQ(::stat(QFile::encodeName(hostsFile()).constData(), &status), 0);
        return status;
    }
    [[nodiscard]] ino_t inode() const { return status().st_ino; }
    // Masks 07777 to keep the permission, set-id and sticky bits and drop the file-type bits; a
    // regular 0644 file reads 0644.
    [[nodiscard]] mode_t mode() const { return status().st_mode & 07777; }

    // What the folder holds besides the hosts file and the helper's lock: leftovers.
    [[nodiscard]] QStringList leftovers() const
    {
        // Hidden and System are included so dot-named temporary files and special entries left by
        // the helper also count as leftovers.
        QStringList names
            = QDir(m_folder.path())
                  .entryList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        names.removeAll(QStringLiteral("hosts"));
        names.removeAll(QStringLiteral(".hosts.tavolen-lock"));
        return names;
    }

    [[nodiscard]] QStringList withFile(const QString &command, const QStringList &operands) const
    {
        // Puts the command first and the file option right after it, e.g. withFile("remove", {id})
        // gives remove --hosts-file <folder>/hosts id.
        return QStringList{command, QStringLiteral("--hosts-file"), hostsFile()} + operands;
    }

    // Returns without waiting, so several helpers can be started before any is awaited; the
    // default environment is the test's own.
    static std::unique_ptr<QProcess> start(const QStringList &arguments,
                                           const QProcessEnvironment &environment
                                           = QProcessEnvironment::systemEnvironment())
    {
        auto process = std::make_unique<QProcess>();
        process->setProcessEnvironment(environment);
        process->start(QStringLiteral(TAVOLEN_HOSTS_HELPER), arguments);
        return process;
    }

    static Outcome finish(QProcess &process)
    {
        // Waits at most generousDeadline; on timeout the failure carries the process's error
        // string and the outcome is still read.
        EXPECT_TRUE(process.waitForFinished(int(testing::generousDeadline.count())))
            << process.errorString().toStdString();
        return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
                QString::fromUtf8(process.readAllStandardError())};
    }

    static Outcome run(const QStringList &arguments,
                       const QProcessEnvironment &environment
                       = QProcessEnvironment::systemEnvironment())
    {
        return finish(*start(arguments, environment));
    }

    // The defaults make the helper write exactly projectLine.
    [[nodiscard]] Outcome add(const QString &address = QStringLiteral("192.168.64.5"),
                              const QString &domain = QStringLiteral("shop.test"),
                              const QString &id = projectID) const
    {
        return run(withFile(QStringLiteral("add"), {id, address, domain}));
    }

    [[nodiscard]] Outcome remove(const QString &id = projectID) const
    {
        return run(withFile(QStringLiteral("remove"), {id}));
    }

    TemporaryFolder m_folder;
};

// Success means exit code 0 and nothing at all on standard error.
void expectSuccess(const Outcome &outcome)
{
    EXPECT_EQ(outcome.exitCode, 0);
    EXPECT_EQ(outcome.error, QString());
}

TEST_F(HostsHelperTest, AddAppendsTheLineKeepingEveryOtherLineAndTheFilesMode)
{
    // 0640 differs from the 0644 a created file gets, so keeping the old mode is visible.
    ASSERT_EQ(::chmod(QFile::encodeName(hostsFile()).constData(), 0640), 0);
    const ino_t before = inode();

    expectSuccess(add());

    EXPECT_EQ(hosts(), otherLines + projectLine);
    // A new inode: the old file was replaced, yet its mode 0640 carried over.
    EXPECT_NE(inode(), before);
    EXPECT_EQ(mode(), 0640U);
    EXPECT_EQ(leftovers(), QStringList());
}

TEST_F(HostsHelperTest, TheSameAddAgainLeavesTheFileAlone)
{
    expectSuccess(add());
    // Inode after the first real write; the two repeats below must not change it.
    const ino_t written = inode();

    expectSuccess(add());
    // The identifier is taken in either case.
    expectSuccess(
        add(QStringLiteral("192.168.64.5"), QStringLiteral("shop.test"), projectID.toUpper()));

    EXPECT_EQ(inode(), written);
    EXPECT_EQ(hosts(), otherLines + projectLine);
}

TEST_F(HostsHelperTest, AnAddReplacesEveryLineOfTheProjectWithOneAtTheEnd)
{
    // Two marked lines for projectID, one tab-separated in the middle and one space-separated with
    // another domain at the end; both go and one new line is appended. The unmarked other.test
    // line stays.
    setHosts("127.0.0.1\tlocalhost\n" + projectLine + "10.0.0.7\tother.test\n"
             + "192.168.64.9 old.test # Tavolen:0f0e0d0c-0b0a-4908-8706-0504030201ab\n");

    expectSuccess(add(QStringLiteral("192.168.64.6")));

    EXPECT_EQ(hosts(),
              "127.0.0.1\tlocalhost\n10.0.0.7\tother.test\n"
              "192.168.64.6\tshop.test\t# Tavolen:0f0e0d0c-0b0a-4908-8706-0504030201ab\n");
}

TEST_F(HostsHelperTest, RemoveDropsEveryLineOfTheProjectAndNothingElse)
{
    // Marked lines both before and after the others must all be dropped.
    setHosts(projectLine + otherLines + projectLine);
    expectSuccess(remove());
    EXPECT_EQ(hosts(), otherLines);
}

TEST_F(HostsHelperTest, RemovingTheOnlyLineLeavesAnEmptyFile)
{
    setHosts(projectLine);
    expectSuccess(remove());
    // The file is emptied, not deleted, and no temporary file remains.
    EXPECT_EQ(hosts(), QByteArray());
    EXPECT_EQ(leftovers(), QStringList());
}

TEST_F(HostsHelperTest, RemovingALineThatIsNotThereLeavesTheFileAlone)
{
    // Nothing to remove means nothing is written, so the inode stays.
    const ino_t before = inode();
    expectSuccess(remove());
    EXPECT_EQ(inode(), before);
    EXPECT_EQ(hosts(), otherLines);
}

TEST_F(HostsHelperTest, LinesEndedByCarriageReturnsAreKeptAndRecognised)
{
    // Every line here ends in \r\n.
    const QByteArray crlfOthers = "127.0.0.1\tlocalhost\r\n# by hand\r\n";
    const QByteArray crlfLine
        = "192.168.64.5\tshop.test\t# Tavolen:0f0e0d0c-0b0a-4908-8706-0504030201ab\r\n";
    setHosts(crlfOthers + crlfLine);
    const ino_t before = inode();

    // The existing \r\n line counts as the same line, so add writes nothing and the inode is kept.
    expectSuccess(add());
    EXPECT_EQ(inode(), before);

    expectSuccess(remove());
    // Removing the project line keeps the other lines' \r\n endings.
    EXPECT_EQ(hosts(), crlfOthers);
}

TEST_F(HostsHelperTest, ALastLineWithoutLineFeedGetsOneBeforeTheProjectsLine)
{
    // No trailing line feed; the helper must add one so projectLine does not join the last line.
    setHosts("127.0.0.1\tlocalhost");
    expectSuccess(add());
    EXPECT_EQ(hosts(), "127.0.0.1\tlocalhost\n" + projectLine);
}

TEST_F(HostsHelperTest, AMissingFileIsCreatedReadableByAll)
{
    // With no file at all, add creates one containing only projectLine with mode 0644.
    QFile::remove(hostsFile());
    expectSuccess(add());
    EXPECT_EQ(hosts(), projectLine);
    EXPECT_EQ(mode(), 0644U);
}

TEST_F(HostsHelperTest, AFailedWriteLeavesTheOldFileWhole)
{
    const ino_t before = inode();
    Outcome outcome;
    {
        // The new file is larger than the old one, so writing it fails.
        const FileSizeLimit limit(rlim_t(otherLines.size()));
        outcome = add();
    }
    // Exit code 1 marks a failure while writing, unlike the 2 the argument refusals give.
    EXPECT_EQ(outcome.exitCode, 1);
    EXPECT_EQ(outcome.error,
              QStringLiteral("Could not write %1: File too large.\n").arg(hostsFile()));
    EXPECT_EQ(inode(), before);
    EXPECT_EQ(hosts(), otherLines);
    // No half-written temporary file is left beside the original.
    EXPECT_EQ(leftovers(), QStringList());
}

TEST_F(HostsHelperTest, ALinkOrAFolderIsNotRewritten)
{
    // hosts becomes a symbolic link to real; the helper must refuse while reading and leave both
    // the link and its target as they were.
    const QString target = m_folder.write(QStringLiteral("real"), otherLines);
    QFile::remove(hostsFile());
    ASSERT_TRUE(QFile::link(target, hostsFile()));

    const Outcome linked = add();
    EXPECT_EQ(linked.exitCode, 1);
    EXPECT_TRUE(linked.error.startsWith(QStringLiteral("Could not read ") + hostsFile()))
        << linked.error.toStdString();
    EXPECT_TRUE(QFileInfo(hostsFile()).isSymLink());
    EXPECT_EQ(m_folder.read(QStringLiteral("real")), otherLines);

    QFile::remove(hostsFile());
    // A folder named hosts is refused with its own message.
    ASSERT_TRUE(QDir(m_folder.path()).mkdir(QStringLiteral("hosts")));
    const Outcome folder = add();
    EXPECT_EQ(folder.exitCode, 1);
    EXPECT_EQ(folder.error, hostsFile() + QStringLiteral(" is not a regular file.\n"));
}

TEST_F(HostsHelperTest, TheFilesOwnerIsKept)
{
    // Only root can give the file to another user.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "giving the file to another user needs root";
    }
    // Numeric user and group id used as the file's owner; 0604 is a mode the helper would not pick
    // by itself.
    constexpr uid_t nobody = 65534;
    const QByteArray path = QFile::encodeName(hostsFile());
    ASSERT_EQ(::chown(path.constData(), nobody, nobody), 0);
    ASSERT_EQ(::chmod(path.constData(), 0604), 0);

    expectSuccess(add());

    struct stat status = {};
    ASSERT_EQ(::stat(path.constData(), &status), 0);
    EXPECT_EQ(status.st_uid, nobody);
    EXPECT_EQ(status.st_gid, nobody);
    // Owner, group and the 0604 mode all survive the rewrite.
    EXPECT_EQ(status.st_mode & 07777, 0604U);
}

TEST_F(HostsHelperTest, ThroughPkexecOnlyTheSystemHostsFileIsChanged)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // With PKEXEC_UID in its environment the helper refuses any hosts file other than /etc/hosts,
    // with exit code 2 and no change.
    environment.insert(QStringLiteral("PKEXEC_UID"), QStringLiteral("1000"));
    const ino_t before = inode();

    const Outcome outcome = run(withFile(QStringLiteral("remove"), {projectID}), environment);

    EXPECT_EQ(outcome.exitCode, 2);
    EXPECT_EQ(outcome.error,
              QStringLiteral("Only /etc/hosts can be changed with administrator rights.\n"));
    EXPECT_EQ(inode(), before);
}

TEST_F(HostsHelperTest, HelpersAtOnceLoseNoLine)
{
    constexpr int helpers = 16;
    QList<QByteArray> lines;
    qsizetype expectedSize = otherLines.size();
    std::vector<std::unique_ptr<QProcess>> processes;
    for (int index = 0; index < helpers; ++index) {
        const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        const QString domain = QStringLiteral("site-%1.test").arg(index);
        const QString address = QStringLiteral("10.0.1.%1").arg(index + 1);
        lines.append((address + '\t' + domain + "\t# Tavolen:" + id + '\n').toUtf8());
        expectedSize += lines.constLast().size();
        // Every process is started before any is awaited, so their updates overlap.
        processes.push_back(start(withFile(QStringLiteral("add"), {id, address, domain})));
    }
    for (auto &process : processes) {
        expectSuccess(finish(*process));
    }

    const QByteArray result = hosts();
    // The others stay first, every line appears exactly once, and the total size matches, so no
    // line was lost, doubled or torn.
    EXPECT_TRUE(result.startsWith(otherLines));
    for (const QByteArray &line : std::as_const(lines)) {
        EXPECT_EQ(result.count(line), 1) << line.constData();
    }
    EXPECT_EQ(result.size(), expectedSize);
}

// One argument list the helper must refuse, with the start of the message it must print.
struct RefusalCase
{
    // Printed by PrintTo in test output.
    const char *name;
    QStringList arguments; // after "--hosts-file PATH" unless `withFile` is false
    QString error;
    // False for cases that give their own --hosts-file, so the arguments are passed exactly as
    // listed.
    bool withFile = true;

    friend void PrintTo(const RefusalCase &c, std::ostream *out) { *out << c.name; }
};

class RefusedArguments
    : public HostsHelperTest
    , public ::testing::WithParamInterface<RefusalCase>
{};

TEST_P(RefusedArguments, ChangeNothing)
{
    const RefusalCase &c = GetParam();
    QStringList arguments = c.arguments;
    // The first element is the command; withFile puts the file option after it. An empty list, as
    // in NoCommand, runs the helper with no arguments.
    if (c.withFile && !arguments.isEmpty()) {
        arguments = withFile(arguments.takeFirst(), arguments);
    }
    const ino_t before = inode();

    const Outcome outcome = run(arguments);

    EXPECT_EQ(outcome.exitCode, 2);
    // Only the start is compared, since a message such as the usage text can continue past it.
    EXPECT_TRUE(outcome.error.startsWith(c.error)) << outcome.error.toStdString();
    EXPECT_EQ(inode(), before);
    EXPECT_EQ(hosts(), otherLines);
    EXPECT_EQ(leftovers(), QStringList());
}

const QString add = QStringLiteral("add");
const QString address = QStringLiteral("192.168.64.5");
const QString domain = QStringLiteral("shop.test");
// Opening of the usage text the helper prints for a malformed command line.
const QString usage = QStringLiteral("Usage: tavolen-hosts-helper add");
const QString notUuid = QStringLiteral("The project identifier is not a UUID.\n");
const QString notAddress = QStringLiteral("The address is not an IPv4 address.\n");
const QString notDomain = QStringLiteral("The domain is not a valid local domain.\n");

// Each case must give exit code 2 and leave the file, its inode and the folder untouched. The
// cases cover a wrong command or operand count, a relative file path, identifiers that are not
// plain UUIDs, addresses that are not four dotted decimal parts (IPv6, a leading zero, only two
// parts, other digits, shell syntax or an embedded line), and domains with a trailing dot, 300
// characters (295 plus ".test"), quotes, shell syntax, whitespace, capitals or non-ASCII letters.
INSTANTIATE_TEST_SUITE_P(
    Inputs,
    RefusedArguments,
    ::testing::Values(
        RefusalCase{"NoCommand", {}, usage},
        RefusalCase{"UnknownCommand", {QStringLiteral("list")}, usage},
        RefusalCase{"MissingOperand", {add, projectID, address}, usage},
        RefusalCase{"ExtraOperand", {add, projectID, address, domain, domain}, usage},
        RefusalCase{
            "UnknownOption", {add, QStringLiteral("--force"), projectID, address, domain}, usage},
        RefusalCase{"RelativeHostsFile",
                    {add,
                     QStringLiteral("--hosts-file"),
                     QStringLiteral("hosts"),
                     projectID,
                     address,
                     domain},
                    QStringLiteral("The hosts file must be given as an absolute path.\n"),
                    false},
        RefusalCase{"IdentifierWithQuote",
                    {add, QStringLiteral("0f0e0d0c-0b0a-4908-8706-05040302'1ab"), address, domain},
                    notUuid},
        RefusalCase{
            "IdentifierWithNewline",
            {QStringLiteral("remove"), QStringLiteral("0f0e0d0c-0b0a-4908-8706-05040302\n1ab")},
            notUuid},
        RefusalCase{"IdentifierAsPath",
                    {QStringLiteral("remove"), QStringLiteral("../../../../../../etc/passwd")},
                    notUuid},
        RefusalCase{
            "IdentifierWithBraces",
            {QStringLiteral("remove"), QStringLiteral("{0f0e0d0c-0b0a-4908-8706-0504030201ab}")},
            notUuid},
        RefusalCase{"AddressWithCommand",
                    {add, projectID, QStringLiteral("1.2.3.4; rm -rf /"), domain},
                    notAddress},
        RefusalCase{"AddressWithNewline",
                    {add, projectID, QStringLiteral("1.2.3.4\n10.0.0.1 bank.test"), domain},
                    notAddress},
        RefusalCase{"IPv6Address", {add, projectID, QStringLiteral("fe80::1"), domain}, notAddress},
        RefusalCase{"ArabicIndicDigits",
                    {add, projectID, QStringLiteral("١٩٢.١٦٨.٦٤.٥"), domain},
                    notAddress},
        RefusalCase{
            "LeadingZero", {add, projectID, QStringLiteral("192.168.064.5"), domain}, notAddress},
        RefusalCase{"ShortAddress", {add, projectID, QStringLiteral("10.1"), domain}, notAddress},
        RefusalCase{"DomainWithTrailingDot",
                    {add, projectID, address, QStringLiteral("shop.test.")},
                    notDomain},
        RefusalCase{
            "DomainOf300",
            {add, projectID, address, QString(295, QLatin1Char('a')) + QStringLiteral(".test")},
            notDomain},
        RefusalCase{"DomainWithQuotes",
                    {add, projectID, address, QStringLiteral("'shop\".test")},
                    notDomain},
        RefusalCase{"DomainWithSubstitution",
                    {add, projectID, address, QStringLiteral("$(reboot).test")},
                    notDomain},
        RefusalCase{"DomainWithNewline",
                    {add, projectID, address, QStringLiteral("shop.test\n10.0.0.1\tbank.test")},
                    notDomain},
        RefusalCase{
            "DomainWithTab", {add, projectID, address, QStringLiteral("shop\t.test")}, notDomain},
        RefusalCase{
            "DomainInUpperCase", {add, projectID, address, QStringLiteral("Shop.test")}, notDomain},
        RefusalCase{"DomainNonAscii",
                    {add, projectID, address, QStringLiteral("münchen.test")},
                    notDomain}),
    CaseName());

} // namespace

} // namespace tavolen::testing
