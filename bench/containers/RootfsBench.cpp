// Prints how long the steps of making a container's root file system take: unpacking a layer
// set, making a 512 MiB rootfs.ext4 from it, loop-mounting and unmounting it (ours, and mount(8)
// for comparison) and cloning the file. Mounting needs root; without it those figures are
// skipped.

#include "containers/FileClone.h"
#include "containers/LayerUnpacker.h"
#include "containers/LoopMount.h"
#include "containers/RootFilesystem.h"
#include "core/CommandRunner.h"
#include "core/OwnMountNamespace.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <archive.h>
#include <archive_entry.h>
#include <qcoro/qcorotask.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <unistd.h>

namespace {

using namespace tavolen::containers;

// 2^20 bytes. It serves both as a size (the 512 MiB image) and as the divisor that turns byte
// counts into MiB figures.
constexpr qint64 mebibyte = qint64(1) << 20;

// Where a task driven to its end left its outcome.
struct Outcome
{
    // Set by drive when the task throws; await rethrows it on the caller's stack.
    std::exception_ptr failure;
    // Lets await skip the event loop when the task finished before its first suspension. In that
    // case quit() was called before exec(), and an exec() started afterwards would not return.
    bool done = false;
    QEventLoop loop;
};

// Catches everything so that an exception lands in outcome rather than being lost in the driver
// task. It then marks the task done and stops the loop.
QCoro::Task<void> drive(QCoro::Task<void> task, Outcome *outcome)
{
    try {
        co_await std::move(task);
    } catch (...) {
        outcome->failure = std::current_exception();
    }
    outcome->done = true;
    outcome->loop.quit();
}

// Runs a task to its end on the event loop; rethrows what it threw.
void await(QCoro::Task<void> task)
{
    // Lives in this frame, and the driver holds a pointer to it, so the loop must run until done
    // is set before this function returns.
    Outcome outcome;
    // Starting the driver runs the task eagerly up to its first suspension, so done may already be
    // true here.
    auto driver = drive(std::move(task), &outcome);
    if (!outcome.done) {
        outcome.loop.exec();
    }
    if (outcome.failure) {
        std::rethrow_exception(outcome.failure);
    }
}

// A layer of `files` files of about `averageSize` bytes in 50 folders, then `whiteouts`.
void writeLayer(const QString &path,
                int filter,
                int files,
                int averageSize,
                const QList<QByteArray> &whiteouts,
                int seed)
{
    // The deleter frees the writer on every exit from this function.
    const std::unique_ptr<archive, decltype(&archive_write_free)> writer(archive_write_new(),
                                                                         archive_write_free);
    archive_write_set_format_pax_restricted(writer.get());
    // Any other filter value, ARCHIVE_FILTER_NONE included, writes an uncompressed tar.
    if (filter == ARCHIVE_FILTER_GZIP) {
        archive_write_add_filter_gzip(writer.get());
    } else if (filter == ARCHIVE_FILTER_ZSTD) {
        archive_write_add_filter_zstd(writer.get());
    }
    archive_write_open_filename(writer.get(), QFile::encodeName(path).constData());
    // Seeded, so each layer gets the same contents on every run and figures from separate runs
    // stay comparable.
    QRandomGenerator random(static_cast<quint32>(seed));
    // One entry object is reused for every member; add clears it first.
    const std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                              archive_entry_free);
    // Writes one member: folders get 0755, files 0644, and every member gets the same fixed mtime.
    // Data is written only when content is non-empty.
    const auto add = [&](const QByteArray &name, mode_t type, const QByteArray &content) {
        archive_entry_clear(entry.get());
        archive_entry_set_pathname(entry.get(), name.constData());
        archive_entry_set_filetype(entry.get(), type);
        archive_entry_set_perm(entry.get(), type == AE_IFDIR ? 0755 : 0644);
        archive_entry_set_size(entry.get(), content.size());
        archive_entry_set_mtime(entry.get(), 1'600'000'000, 0);
        archive_write_header(writer.get(), entry.get());
        if (!content.isEmpty()) {
            archive_write_data(
                writer.get(), content.constData(), static_cast<size_t>(content.size()));
        }
    };
    // The 50 folders, usr/lib/part0/ to part49/, come first, so every file's folder already
    // appears in the archive before the file.
    for (int folder = 0; folder < 50; ++folder) {
        add("usr/lib/part" + QByteArray::number(folder) + "/", AE_IFDIR, {});
    }
    for (int i = 0; i < files; ++i) {
        // Half text-like (compressible), half random.
        const int size = static_cast<int>(random.bounded(2 * averageSize));
        // Odd-numbered files keep this single repeated letter ('a' + i % 26) and compress well.
        // Even-numbered ones are overwritten with random bytes just below.
        QByteArray content(size, 'a' + static_cast<char>(i % 26));
        if (i % 2 == 0) {
            for (char &byte : content) {
                byte = static_cast<char>(random.bounded(256));
            }
        }
        // File i goes to folder i % 50. For example, file7 lands in part7, the path that the third
        // layer's whiteout names.
        add("usr/lib/part" + QByteArray::number(i % 50) + "/file" + QByteArray::number(i),
            AE_IFREG,
            content);
    }
    // Whiteouts are written last, as empty regular files. Following the OCI layer convention,
    // ".wh..wh..opq" makes a folder opaque and ".wh.name" removes one entry.
    for (const QByteArray &whiteout : whiteouts) {
        add(whiteout, AE_IFREG, {});
    }
    archive_write_close(writer.get());
}

double since(const QElapsedTimer &timer)
{
    return static_cast<double>(timer.nsecsElapsed()) / 1e6;
}

} // namespace

int main(int argc, char **argv)
{
    // As root, mounts stay in a namespace of this program's own, which no namespace copied
    // elsewhere meanwhile can hold.
    try {
        // A failure here ends the program with status 1 before any file is made.
        tavolen::core::enterOwnMountNamespace();
    } catch (const tavolen::core::OwnMountNamespaceError &error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    QCoreApplication application(argc, argv);
    // Removed with all its contents when main returns, on the early returns below too.
    QTemporaryDir folder;
    if (!folder.isValid()) {
        std::fprintf(stderr, "no temporary folder\n");
        return 1;
    }
    try {
        const QStringList layers{folder.filePath(QStringLiteral("base.tar.gz")),
                                 folder.filePath(QStringLiteral("update.tar.zst")),
                                 folder.filePath(QStringLiteral("app.tar"))};
        // Seeds 1, 2 and 3 give the three layers different contents. Together the layers hold 4000
        // + 1000 + 200 = 5200 files, the count printed after unpacking.
        writeLayer(layers[0], ARCHIVE_FILTER_GZIP, 4000, 16 * 1024, {}, 1);
        // Marks usr/lib/part3 opaque, which hides the files the base layer put there.
        writeLayer(
            layers[1], ARCHIVE_FILTER_ZSTD, 1000, 16 * 1024, {"usr/lib/part3/.wh..wh..opq"}, 2);
        // Names usr/lib/part7/file7, which the base layer contains (file 7 goes to folder 7 % 50 =
        // 7).
        writeLayer(layers[2], ARCHIVE_FILTER_NONE, 200, 64 * 1024, {"usr/lib/part7/.wh.file7"}, 3);
        // Sums the on-disk, mostly compressed sizes, for the MiB figure printed with the unpack
        // time.
        qint64 layerBytes = 0;
        for (const QString &layer : layers) {
            layerBytes += QFileInfo(layer).size();
        }

        const QString tree = folder.filePath(QStringLiteral("tree"));
        QDir().mkpath(tree);
        QElapsedTimer timer;
        timer.start();
        // A blocking call, so the timer covers extracting all three layers in order into tree.
        LayerUnpacker::unpackBlocking(layers, tree);
        std::printf("unpack 3 layers (%.1f MiB, 5200 files):   %8.1f ms\n",
                    static_cast<double>(layerBytes) / mebibyte,
                    since(timer));

        const QString rootfs = folder.filePath(QStringLiteral("rootfs.ext4"));
        timer.restart();
        // make is a coroutine; await runs it to its end on the event loop and rethrows anything it
        // threw.
        await(RootFilesystem(std::make_shared<tavolen::core::CommandRunner>())
                  .make(tree, rootfs, 512 * mebibyte));
        std::printf("mke2fs -d, 512 MiB rootfs.ext4:           %8.1f ms  (%.1f MiB allocated)\n",
                    since(timer),
                    static_cast<double>(RootFilesystem::allocatedSize(rootfs)) / mebibyte);

        const QString copy = folder.filePath(QStringLiteral("template.ext4"));
        timer.restart();
        // The result tells whether a reflink or a sparse copy was made; both are timed the same
        // way.
        const CloneMethod method = FileClone::cloneBlocking(rootfs, copy);
        std::printf("clone rootfs.ext4 (%s):               %8.1f ms  (%.1f MiB allocated)\n",
                    method == CloneMethod::Reflink ? "reflink    " : "sparse copy",
                    since(timer),
                    static_cast<double>(RootFilesystem::allocatedSize(copy)) / mebibyte);

        // Everything above runs without root. This return skips both mount loops.
        if (::geteuid() != 0) {
            std::printf("loop mounts: skipped (needs root)\n");
            return 0;
        }
        const QString mountPoint = folder.filePath(QStringLiteral("mnt"));
        QDir().mkpath(mountPoint);
        const LoopMount mounts;
        // Three rounds, each timing the mount and then the unmount separately on the same mount
        // point.
        for (int round = 0; round < 3; ++round) {
            timer.restart();
            await(mounts.mount(rootfs,
                               mountPoint,
                               LoopMount::Access::ReadWrite,
                               tavolen::core::TrustedFileSystem::ofOwnFolder(folder.path())));
            const double mounted = since(timer);
            timer.restart();
            await(mounts.unmount(mountPoint));
            std::printf("loop ioctls + mount(2): mount %6.1f ms, unmount and release %6.1f ms\n",
                        mounted,
                        since(timer));
        }
        // The same image is mounted through mount(8) -o loop for comparison, three rounds like
        // ours.
        for (int round = 0; round < 3; ++round) {
            timer.restart();
            QProcess::execute(QStringLiteral("mount"),
                              {QStringLiteral("-o"), QStringLiteral("loop"), rootfs, mountPoint});
            const double mounted = since(timer);
            timer.restart();
            QProcess::execute(QStringLiteral("umount"), {mountPoint});
            std::printf("mount(8) -o loop:       mount %6.1f ms, umount(8)             %6.1f ms\n",
                        mounted,
                        since(timer));
        }
    } catch (const std::exception &error) {
        // A std::exception from any step ends the run with status 1. Figures already printed stay
        // on the output.
        std::fprintf(stderr, "failed: %s\n", error.what());
        return 1;
    }
    return 0;
}
