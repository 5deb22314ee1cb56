// Prints how long the bridge network takes to set up, to attach and detach one container, and to
// check its network again as every start does.
// Needs root. Runs in a network namespace of its own, so the machine's network is untouched.

#include "containers/BridgeNetwork.h"
#include "containers/HostNetworkWatch.h"
#include "containers/NetworkCommand.h"
#include "core/CommandRunner.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <qcoro/qcorotask.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sched.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace tavolen::containers;

// Every timed loop below (attach and detach, and both rechecks) runs this many rounds, so
// printFigures gets 25 samples for each figure.
constexpr int rounds = 25;

// Takes the vector by value, so sorting leaves the caller's copy alone. The median is the element
// at size/2 after sorting: with 25 rounds that is index 12, the 13th smallest. Callers must pass
// at least one value, because front(), back() and the median index all read into the vector.
void printFigures(const char *what, std::vector<double> milliseconds)
{
    std::sort(milliseconds.begin(), milliseconds.end());
    double total = 0;
    for (const double value : milliseconds) {
        total += value;
    }
    std::printf("%-8s min %6.2f ms  median %6.2f ms  mean %6.2f ms  max %6.2f ms  (%zu rounds)\n",
                what,
                milliseconds.front(),
                milliseconds[milliseconds.size() / 2],
                total / static_cast<double>(milliseconds.size()),
                milliseconds.back(),
                milliseconds.size());
}

double elapsedMilliseconds(const QElapsedTimer &timer)
{
    // nsecsElapsed counts nanoseconds, and dividing by 1e6 keeps the sub-millisecond part. For
    // example, 1 250 000 ns prints as 1.25 ms.
    return static_cast<double>(timer.nsecsElapsed()) / 1e6;
}

// status and done point at main's locals. status becomes 0 only when every step finished without
// throwing. done is set on success and on failure alike, before the event loop is told to exit.
QCoro::Task<void> runBenchmark(int *status, bool *done)
{
    BridgeNetwork network(std::make_shared<tavolen::core::CommandRunner>());
    try {
        const QStringList loopbackUp{QStringLiteral("link"),
                                     QStringLiteral("set"),
                                     QStringLiteral("lo"),
                                     QStringLiteral("up")};
        // A freshly unshared network namespace starts with its loopback device down, so it is
        // brought up before anything is timed.
        co_await runNetworkCommand(
            std::make_shared<tavolen::core::CommandRunner>(), QStringLiteral("ip"), loopbackUp);

        QElapsedTimer timer;
        timer.start();
        // The first setUp creates everything. Its subnet supplies the container's address and the
        // subnet that the recheck tests against.
        const Ipv4Subnet subnet = co_await network.setUp();
        std::printf("setUp    %6.2f ms (bridge, forwarding, NAT rules)\n",
                    elapsedMilliseconds(timer));
        timer.restart();
        // The second call times setUp against a bridge that already exists.
        co_await network.setUp();
        std::printf("setUp    %6.2f ms (again, bridge present)\n", elapsedMilliseconds(timer));

        // The process id makes the container id unique to this run.
        const QString containerId = QStringLiteral("tavolen-bench-%1").arg(::getpid());
        const MacAddress mac = *MacAddress::parse(u"66:2d:76:e2:85:a9");
        std::vector<double> attaches;
        std::vector<double> detaches;
        for (int round = 0; round < rounds; ++round) {
            timer.restart();
            // Each round attaches and then detaches the same id at subnet address 2, so every
            // attach starts from a detached state.
            co_await network.attach(containerId, mac, subnet.address(2));
            attaches.push_back(elapsedMilliseconds(timer));
            timer.restart();
            co_await network.detach(containerId);
            detaches.push_back(elapsedMilliseconds(timer));
        }
        printFigures("attach", attaches);
        printFigures("detach", detaches);

        // What every start reads to check the network again, against the reading of `ip` that
        // setUp() makes.
        std::vector<double> kernelReads;
        std::vector<double> ipReads;
        const auto runner = std::make_shared<tavolen::core::CommandRunner>();
        // Each round first times the in-process check, which passes HostNetworkWatch::read() to
        // collision with the bridge name and subnet, and then times the `ip`-based
        // readHostNetwork. Both results are discarded; only the time matters.
        for (int round = 0; round < rounds; ++round) {
            timer.restart();
            (void)BridgeNetwork::collision(HostNetworkWatch::read(), network.bridgeName(), subnet);
            kernelReads.push_back(elapsedMilliseconds(timer));
            timer.restart();
            (void)co_await BridgeNetwork::readHostNetwork(runner);
            ipReads.push_back(elapsedMilliseconds(timer));
        }
        printFigures("recheck", kernelReads);
        printFigures("ip read", ipReads);
        // Reached only when nothing threw. The namespace belongs to this process alone either way.
        co_await network.tearDown();
        *status = 0;
    } catch (const std::exception &error) {
        // The failure is printed, and status keeps the 1 that main gave it.
        std::fprintf(stderr, "%s\n", error.what());
    }
    *done = true;
    // Ends the application.exec() that main runs. Its return value is not used, since main returns
    // status.
    QCoreApplication::exit(0);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    // Checked before unshare, which needs privileges to create a network namespace.
    if (::geteuid() != 0) {
        std::fprintf(stderr, "The network benchmark needs root.\n");
        return 1;
    }
    // Gives the process a fresh network namespace, so the bridge, forwarding and NAT rules never
    // reach the host's.
    if (::unshare(CLONE_NEWNET) != 0) {
        std::fprintf(stderr, "No network namespace of its own: %s\n", std::strerror(errno));
        return 1;
    }
    int status = 1;
    bool done = false;
    // Holding the task keeps the coroutine alive while the event loop drives it.
    const QCoro::Task<void> benchmark = runBenchmark(&status, &done);
    // It may end before its first wait, when nothing could be started.
    if (!done) {
        // Runs until runBenchmark calls QCoreApplication::exit.
        application.exec();
    }
    return status;
}
