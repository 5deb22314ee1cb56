// Prints how long the runtime takes to start a PHP and MySQL project (application, database and
// HTTPS proxy) from the call to TavolenDevelopmentRuntime::start to the proxy's first HTTPS
// answer: cold (the images in the local store, no templates: every root file system unpacked
// and the template pass stopping and starting the application and the database), warm (the
// templates present, no containers: each root file system cloned from its template) and restart
// (the stopped containers kept from the last stop), and a restart over an earlier version's
// database image, which programs run as the user read out. Then, per kind of start, the median time
// of each engine operation and readiness wait inside the start, to show where the time goes. Needs
// root. Runs in a network namespace of its own, over the runtime testbed of the tests.

#include "composition/TavolenDefaultDevelopmentRuntime.h"
#include "core/OwnMountNamespace.h"
#include "runtime/TavolenDevelopmentRuntime.h"

#include "support/RunSync.h"
#include "support/RuntimeTestbed.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <map>
#include <memory>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using tavolen::core::Project;
using tavolen::runtime::RuntimeHTTPReadinessChecking;
using tavolen::runtime::TavolenContainerEngine;
using tavolen::runtime::TavolenContainerSpecification;
using tavolen::runtime::TavolenDevelopmentRuntime;
using tavolen::testing::runSync;
using tavolen::testing::RuntimeTestbed;

constexpr int coldRounds = 3;
constexpr int warmRounds = 7;
constexpr auto answerDeadline = 60s;

double millisecondsOf(const QElapsedTimer &timer)
{
    return static_cast<double>(timer.nsecsElapsed()) / 1e6;
}

struct Figures
{
    double median = 0;
    double min = 0;
    double max = 0;
};

Figures figuresOf(std::vector<double> milliseconds)
{
    std::sort(milliseconds.begin(), milliseconds.end());
    return {milliseconds[milliseconds.size() / 2], milliseconds.front(), milliseconds.back()};
}

void printFigures(const QString &what, const std::vector<double> &milliseconds)
{
    const Figures figures = figuresOf(milliseconds);
    std::printf("%-52s median %8.1f ms  min %8.1f ms  max %8.1f ms  (%zu)\n",
                qPrintable(what),
                figures.median,
                figures.min,
                figures.max,
                milliseconds.size());
}

// What the start did, in order: one label and its milliseconds per step.
using Steps = std::vector<std::pair<QString, double>>;

QString roleOf(const QString &id)
{
    if (id.endsWith(QStringLiteral("-https"))) {
        return QStringLiteral("proxy");
    }
    if (id.endsWith(QStringLiteral("-database"))) {
        return QStringLiteral("database");
    }
    if (id.endsWith(QStringLiteral("-node"))) {
        return QStringLiteral("node");
    }
    return QStringLiteral("application");
}

// Times the engine's container operations of the runtime it serves.
class TimedEngine final : public TavolenContainerEngine
{
public:
    TimedEngine(std::shared_ptr<TavolenContainerEngine> engine, Steps *steps)
        : m_engine(std::move(engine))
        , m_steps(steps)
    {}

    QCoro::Task<void> pull(QString imageReference) override
    {
        co_await m_engine->pull(imageReference);
    }
    QCoro::Task<void> start(TavolenContainerSpecification specification) override
    {
        const QString label = QStringLiteral("engine start ") + roleOf(specification.id);
        QElapsedTimer timer;
        timer.start();
        co_await m_engine->start(specification);
        m_steps->emplace_back(label, millisecondsOf(timer));
    }
    QCoro::Task<void> stop(QString id) override
    {
        const QString label = QStringLiteral("engine stop ") + roleOf(id);
        QElapsedTimer timer;
        timer.start();
        co_await m_engine->stop(id);
        m_steps->emplace_back(label, millisecondsOf(timer));
    }
    QCoro::Task<bool> isRunning(QString id) override { co_return co_await m_engine->isRunning(id); }
    QCoro::Task<QStringList> runningContainers() override
    {
        co_return co_await m_engine->runningContainers();
    }
    QCoro::Task<std::optional<QString>> hostAddress(QString id) override
    {
        co_return co_await m_engine->hostAddress(id);
    }
    QCoro::Task<QString> logs(QString id) override { co_return co_await m_engine->logs(id); }
    QCoro::Task<tavolen::core::ProjectRuntimeResourceUsage> resourceUsage(QStringList ids) override
    {
        co_return co_await m_engine->resourceUsage(ids);
    }
    QCoro::Task<void> prepareReusableTemplate(QString id) override
    {
        co_await m_engine->prepareReusableTemplate(id);
    }
    QCoro::Task<bool> hasReusableTemplate(TavolenContainerSpecification specification) override
    {
        co_return co_await m_engine->hasReusableTemplate(specification);
    }
    QCoro::Task<void> migrateReusableTemplate(TavolenContainerSpecification specification) override
    {
        co_await m_engine->migrateReusableTemplate(specification);
    }
    QCoro::Task<void> deleteContainer(QString id) override
    {
        co_await m_engine->deleteContainer(id);
    }
    QCoro::Task<std::optional<tavolen::runtime::ContainerExit>> exitOf(QString id) override
    {
        co_return co_await m_engine->exitOf(id);
    }

private:
    std::shared_ptr<TavolenContainerEngine> m_engine;
    Steps *m_steps;
};

// Times each wait for the application's HTTP answer.
class TimedReadiness final : public RuntimeHTTPReadinessChecking
{
public:
    TimedReadiness(std::shared_ptr<const RuntimeHTTPReadinessChecking> checker, Steps *steps)
        : m_checker(std::move(checker))
        , m_steps(steps)
    {}

    QCoro::Task<void> waitUntilReady(QString host,
                                     std::optional<QString> responseContains,
                                     std::stop_token cancellation) const override
    {
        QElapsedTimer timer;
        timer.start();
        co_await m_checker->waitUntilReady(host, responseContains, cancellation);
        m_steps->emplace_back(QStringLiteral("application readiness wait"), millisecondsOf(timer));
    }

private:
    std::shared_ptr<const RuntimeHTTPReadinessChecking> m_checker;
    Steps *m_steps;
};

struct Round
{
    double total = 0;  // start called -> first HTTPS answer
    double start = 0;  // TavolenDevelopmentRuntime::start
    double answer = 0; // start returned -> first HTTPS answer
    Steps steps;
};

class Bench
{
public:
    explicit Bench(const RuntimeTestbed &testbed)
        : m_testbed(testbed)
        , m_project(testbed.project())
    {
        TavolenDevelopmentRuntime::Collaborators parts
            = tavolen::composition::defaultDevelopmentRuntimeCollaborators(
                testbed.paths(), testbed.userId(), testbed.trustedFileSystem());
        parts.engine = std::make_shared<TimedEngine>(parts.engine, &m_steps);
        parts.readinessChecker = std::make_shared<TimedReadiness>(parts.readinessChecker, &m_steps);
        m_runtime.emplace(std::move(parts));
    }

    ~Bench()
    {
        try {
            runSync(m_runtime->stop(m_project), 60s);
            runSync(m_runtime->removeResources(m_project), 60s);
        } catch (const std::exception &error) {
            std::fprintf(stderr, "Removing the project failed: %s\n", error.what());
        }
    }

    Bench(const Bench &) = delete;
    Bench &operator=(const Bench &) = delete;

    void pull()
    {
        QElapsedTimer timer;
        timer.start();
        runSync(m_runtime->pull(m_project), 120s);
        std::printf("Pull of the three images from the registry: %.1f ms\n", millisecondsOf(timer));
    }

    Round startOnce()
    {
        m_steps.clear();
        Round round;
        QElapsedTimer total;
        total.start();
        runSync(m_runtime->start(m_project, {}), 240s);
        round.start = millisecondsOf(total);
        QElapsedTimer answer;
        answer.start();
        const std::optional<QString> host = runSync(m_runtime->host(m_project));
        if (!host) {
            throw std::runtime_error("the proxy has no address");
        }
        QString failure;
        while (answer.elapsed() < std::chrono::milliseconds(answerDeadline).count()) {
            if (!m_testbed.httpsGet(*host, "/", &failure).isEmpty()) {
                round.answer = millisecondsOf(answer);
                round.total = millisecondsOf(total);
                round.steps = m_steps;
                return round;
            }
            QThread::usleep(500);
        }
        throw std::runtime_error("no HTTPS answer: " + failure.toStdString());
    }

    void stop() { runSync(m_runtime->stop(m_project), 60s); }
    void remove() { runSync(m_runtime->removeResources(m_project), 60s); }

    // The templates of every environment go, as on a runtime that never prepared one.
    void forgetTemplates() const
    {
        for (const QString &folder :
             {m_testbed.paths().environmentsDirectory(), m_testbed.paths().templatesDirectory()}) {
            QDir(folder).removeRecursively();
            QDir().mkpath(folder);
        }
    }

    // The database's image as an earlier version left it: the user's, which the next start reads
    // out through programs run as the user and makes anew.
    void giveDatabaseImageToUser() const
    {
        const QByteArray image
            = QFile::encodeName(m_testbed.paths().imagesDirectory() + QStringLiteral("/containers/")
                                + TavolenDevelopmentRuntime::databaseContainerID(m_project)
                                + QStringLiteral("/rootfs.ext4"));
        if (::chown(image.constData(), m_testbed.userId(), m_testbed.userId()) != 0
            || ::chmod(image.constData(), 0644) != 0) {
            throw std::runtime_error("the database's image cannot be given to the user");
        }
    }

private:
    const RuntimeTestbed &m_testbed;
    Project m_project;
    Steps m_steps;
    std::optional<TavolenDevelopmentRuntime> m_runtime;
};

void printRounds(const char *label, const std::vector<Round> &rounds)
{
    std::printf("\n%s\n", label);
    std::vector<double> totals;
    std::vector<double> starts;
    std::vector<double> answers;
    // Steps by label in the order of their first appearance; a label that occurs more than once
    // in a start is numbered.
    std::vector<QString> order;
    std::map<QString, std::vector<double>> steps;
    for (const Round &round : rounds) {
        totals.push_back(round.total);
        starts.push_back(round.start);
        answers.push_back(round.answer);
        std::map<QString, int> seen;
        for (const auto &[name, milliseconds] : round.steps) {
            const int occurrence = ++seen[name];
            const QString key
                = occurrence == 1 ? name : name + QStringLiteral(" #%1").arg(occurrence);
            if (!steps.contains(key)) {
                order.push_back(key);
            }
            steps[key].push_back(milliseconds);
        }
    }
    printFigures(QStringLiteral("  start called -> first HTTPS answer"), totals);
    printFigures(QStringLiteral("    TavolenDevelopmentRuntime::start"), starts);
    printFigures(QStringLiteral("    start returned -> first HTTPS answer"), answers);
    std::printf("  inside the start, in order:\n");
    for (const QString &key : order) {
        printFigures(QStringLiteral("    ") + key, steps[key]);
    }
}

int runBenchmark()
{
    const RuntimeTestbed testbed;
    Bench bench(testbed);
    bench.pull();

    std::vector<Round> cold;
    for (int round = 0; round < coldRounds; ++round) {
        bench.forgetTemplates();
        cold.push_back(bench.startOnce());
        bench.stop();
        bench.remove();
    }
    std::vector<Round> warm;
    for (int round = 0; round < warmRounds; ++round) {
        warm.push_back(bench.startOnce());
        bench.stop();
        bench.remove();
    }
    std::vector<Round> restart;
    bench.startOnce();
    for (int round = 0; round < warmRounds; ++round) {
        bench.stop();
        restart.push_back(bench.startOnce());
    }
    std::vector<Round> earlier;
    for (int round = 0; round < warmRounds; ++round) {
        bench.stop();
        bench.giveDatabaseImageToUser();
        earlier.push_back(bench.startOnce());
    }
    printRounds("Cold: images in the local store, no templates", cold);
    printRounds("Warm: templates present, containers removed", warm);
    printRounds("Restart: the stopped containers kept", restart);
    printRounds("Restart over an earlier version's database image (the user's): read out by "
                "programs run as the user, and made anew",
                earlier);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    // As root, mounts stay in a namespace of this program's own, which no namespace copied
    // elsewhere meanwhile can hold.
    try {
        tavolen::core::enterOwnMountNamespace();
    } catch (const tavolen::core::OwnMountNamespaceError &error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    const QCoreApplication application(argc, argv);
    if (const std::optional<QString> reason = RuntimeTestbed::unavailableReason()) {
        std::fprintf(stderr, "The runtime start benchmark cannot run: %s.\n", qPrintable(*reason));
        return 1;
    }
    try {
        return runBenchmark();
    } catch (const std::exception &error) {
        std::fprintf(stderr, "Benchmark failed: %s\n", error.what());
        return 1;
    }
}
