#include "containers/SubordinateIds.h"

#include "support/CaseName.h"
#include "support/TemporaryFolder.h"

#include <QList>
#include <QProcess>
#include <QStringList>

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <ostream>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace tavolen::containers {

namespace {

constexpr int rounds = 24;
constexpr int attemptsPerRound = 1000;

// One administrator's tool, run on user `user` in round `round` of a scratch system.
struct ToolCase
{
    std::string name;
    // The loop's users are made before it (they are changed or removed, not added).
    bool usersFirst;
    // The tool's arguments after "-P <prefix>".
    std::function<QStringList(int round, const QString &user)> arguments;
    // The lines each of the loop's users has in each file afterwards; with `added`, one of
    // them is exactly that line.
    int linesPerUser;
    std::function<QByteArray(int round, const QString &user)> added = {};

    friend void PrintTo(const ToolCase &test, std::ostream *out) { *out << test.name; }
};

QStringList adding(int /*round*/, const QString &user)
{
    // Without the host's lastlog and faillog records.
    return {QStringLiteral("useradd"),
            QStringLiteral("-l"),
            QStringLiteral("-M"),
            QStringLiteral("-N"),
            QStringLiteral("-s"),
            QStringLiteral("/usr/sbin/nologin"),
            user};
}

// Ranges below those useradd and the runtime give, so that none of them overlap.
QByteArray extraRange(int round, const QString &user)
{
    return user.toUtf8() + ':' + QByteArray::number(10000 + round * 100) + ":100";
}

class AdministratorsTools : public ::testing::TestWithParam<ToolCase>
{
protected:
    void SetUp() override
    {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root";
        }
        m_system.write(QStringLiteral("etc/passwd"), "root:x:0:0:root:/root:/bin/sh\n");
        m_system.write(QStringLiteral("etc/shadow"), "root:*:19000:0:99999:7:::\n");
        m_system.write(QStringLiteral("etc/group"), "root:x:0:\nusers:x:100:\n");
        m_system.write(QStringLiteral("etc/gshadow"), "root:*::\nusers:*::\n");
        m_system.write(QStringLiteral("etc/subuid"), {});
        m_system.write(QStringLiteral("etc/subgid"), {});
    }

    // Runs the tool with `arguments` on the scratch system until it is not refused for a lock
    // another writer holds. Its output when it fails otherwise.
    [[nodiscard]] QString run(QStringList arguments, int *attempts = nullptr) const
    {
        const QString program = arguments.takeFirst();
        arguments.prepend(m_system.path());
        arguments.prepend(QStringLiteral("-P"));
        QByteArray output;
        for (int attempt = 1; attempt <= attemptsPerRound; ++attempt) {
            if (attempts != nullptr) {
                ++*attempts;
            }
            QProcess process;
            process.setProcessChannelMode(QProcess::MergedChannels);
            m_toolRuns.set(true);
            process.start(program, arguments);
            const bool finished = process.waitForFinished(60000);
            m_toolRuns.set(false);
            output = process.readAll();
            if (finished && process.exitStatus() == QProcess::NormalExit
                && process.exitCode() == 0) {
                return {};
            }
            if (!output.contains("cannot lock")) {
                break;
            }
        }
        return program + QStringLiteral(": ") + QString::fromUtf8(output);
    }

    [[nodiscard]] QString file(const QString &name) const
    {
        return m_system.filePath(QStringLiteral("etc/") + name);
    }

    // In memory, where a flush waits for no disk: the tools and the runtime take turns often.
    testing::TemporaryFolder m_system{QStringLiteral("/dev/shm")};
    // The runtime adds a few ranges while each run of the tool goes on, and none between: they
    // overlap, and the files stay small.
    struct
    {
        std::mutex mutex;
        std::condition_variable changed;
        int started = 0;
        bool running = false;
        bool over = false;

        void set(bool value, bool ending = false)
        {
            const std::lock_guard<std::mutex> lock(mutex);
            started += value ? 1 : 0;
            running = value;
            over = over || ending;
            changed.notify_all();
        }
        // Waits for a run of the tool in which fewer than `perRun` ranges were added; false once
        // the tool's loop is over. `run` and `added` are the caller's count.
        bool waitForTheTool(int &run, int &added, int perRun)
        {
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait(lock,
                         [&] { return over || (running && (started != run || added < perRun)); });
            if (started != run) {
                run = started;
                added = 0;
            }
            ++added;
            return !over;
        }
    } mutable m_toolRuns;
};

// The lines of `content` that name `owner`.
QList<QByteArray> linesOf(const QByteArray &content, const QByteArray &owner)
{
    QList<QByteArray> found;
    for (const QByteArray &line : content.split('\n')) {
        if (line.startsWith(owner + ':')) {
            found.append(line);
        }
    }
    return found;
}

// Lines of two owners whose ranges share ids.
QStringList overlaps(const QByteArray &content)
{
    struct Range
    {
        QByteArray line;
        QByteArray owner;
        quint64 first;
        quint64 end;
    };
    std::vector<Range> ranges;
    for (const QByteArray &line : content.split('\n')) {
        const QList<QByteArray> fields = line.split(':');
        if (fields.size() == 3) {
            const quint64 first = fields.at(1).toULongLong();
            ranges.push_back({line, fields.at(0), first, first + fields.at(2).toULongLong()});
        }
    }
    QStringList found;
    for (std::size_t one = 0; one < ranges.size(); ++one) {
        for (std::size_t other = one + 1; other < ranges.size(); ++other) {
            const Range &a = ranges.at(one);
            const Range &b = ranges.at(other);
            if (a.owner != b.owner && a.first < b.end && b.first < a.end) {
                found.append(QString::fromUtf8(a.line + " and " + b.line));
            }
        }
    }
    return found;
}

// The administrator's tool changes the files again and again while the runtime adds ranges for
// new names to them, as it does for a user without one. Both take the system's locks: afterwards
// every line each wrote is there once, none it removed is back, and no two owners share ids.
TEST_P(AdministratorsTools, AndTheRuntimeLoseNoLineOfTheOther)
{
    const ToolCase &test = GetParam();
    const auto user = [](int round) { return QStringLiteral("tvladm%1").arg(round); };
    if (test.usersFirst) {
        for (int round = 0; round < rounds; ++round) {
            ASSERT_EQ(run(adding(round, user(round))), QString());
        }
    }

    // The first user and group ids the runtime gave each name.
    std::map<QByteArray, std::pair<quint32, quint32>> given;
    QString runtimeFailure;
    std::thread runtime([&] {
        const SubordinateIdFile userIds(file(QStringLiteral("subuid")));
        const SubordinateIdFile groupIds(file(QStringLiteral("subgid")));
        int run = 0;
        int added = 0;
        for (quint32 index = 0; m_toolRuns.waitForTheTool(run, added, 3); ++index) {
            const QString name = QStringLiteral("tvlrt%1").arg(index);
            try {
                const IdMapping mapping
                    = idMappingFor(name, 50000 + index, 50000 + index, userIds, groupIds);
                given[name.toUtf8()]
                    = {mapping.firstSubordinateUser, mapping.firstSubordinateGroup};
            } catch (const std::exception &error) {
                runtimeFailure = QString::fromUtf8(error.what());
                return;
            }
        }
    });
    int attempts = 0;
    QString toolFailure;
    for (int round = 0; round < rounds && toolFailure.isEmpty(); ++round) {
        toolFailure = run(test.arguments(round, user(round)), &attempts);
    }
    m_toolRuns.set(false, true);
    runtime.join();
    ASSERT_EQ(toolFailure, QString());
    ASSERT_EQ(runtimeFailure, QString());
    std::printf("%d rounds took %d runs of the tool; the runtime added %zu ranges meanwhile\n",
                rounds,
                attempts,
                given.size());

    for (const QString &name : {QStringLiteral("subuid"), QStringLiteral("subgid")}) {
        SCOPED_TRACE(name.toStdString());
        const QByteArray content = core::readFile(file(name));
        for (const auto &[owner, firsts] : given) {
            const quint32 first = name == QStringLiteral("subuid") ? firsts.first : firsts.second;
            EXPECT_EQ(linesOf(content, owner),
                      QList<QByteArray>{owner + ':' + QByteArray::number(first) + ":65536"});
        }
        for (int round = 0; round < rounds; ++round) {
            const QList<QByteArray> lines = linesOf(content, user(round).toUtf8());
            EXPECT_EQ(lines.size(), test.linesPerUser) << user(round).toStdString();
            if (test.added) {
                EXPECT_TRUE(lines.contains(test.added(round, user(round))))
                    << user(round).toStdString();
            }
        }
        EXPECT_EQ(overlaps(content), QStringList());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases,
    AdministratorsTools,
    ::testing::Values(ToolCase{"useradd", false, adding, 1},
                      ToolCase{"userdel",
                               true,
                               [](int, const QString &user) {
                                   return QStringList{QStringLiteral("userdel"), user};
                               },
                               0},
                      ToolCase{"usermodAddingRanges",
                               true,
                               [](int round, const QString &user) {
                                   const QString range = QStringLiteral("%1-%2")
                                                             .arg(10000 + round * 100)
                                                             .arg(10000 + round * 100 + 99);
                                   return QStringList{QStringLiteral("usermod"),
                                                      QStringLiteral("--add-subuids"),
                                                      range,
                                                      QStringLiteral("--add-subgids"),
                                                      range,
                                                      user};
                               },
                               2,
                               extraRange}),
    testing::CaseName());

} // namespace

} // namespace tavolen::containers
