// Prints what hostile layers cost the layer unpacker: refusing one entry nested tens of thousands
// of folders deep (time and the process's peak memory), removing a folder tree 20,000 levels
// deep that a later layer replaces (in memory when /dev/shm is there: a disk with online discard
// takes a minute for the folders alone), what an entry costs 1 and 256 folders deep, and how soon
// a layer of a gibibyte of zeros stops at a bound of 64 MiB.

#include "containers/LayerUnpacker.h"

#include <QByteArrayList>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using tavolen::containers::LayerUnpacker;

// A zstd-compressed layer of files at `paths`, each holding `size` bytes ("x", or zeros when
// `zeros`).
void writeLayer(const QString &file,
                const QByteArrayList &paths,
                la_int64_t size = 1,
                bool zeros = false)
{
    const std::unique_ptr<archive, decltype(&archive_write_free)> writer(archive_write_new(),
                                                                         archive_write_free);
    archive_write_set_format_pax_restricted(writer.get());
    archive_write_add_filter_zstd(writer.get());
    archive_write_open_filename(writer.get(), QFile::encodeName(file).constData());
    const QByteArray block(1 << 20, zeros ? '\0' : 'x');
    for (const QByteArray &path : paths) {
        const std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(
            archive_entry_new(), archive_entry_free);
        archive_entry_set_pathname(entry.get(), path.constData());
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_perm(entry.get(), 0644);
        archive_entry_set_size(entry.get(), size);
        archive_write_header(writer.get(), entry.get());
        for (la_int64_t written = 0; written < size;) {
            const auto piece
                = static_cast<size_t>(std::min<la_int64_t>(block.size(), size - written));
            archive_write_data(writer.get(), block.constData(), piece);
            written += static_cast<la_int64_t>(piece);
        }
    }
    archive_write_close(writer.get());
}

long peakKibibytes()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Unpacks and reports; a refusal is an expected outcome. The time taken, in nanoseconds.
qint64 unpack(const char *what,
              const QString &layer,
              const QString &target,
              const LayerUnpacker::Options &options = {})
{
    QElapsedTimer timer;
    timer.start();
    QString outcome = QStringLiteral("applied");
    try {
        LayerUnpacker::unpackBlocking({layer}, target, options);
    } catch (const tavolen::core::Error &) {
        outcome = QStringLiteral("refused");
    }
    const qint64 elapsed = timer.nsecsElapsed();
    std::printf("%-44s %8.1f ms  %s, peak memory %ld KiB\n",
                what,
                double(elapsed) / 1e6,
                qPrintable(outcome),
                peakKibibytes());
    return elapsed;
}

// The bytes the files below `folder` occupy.
quint64 allocatedBelow(const QString &folder)
{
    quint64 bytes = 0;
    QDirIterator files(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        struct stat info
        {};
        if (::lstat(QFile::encodeName(files.next()).constData(), &info) == 0) {
            bytes += static_cast<quint64>(info.st_blocks) * 512U;
        }
    }
    return bytes;
}

// A chain of `levels` folders at `name` in `folder`, made by descriptor.
void makeChain(const QString &folder, const char *name, int levels)
{
    int parent = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const char *child = name;
    for (int level = 0; level < levels && parent >= 0; ++level) {
        ::mkdirat(parent, child, 0755);
        const int next = ::openat(parent, child, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(parent);
        parent = next;
        child = "d";
    }
    ::close(parent);
}

} // namespace

int main()
{
    std::printf("peak memory at start: %ld KiB\n", peakKibibytes());
    const QTemporaryDir folder;
    const QString target = folder.filePath(QStringLiteral("target"));
    QDir().mkpath(target);
    for (const int depth : {1'000, 20'000, 60'000}) {
        const QString layer = folder.filePath(QStringLiteral("deep-%1.tar.gz").arg(depth));
        writeLayer(layer, {QByteArray("a/").repeated(depth) + "f"});
        const QByteArray what = "one entry " + QByteArray::number(depth) + " folders deep";
        unpack(what.constData(), layer, target);
    }

    const bool inMemory = QFileInfo(QStringLiteral("/dev/shm")).isWritable();
    const QTemporaryDir treeFolder(inMemory ? QStringLiteral("/dev/shm/tavolen-bench-XXXXXX")
                                            : QDir::tempPath()
                                                  + QStringLiteral("/tavolen-bench-XXXXXX"));
    const QString treeTarget = treeFolder.filePath(QStringLiteral("target"));
    QDir().mkpath(treeTarget);
    makeChain(treeTarget, "deep", 20'000);
    const QString replacing = treeFolder.filePath(QStringLiteral("replacing.tar.gz"));
    writeLayer(replacing, {"deep"});
    unpack(inMemory ? "a 20,000-level tree replaced (in memory)" : "a 20,000-level tree replaced",
           replacing,
           treeTarget);

    // 20,000 empty files in one folder, 1 and 256 folders deep: an entry should cost about the
    // same at any depth.
    constexpr int entries = 20'000;
    for (const int depth : {1, 256}) {
        const QByteArray folderPath = QByteArray("d/").repeated(depth - 1);
        QByteArrayList paths;
        for (int index = 0; index < entries; ++index) {
            paths.append(folderPath + "f" + QByteArray::number(index));
        }
        const QString layer = treeFolder.filePath(QStringLiteral("wide-%1.tar.zst").arg(depth));
        writeLayer(layer, paths, 0);
        const QString wideTarget = treeFolder.filePath(QStringLiteral("wide-%1").arg(depth));
        QDir().mkpath(wideTarget);
        const QByteArray what = QByteArray::number(entries) + " entries "
                                + QByteArray::number(depth) + " folders deep";
        const qint64 elapsed = unpack(what.constData(), layer, wideTarget);
        std::printf("%-44s %8.1f us an entry\n", "", double(elapsed) / 1e3 / entries);
    }

    // A gibibyte of zeros, a few dozen kibibytes compressed, against a bound of 64 MiB.
    const QString zeros = treeFolder.filePath(QStringLiteral("zeros.tar.zst"));
    writeLayer(zeros, {"zeros"}, la_int64_t{1} << 30, true);
    std::printf("layer of 1 GiB of zeros: %lld bytes\n",
                static_cast<long long>(QFileInfo(zeros).size()));
    const QString boundTarget = treeFolder.filePath(QStringLiteral("bounded"));
    QDir().mkpath(boundTarget);
    LayerUnpacker::Options bounded;
    bounded.byteLimit = quint64{64} << 20;
    bounded.imageName = QStringLiteral("zeros");
    unpack("1 GiB of zeros against a bound of 64 MiB", zeros, boundTarget, bounded);
    std::printf("%-44s %8.1f MiB written\n", "", double(allocatedBelow(boundTarget)) / (1 << 20));
    return 0;
}
