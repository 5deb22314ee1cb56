/*
 * Tests the hosts-file mapping, which edits mapping lines through a privileged helper. Adds and
 * removes run the helper through pkexec, or run it directly when running as root, with each value
 * passed as its own argument. An add is skipped when the hosts file already holds the exact line
 * with the project's lowercase marker. Invalid domains or addresses are refused before anything
 * runs. A failed run becomes a CommandFailed error carrying the run's description. Most tests
 * record calls with a fake runner. The last one uses SlowHelperRunner, which appends real lines,
 * to show that rewrites from two mappings sharing a runner are serialized and re-check the file in
 * turn.
 */
#include "platform/linux/PkexecHostsFileMapping.h"

#include "support/CaseName.h"
#include "support/FakeCommandRunner.h"
#include "support/PrintTo.h"
#include "support/RunSync.h"
#include "support/TemporaryFolder.h"

#include <QFile>

#include <gtest/gtest.h>
#include <qcoro/qcorotimer.h>

#include <algorithm>
#include <chrono>
#include <ostream>
#include <vector>

namespace tavolen::platform {

namespace {

using app::ProjectDomainMappingError;

// The identifier ends in upper-case "AB" while projectMarker ends in "ab";
// TheMarkerIsTheIdentifierInLowerCase relies on that difference.
const QUuid projectID = QUuid::fromString(QStringLiteral("0f0e0d0c-0b0a-4908-8706-0504030201AB"));
const QString projectMarker = QStringLiteral("# Tavolen:0f0e0d0c-0b0a-4908-8706-0504030201ab");
const QString helper = QStringLiteral("/opt/tavolen/bin/tavolen-hosts-helper");

class PkexecHostsFileMappingTest : public ::testing::Test
{
protected:
    // runsAsRoot defaults to false, so calls go through pkexec unless a test asks otherwise.
    [[nodiscard]] PkexecHostsFileMapping::Settings settings(bool runsAsRoot = false) const
    {
        PkexecHostsFileMapping::Settings settings;
        settings.helperProgram = helper;
        settings.hostsFile = m_hostsFile;
        settings.runsAsRoot = runsAsRoot;
        return settings;
    }

    [[nodiscard]] PkexecHostsFileMapping mapping(bool runsAsRoot = false) const
    {
        // Every manager shares m_runner, so all their calls land in one recorded list.
        return {m_runner, settings(runsAsRoot)};
    }

    void addShop(PkexecHostsFileMapping &mapping)
    {
        testing::runSync(mapping.addMapping(
            QStringLiteral("shop.test"), QStringLiteral("192.168.64.5"), projectID));
    }

    testing::TemporaryFolder m_folder;
    // Must follow m_folder, which it needs already constructed. It holds only a localhost line, so
    // each add finds its line absent and runs once.
    QString m_hostsFile = m_folder.write(QStringLiteral("hosts"), "127.0.0.1\tlocalhost\n");
    std::shared_ptr<testing::FakeCommandRunner> m_runner
        = std::make_shared<testing::FakeCommandRunner>();
};

TEST_F(PkexecHostsFileMappingTest, AddRunsTheHelperThroughPkexecWithSeparateArguments)
{
    auto manager = mapping();
    addShop(manager);

    ASSERT_EQ(m_runner->calls.size(), 1);
    const auto &call = m_runner->calls.front();
    EXPECT_EQ(call.executablePath, QStringLiteral("/usr/bin/pkexec"));
    // The order is helper, verb, --hosts-file and its path, identifier, address, domain. Each
    // value is a separate argument, so none of them is split or parsed by a shell.
    EXPECT_EQ(call.arguments,
              QStringList({helper,
                           QStringLiteral("add"),
                           QStringLiteral("--hosts-file"),
                           m_hostsFile,
                           QStringLiteral("0f0e0d0c-0b0a-4908-8706-0504030201ab"),
                           QStringLiteral("192.168.64.5"),
                           QStringLiteral("shop.test")}));
    // The program inherits the environment: pkexec needs the session to find its agent.
    EXPECT_FALSE(call.options.environment);
    // No working directory and no deadline are set for the pkexec run.
    EXPECT_FALSE(call.options.currentDirectoryPath);
    EXPECT_FALSE(call.options.deadline);
}

TEST_F(PkexecHostsFileMappingTest, AsRootTheHelperRunsItself)
{
    auto manager = mapping(true);
    addShop(manager);
    // As root there is no pkexec prefix: the helper is the executable and the verb is the first
    // argument.
    testing::runSync(manager.removeMapping(projectID));

    ASSERT_EQ(m_runner->calls.size(), 2);
    for (const auto &call : std::as_const(m_runner->calls)) {
        EXPECT_EQ(call.executablePath, helper);
    }
    EXPECT_EQ(m_runner->calls.at(0).arguments.first(), QStringLiteral("add"));
    EXPECT_EQ(m_runner->calls.at(1).arguments,
              QStringList({QStringLiteral("remove"),
                           QStringLiteral("--hosts-file"),
                           m_hostsFile,
                           QStringLiteral("0f0e0d0c-0b0a-4908-8706-0504030201ab")}));
}

TEST_F(PkexecHostsFileMappingTest, TheSystemHostsFileIsNotNamed)
{
    PkexecHostsFileMapping::Settings system = settings();
    // For /etc/hosts the helper gets no --hosts-file option, only the verb and the identifier.
    system.hostsFile = QStringLiteral("/etc/hosts");
    PkexecHostsFileMapping manager(m_runner, system);
    testing::runSync(manager.removeMapping(projectID));

    ASSERT_EQ(m_runner->calls.size(), 1);
    EXPECT_EQ(m_runner->calls.front().arguments,
              QStringList({helper,
                           QStringLiteral("remove"),
                           QStringLiteral("0f0e0d0c-0b0a-4908-8706-0504030201ab")}));
}

TEST_F(PkexecHostsFileMappingTest, RemoveRunsAlsoWhenTheFileHoldsNoLineOfTheProject)
{
    auto manager = mapping();
    // A remove reads nothing first: it runs even though the file holds only the localhost line.
    testing::runSync(manager.removeMapping(projectID));
    EXPECT_EQ(m_runner->calls.size(), 1);
}

TEST_F(PkexecHostsFileMappingTest, TheMarkerIsTheIdentifierInLowerCase)
{
    EXPECT_EQ(PkexecHostsFileMapping::marker(projectID), projectMarker);
}

struct CurrentCase
{
    const char *name;
    QByteArray hostsFile;
    bool runs;

    friend void PrintTo(const CurrentCase &c, std::ostream *out) { *out << c.name; }
};

class CurrentMapping
    : public PkexecHostsFileMappingTest
    , public ::testing::WithParamInterface<CurrentCase>
{};

TEST_P(CurrentMapping, RunsNothingWhenTheFileAlreadyHoldsTheLine)
{
    // Overwrites the fixture's hosts file with the case's contents before the add checks it.
    m_folder.write(QStringLiteral("hosts"), GetParam().hostsFile);
    auto manager = mapping();
    addShop(manager);
    EXPECT_EQ(m_runner->calls.size(), GetParam().runs ? 1 : 0);
}

const QByteArray line = "192.168.64.5\tshop.test\t" + projectMarker.toUtf8();

// Present covers blank runs, CRLF endings, a missing final line break and a Unicode line separator
// before the line. Another address, domain or project, an upper-case marker, text after the
// marker, a missing marker, or invalid UTF-8 anywhere in the file all count as absent, so the
// helper runs.
INSTANTIATE_TEST_SUITE_P(
    HostsFiles,
    CurrentMapping,
    ::testing::Values(
        CurrentCase{"Present", "127.0.0.1\tlocalhost\n" + line + "\n", false},
        CurrentCase{
            "PresentAmongOthers", "127.0.0.1 localhost\n" + line + "\n::1 localhost\n", false},
        CurrentCase{"PresentWithCarriageReturns", "127.0.0.1 localhost\r\n" + line + "\r\n", false},
        CurrentCase{"PresentWithoutFinalLineBreak", line, false},
        CurrentCase{
            "PresentSpacedDifferently",
            "  192.168.64.5   shop.test  #  Tavolen:0f0e0d0c-0b0a-4908-8706-0504030201ab \n",
            false},
        CurrentCase{"PresentAfterALineSeparator", "127.0.0.1 localhost\u2028" + line, false},
        CurrentCase{"Empty", "", true},
        CurrentCase{"OtherHost", "192.168.64.9\tshop.test\t" + projectMarker.toUtf8() + "\n", true},
        CurrentCase{
            "OtherDomain", "192.168.64.5\tblog.test\t" + projectMarker.toUtf8() + "\n", true},
        CurrentCase{"OtherProject",
                    "192.168.64.5\tshop.test\t# Tavolen:11111111-2222-4333-8444-555555555555\n",
                    true},
        CurrentCase{"MarkerInUpperCase", line.toUpper().replace("SHOP.TEST", "shop.test"), true},
        CurrentCase{"MoreAfterTheMarker", line + " old\n", true},
        CurrentCase{"NoMarker", "192.168.64.5\tshop.test\n", true},
        CurrentCase{"NotUTF8", "\xff\xfe\n" + line + "\n", true}),
    testing::CaseName());

TEST_F(PkexecHostsFileMappingTest, AnUnreadableHostsFileOnlyMeansTheLineIsWrittenAgain)
{
    // With the file deleted the read fails; the add treats that as an absent line and runs the
    // helper rather than failing.
    QFile::remove(m_hostsFile);
    auto manager = mapping();
    addShop(manager);
    EXPECT_EQ(m_runner->calls.size(), 1);
}

struct InvalidCase
{
    const char *name;
    QString domain;
    QString host;

    friend void PrintTo(const InvalidCase &c, std::ostream *out) { *out << c.name; }
};

class InvalidMapping
    : public PkexecHostsFileMappingTest
    , public ::testing::WithParamInterface<InvalidCase>
{};

TEST_P(InvalidMapping, IsRefusedWithoutRunningAnything)
{
    auto manager = mapping();
    try {
        // Reaching the next line means no exception was thrown. A thrown error must carry the
        // InvalidMapping kind and the fixed description.
        testing::runSync(manager.addMapping(GetParam().domain, GetParam().host, projectID));
        ADD_FAILURE() << "the mapping was accepted";
    } catch (const ProjectDomainMappingError &error) {
        EXPECT_EQ(error.kind(), ProjectDomainMappingError::Case::InvalidMapping);
        EXPECT_EQ(error.description(),
                  QStringLiteral("Tavolen Runtime returned an invalid local network address."));
    }
    EXPECT_TRUE(m_runner->calls.isEmpty());
}

const QString shop = QStringLiteral("shop.test");
const QString address = QStringLiteral("192.168.64.5");

// The address must be dotted-decimal IPv4 in ASCII digits, without leading zeros, blanks, newlines
// or trailing text. The domain must be lowercase ASCII with no blank, quote, slash, percent sign,
// newline, substitution or trailing dot. DomainOf300 is 296 letters plus ".test", 301 characters,
// and is refused.
INSTANTIATE_TEST_SUITE_P(
    Values,
    InvalidMapping,
    ::testing::Values(
        InvalidCase{"EmptyHost", shop, QString()},
        InvalidCase{"HostWithBlank", shop, QStringLiteral("192.168.64.5 ")},
        InvalidCase{"HostWithLetters", shop, QStringLiteral("fe80::1")},
        InvalidCase{"IPv6WithoutLetters", shop, QStringLiteral("::1")},
        InvalidCase{"ShortAddress", shop, QStringLiteral("192.168.5")},
        InvalidCase{"LeadingZero", shop, QStringLiteral("192.168.064.5")},
        InvalidCase{"ArabicIndicDigits", shop, QStringLiteral("١٩٢.١٦٨.٦٤.٥")},
        InvalidCase{"HostWithCommand", shop, QStringLiteral("1.2.3.4;reboot")},
        InvalidCase{"HostWithNewline", shop, QStringLiteral("1.2.3.4\n5.6.7.8")},
        InvalidCase{"EmptyDomain", QString(), address},
        InvalidCase{"DomainWithQuote", QStringLiteral("shop'.test"), address},
        InvalidCase{"DomainWithSlash", QStringLiteral("shop/test"), address},
        InvalidCase{"DomainWithPercent", QStringLiteral("shop%20.test"), address},
        InvalidCase{"DomainWithBlank", QStringLiteral("my shop.test"), address},
        InvalidCase{"DomainWithNewline", QStringLiteral("shop.test\n10.0.0.1 bank.test"), address},
        InvalidCase{"DomainWithTrailingDot", QStringLiteral("shop.test."), address},
        InvalidCase{"DomainInUpperCase", QStringLiteral("Shop.test"), address},
        InvalidCase{"DomainNonAscii", QStringLiteral("münchen.test"), address},
        InvalidCase{
            "DomainOf300", QString(296, QLatin1Char('a')) + QStringLiteral(".test"), address},
        InvalidCase{"DomainSubstitution", QStringLiteral("$(reboot).test"), address}),
    testing::CaseName());

struct FailureCase
{
    const char *name;
    std::optional<qint32> status;
    QString output;
    QString expected;

    friend void PrintTo(const FailureCase &c, std::ostream *out) { *out << c.name; }
};

class FailedRun
    : public PkexecHostsFileMappingTest
    , public ::testing::WithParamInterface<FailureCase>
{};

TEST_P(FailedRun, IsCommandFailedWithTheRunsFailureDescription)
{
    // Every pkexec run ends with the case's status and output. The loop checks that both add and
    // remove turn the failure into CommandFailed with the same description.
    m_runner->answer(QStringLiteral("pkexec"), GetParam().status, GetParam().output);
    auto manager = mapping();
    for (const bool add : {true, false}) {
        try {
            if (add) {
                addShop(manager);
            } else {
                testing::runSync(manager.removeMapping(projectID));
            }
            ADD_FAILURE() << "the failed run was taken for success";
        } catch (const ProjectDomainMappingError &error) {
            EXPECT_EQ(error.kind(), ProjectDomainMappingError::Case::CommandFailed);
            EXPECT_EQ(error.description(), GetParam().expected);
        }
    }
}

// Output, when present, is the description as it is. Status 1 with no output gives a sentence
// naming the exit code. A run with no status at all is expected to give "not started".
INSTANTIATE_TEST_SUITE_P(
    Results,
    FailedRun,
    ::testing::Values(
        FailureCase{"Dismissed",
                    126,
                    QStringLiteral("Error executing command as another user: Not authorized"),
                    QStringLiteral("Error executing command as another user: Not authorized")},
        FailureCase{"HelperRefused",
                    2,
                    QStringLiteral("The domain is not a valid local domain."),
                    QStringLiteral("The domain is not a valid local domain.")},
        FailureCase{
            "Silent", 1, QString(), QStringLiteral("The command finished with exit code 1.")},
        FailureCase{"NotStarted", std::nullopt, QString(), QStringLiteral("not started")}),
    testing::CaseName());

// Stands in for the helper: takes a moment, during which other tasks may run, then appends the
// line an add asks for. Counts how many runs overlap; fails the runs it is told to.
class SlowHelperRunner final : public core::CommandRunning
{
public:
    explicit SlowHelperRunner(QString hostsFile)
        : m_hostsFile(std::move(hostsFile))
    {}

    QCoro::Task<core::CommandResult>
    run(QString executablePath, QStringList arguments, core::CommandOptions options) override
    {
        Q_UNUSED(options);
        // Records the verb at index 1 and the last argument: "add shop.test", or "remove" followed
        // by the identifier. Index 0 is the helper, because these managers run through pkexec.
        commands.append(arguments.mid(1, 1).join(QString()) + QLatin1Char(' ')
                        + arguments.constLast());
        // Compared after the append, so failingRuns holds 1-based run positions: {2} fails the
        // second run.
        const bool fails = failingRuns.contains(commands.size());
        // The count rises before the sleep and falls after it, so any two runs that overlap push
        // maximumInFlight above 1.
        ++m_inFlight;
        maximumInFlight = std::max(maximumInFlight, m_inFlight);
        // Suspends for 5 ms, giving the event loop a chance to start other pending tasks.
        co_await QCoro::sleepFor(std::chrono::milliseconds(5));
        if (arguments.at(1) == QStringLiteral("add") && !fails) {
            QFile file(m_hostsFile);
            if (file.open(QIODevice::Append)) {
                // The last three arguments of an add are identifier, address and domain. They are
                // written back in the same layout a real add line has.
                const QStringList values = arguments.mid(arguments.size() - 3);
                file.write((values.at(1) + QLatin1Char('\t') + values.at(2) + QLatin1Char('\t')
                            + PkexecHostsFileMapping::marker(QUuid::fromString(values.at(0)))
                            + QLatin1Char('\n'))
                               .toUtf8());
            }
        }
        --m_inFlight;
        core::CommandResult result;
        result.executablePath = executablePath;
        result.arguments = arguments;
        // A failing run exits with 1 and has written nothing, so its line stays absent.
        result.terminationStatus = fails ? 1 : 0;
        co_return result;
    }

    QStringList commands;
    QList<qsizetype> failingRuns;
    int maximumInFlight = 0;

private:
    QString m_hostsFile;
    int m_inFlight = 0;
};

// Awaits every task; returns how many threw.
QCoro::Task<int> failuresOf(std::vector<QCoro::Task<void>> tasks)
{
    // Awaits the tasks in order and counts only ProjectDomainMappingError; any other exception
    // leaves this task.
    int failures = 0;
    for (auto &task : tasks) {
        try {
            co_await std::move(task);
        } catch (const ProjectDomainMappingError &) {
            ++failures;
        }
    }
    co_return failures;
}

TEST_F(PkexecHostsFileMappingTest, RewritesTakeTurnsAcrossManagersOfOneProcess)
{
    auto runner = std::make_shared<SlowHelperRunner>(m_hostsFile);
    // Run 2 is "add blog.test", so exactly one task fails.
    runner->failingRuns = {2};
    PkexecHostsFileMapping first(runner, settings());
    PkexecHostsFileMapping second(runner, settings());
    const QUuid blog = QUuid::fromString(QStringLiteral("11111111-2222-4333-8444-555555555555"));
    const QUuid wiki = QUuid::fromString(QStringLiteral("66666666-7777-4888-9999-aaaaaaaaaaaa"));

    std::vector<QCoro::Task<void>> tasks;
    tasks.push_back(first.addMapping(shop, address, projectID));
    tasks.push_back(second.addMapping(QStringLiteral("blog.test"), address, blog));
    // The same as the first: by its turn the line is there.
    tasks.push_back(second.addMapping(shop, address, projectID));
    tasks.push_back(first.removeMapping(wiki));
    tasks.push_back(second.addMapping(QStringLiteral("wiki.test"), address, wiki));

    // Trace: run 1 adds shop and run 2 fails blog. The repeated shop add then finds its line and
    // runs nothing. The wiki remove runs because removes never check the file, then the wiki add
    // runs. That makes four commands, never two at once, even across the two managers.
    EXPECT_EQ(testing::runSync(failuresOf(std::move(tasks))), 1);
    EXPECT_EQ(runner->maximumInFlight, 1);
    EXPECT_EQ(runner->commands,
              QStringList({QStringLiteral("add shop.test"),
                           QStringLiteral("add blog.test"),
                           QStringLiteral("remove 66666666-7777-4888-9999-aaaaaaaaaaaa"),
                           QStringLiteral("add wiki.test")}));
}

} // namespace

} // namespace tavolen::platform
