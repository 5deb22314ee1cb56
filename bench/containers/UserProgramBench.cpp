// Prints what a program run as another user costs this process through the command runner:
// the time a start of one that does nothing takes; and in time and in peak memory, a gibibyte of
// standard output copied into a file, a gibibyte of standard error of which only the end is kept,
// and output without end stopped at a bound of 64 MiB. Run as root, the program runs as nobody;
// otherwise as this process's user.

#include "core/CommandRunner.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <qcoro/qcorotask.h>

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using tavolen::core::CommandOptions;
using tavolen::core::CommandResult;
using tavolen::core::CommandRunner;

long peakKibibytes()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

void measure(const char *name, const char *script, quint64 outputLimit, const QString &file)
{
    const int output = ::open(
        QFile::encodeName(file).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    CommandOptions options;
    options.asUser = CommandOptions::AsUser{};
    options.asUser->userId = ::geteuid() == 0 ? 65534 : ::geteuid();
    options.asUser->groupId = ::geteuid() == 0 ? 65534 : ::getegid();
    options.asUser->outputLimit = outputLimit;
    options.outputDescriptor = output;
    const long before = peakKibibytes();
    QElapsedTimer timer;
    timer.start();
    CommandRunner runner;
    const CommandResult result = QCoro::waitFor(runner.run(
        QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QString::fromUtf8(script)}, options));
    const qint64 elapsed = timer.elapsed();
    struct stat written
    {};
    ::fstat(output, &written);
    ::close(output);
    std::printf("%-28s %7lld ms  file %10lld bytes  kept error output %5lld characters  peak "
                "memory %6ld KiB (+%ld)  %s\n",
                name,
                static_cast<long long>(elapsed),
                static_cast<long long>(written.st_size),
                static_cast<long long>(result.errorOutput.size()),
                peakKibibytes(),
                peakKibibytes() - before,
                qPrintable(result.errorMessage.value_or(QStringLiteral("ran its course"))));
}

// The median time from a run's call to its end for a program that does nothing: what starting
// a program as the user costs.
void measureStart(int runs)
{
    CommandOptions options;
    options.asUser = CommandOptions::AsUser{};
    options.asUser->userId = ::geteuid() == 0 ? 65534 : ::geteuid();
    options.asUser->groupId = ::geteuid() == 0 ? 65534 : ::getegid();
    CommandRunner runner;
    std::vector<double> times;
    for (int run = 0; run < runs; ++run) {
        QElapsedTimer timer;
        timer.start();
        const CommandResult result
            = QCoro::waitFor(runner.run(QStringLiteral("/bin/true"), {}, options));
        times.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
        if (!result.succeeded()) {
            std::printf("a start failed: %s\n", qPrintable(result.failureDescription()));
            return;
        }
    }
    std::sort(times.begin(), times.end());
    std::printf("%-28s median %6.2f ms  min %6.2f ms  max %6.2f ms  (%d runs)\n",
                "start of /bin/true",
                times.at(times.size() / 2),
                times.front(),
                times.back(),
                runs);
}

} // namespace

int main(int argc, char **argv)
{
    const QCoreApplication application(argc, argv);
    const QTemporaryDir folder(QFile::exists(QStringLiteral("/dev/shm"))
                                   ? QStringLiteral("/dev/shm/tavolen-bench-XXXXXX")
                                   : QString());
    ::chmod(QFile::encodeName(folder.path()).constData(), 0700);
    const QString file = folder.filePath(QStringLiteral("output"));
    constexpr quint64 gibibyte = quint64{1} << 30;
    std::printf("peak memory at start: %ld KiB\n", peakKibibytes());
    measureStart(100);
    measure("1 GiB of standard output", "head -c 1073741824 /dev/zero", gibibyte, file);
    measure(
        "1 GiB of standard error", "head -c 1073741824 /dev/zero | tr '\\0' x >&2", gibibyte, file);
    measure("output without end, 64 MiB", "exec cat /dev/zero", quint64{64} << 20, file);
    return 0;
}
