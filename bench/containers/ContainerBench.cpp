// Prints how long the container manager takes from "create" to a container's first HTTP answer:
// cold (the image in the local store, a new root file system unpacked into rootfs.ext4) and warm
// (the container's existing rootfs.ext4, as after a stop), and what a pull of an image the store
// already holds costs, and what the room of a warm start costs: its image's blocks allocated with
// the user's rights before the mount, and what it did not write given back after the stop (both
// inside the warm figures, and on their own for the 64 MiB image and a 4 GiB one). Needs root.
// Everything runs in a network namespace of its own: the image is built from busybox-static, served
// by Debian's registry on loopback, and the containers sit on a bridge inside that namespace.

#include "containers/BridgeNetwork.h"
#include "containers/ContainerManager.h"
#include "containers/RuntimeResourceInstaller.h"
#include "core/CommandRunner.h"
#include "core/FileDescriptor.h"
#include "core/FreeSpace.h"
#include "core/ImageReference.h"
#include "core/OwnMountNamespace.h"

#include "support/LocalRegistry.h"
#include "support/NetworkNamespace.h"
#include "support/RunSync.h"
#include "support/TestImages.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <exception>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <optional>
#include <unistd.h>
#include <vector>

namespace {

using namespace tavolen::containers;
using namespace std::chrono_literals;
using tavolen::testing::runSync;

constexpr int rounds = 5;
constexpr int pullRounds = 10;
constexpr quint64 rootFileSystemSize = quint64{64} * 1024 * 1024;
constexpr qint64 answerDeadlineMs = 10000;

double millisecondsOf(const QElapsedTimer &timer)
{
    return static_cast<double>(timer.nsecsElapsed()) / 1e6;
}

void printFigures(const char *what, std::vector<double> milliseconds)
{
    std::sort(milliseconds.begin(), milliseconds.end());
    std::printf("%-44s median %8.1f ms  min %8.1f ms  max %8.1f ms  (%zu rounds)\n",
                what,
                milliseconds[milliseconds.size() / 2],
                milliseconds.front(),
                milliseconds.back(),
                milliseconds.size());
}

// Polls the container's port 80 until an HTTP answer arrives; false after the deadline.
bool waitForAnswer(const QHostAddress &address)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < answerDeadlineMs) {
        QTcpSocket socket;
        socket.connectToHost(address, 80);
        if (socket.waitForConnected(500)) {
            socket.write("GET /index.html HTTP/1.0\r\nHost: bench\r\n\r\n");
            if (socket.waitForReadyRead(2000) && socket.readAll().startsWith("HTTP/1.")) {
                return true;
            }
        }
        QThread::usleep(500);
    }
    return false;
}

// The times of one run from "create" to the first answer, in its steps.
struct RunTimes
{
    double make = 0;   // createContainer: the root file system (cold) and the configuration
    double create = 0; // mount, network, bundle, runc create
    double start = 0;  // runc start
    double answer = 0; // from start to the first HTTP answer
    double total = 0;
    double stop = 0; // SIGTERM, the wait, the forced stop and the release
};

RunTimes runOnce(const QString &id, const std::function<std::unique_ptr<LinuxContainer>()> &make)
{
    RunTimes times;
    QElapsedTimer total;
    total.start();
    QElapsedTimer step;
    step.start();
    std::unique_ptr<LinuxContainer> container = make();
    times.make = millisecondsOf(step);
    step.restart();
    runSync(container->create(), 60s);
    times.create = millisecondsOf(step);
    step.restart();
    runSync(container->start(), 60s);
    times.start = millisecondsOf(step);
    step.restart();
    if (!waitForAnswer(container->configuration().interfaces.first().ipv4Address)) {
        throw std::runtime_error("the container did not answer: " + id.toStdString());
    }
    times.answer = millisecondsOf(step);
    times.total = millisecondsOf(total);

    step.restart();
    runSync(container->signal(SIGTERM));
    try {
        runSync(container->wait(3s));
    } catch (const std::exception &) {
        // The forced stop settles it.
    }
    runSync(container->stop(), 60s);
    times.stop = millisecondsOf(step);
    return times;
}

// Allocates the room of the image `file` as a start does and gives back what it did not write
// as a stop does, `rounds` times; prints each step's figures.
void measureRoom(const char *label, const QString &file)
{
    const tavolen::core::FileDescriptor image(
        ::open(QFile::encodeName(file).constData(), O_RDWR | O_CLOEXEC));
    if (!image.valid()) {
        throw std::runtime_error("the image cannot be opened: " + file.toStdString());
    }
    std::vector<double> allocations;
    std::vector<double> givingBack;
    QElapsedTimer timer;
    for (int round = 0; round < rounds; ++round) {
        timer.start();
        tavolen::core::FreeSpace::allocate(image.get(), nullptr, file, QStringLiteral("bench"));
        allocations.push_back(millisecondsOf(timer));
        timer.restart();
        tavolen::core::FreeSpace::giveBack(image.get(), file);
        givingBack.push_back(millisecondsOf(timer));
    }
    std::printf("\n%s\n", label);
    printFigures("  room allocated (fallocate as the user)", allocations);
    printFigures("  room given back (FIEMAP, punch)", givingBack);
}

void printRuns(const char *label, const std::vector<RunTimes> &runs)
{
    const auto column = [&runs](double RunTimes::*member) {
        std::vector<double> values;
        values.reserve(runs.size());
        for (const RunTimes &run : runs) {
            values.push_back(run.*member);
        }
        return values;
    };
    std::printf("\n%s\n", label);
    printFigures("  create -> first HTTP answer", column(&RunTimes::total));
    printFigures("    createContainer", column(&RunTimes::make));
    printFigures("    create (mount, network, bundle, runc)", column(&RunTimes::create));
    printFigures("    start (runc start)", column(&RunTimes::start));
    printFigures("    start -> first answer", column(&RunTimes::answer));
    printFigures("  stop (SIGTERM, wait, forced stop, release)", column(&RunTimes::stop));
}

int runBenchmark()
{
    const tavolen::testing::NetworkNamespace networkNamespace;
    QTemporaryDir folder;
    if (!folder.isValid()) {
        std::fprintf(stderr, "No temporary folder.\n");
        return 1;
    }
    const QString runtime = folder.filePath(QStringLiteral("Runtime"));
    QDir().mkpath(runtime);
    runSync(RuntimeResourceInstaller(std::make_shared<tavolen::core::CommandRunner>(),
                                     runtime,
                                     RuntimeResourceInstaller::systemSources())
                .install(),
            120s);

    tavolen::testing::LocalRegistry registry;
    registry.start();
    registry.push(
        tavolen::testing::TestImages::web(folder.filePath(QStringLiteral("images"))).folder,
        QStringLiteral("bench/web:1"));
    const tavolen::core::ImageReference reference = tavolen::core::ImageReference::onRegistry(
        registry.host(), QStringLiteral("bench/web"), QStringLiteral("1"));

    ContainerManager::Options options;
    options.runtimeDirectory = runtime;
    options.stateDirectory = folder.filePath(QStringLiteral("state"));
    options.subordinateUserIdFile = folder.filePath(QStringLiteral("subuid"));
    options.subordinateGroupIdFile = folder.filePath(QStringLiteral("subgid"));
    const ImageStore images(runtime + QStringLiteral("/images"),
                            ContentStore(runtime + QStringLiteral("/content")));
    QElapsedTimer timer;
    timer.start();
    std::unique_ptr<ContainerManager> manager
        = runSync(ContainerManager::make(options, images), 60s);
    std::printf("Container manager made in %.1f ms (init file system mount, bridge set up).\n",
                millisecondsOf(timer));

    QStringList ids;
    int status = 0;
    try {
        timer.restart();
        runSync(manager->imageStore().pull(reference), 120s);
        std::printf("First pull of the image (%s): %.1f ms\n\n",
                    qPrintable(reference.toString()),
                    millisecondsOf(timer));
        std::vector<double> pulls;
        std::vector<double> lookups;
        for (int round = 0; round < pullRounds; ++round) {
            timer.restart();
            runSync(manager->imageStore().pull(reference), 60s);
            pulls.push_back(millisecondsOf(timer));
            timer.restart();
            runSync(manager->imageStore().lookup(reference, false), 60s);
            lookups.push_back(millisecondsOf(timer));
        }
        printFigures("Pull of an image the store holds", pulls);
        printFigures("Local lookup of that image (pull off)", lookups);

        std::vector<RunTimes> cold;
        std::vector<RunTimes> warm;
        const QString text = reference.toString();
        for (int round = 0; round < rounds; ++round) {
            const QString id = QStringLiteral("bench-%1-%2").arg(::getpid()).arg(round);
            ids.append(id);
            cold.push_back(runOnce(id, [&] {
                return runSync(manager->createContainer(id, text, rootFileSystemSize, true, {}),
                               120s);
            }));
            const Image image = manager->imageStore().get(reference);
            const QString file = manager->containerDirectory(id) + QStringLiteral("/rootfs.ext4");
            warm.push_back(runOnce(id, [&] {
                return runSync(manager->createContainer(id, image, file, true, {}), 60s);
            }));
        }
        printRuns("Cold: image in the local store, new 64 MiB rootfs.ext4", cold);
        printRuns("Warm: the container's existing rootfs.ext4", warm);
        measureRoom("The room of the warm start's 64 MiB rootfs.ext4",
                    manager->containerDirectory(ids.first()) + QStringLiteral("/rootfs.ext4"));
        const QString large = QStringLiteral("bench-%1-large").arg(::getpid());
        ids.append(large);
        (void)runSync(manager->createContainer(large, text, quint64{4} << 30, true, {}), 300s);
        measureRoom("The room of a 4 GiB rootfs.ext4",
                    manager->containerDirectory(large) + QStringLiteral("/rootfs.ext4"));
    } catch (const std::exception &error) {
        std::fprintf(stderr, "Benchmark failed: %s\n", error.what());
        status = 1;
    }

    for (const QString &id : std::as_const(ids)) {
        try {
            runSync(manager->deleteContainer(id), 60s);
        } catch (const std::exception &error) {
            std::fprintf(stderr, "Deleting %s failed: %s\n", qPrintable(id), error.what());
            status = 1;
        }
    }
    try {
        runSync(manager->network().tearDown());
    } catch (const std::exception &error) {
        std::fprintf(stderr, "Tearing the bridge down failed: %s\n", error.what());
        status = 1;
    }
    return status;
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
    QCoreApplication application(argc, argv);
    if (::geteuid() != 0) {
        std::fprintf(stderr,
                     "The container benchmark runs containers and needs root; run it as root.\n");
        return 1;
    }
    try {
        return runBenchmark();
    } catch (const std::exception &error) {
        std::fprintf(stderr, "Benchmark failed: %s\n", error.what());
        return 1;
    }
}
