// Prints what hostile layers cost the layer unpacker: refusing one entry nested tens of thousands
// of folders deep (time and the process's peak memory), and removing a folder tree 20,000 levels
// deep that a later layer replaces (in memory when /dev/shm is there: a disk with online discard
// takes a minute for the folders alone).

#include "containers/LayerUnpacker.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <archive.h>
#include <archive_entry.h>

#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using tavolen::containers::LayerUnpacker;

// A gzip-compressed layer of one file at `path`.
void writeLayer(const QString &file, const QByteArray &path)
{
    const std::unique_ptr<archive, decltype(&archive_write_free)> writer(archive_write_new(),
                                                                         archive_write_free);
    archive_write_set_format_pax_restricted(writer.get());
    archive_write_add_filter_gzip(writer.get());
    archive_write_open_filename(writer.get(), QFile::encodeName(file).constData());
    const std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                              archive_entry_free);
    archive_entry_set_pathname(entry.get(), path.constData());
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    archive_entry_set_perm(entry.get(), 0644);
    archive_entry_set_size(entry.get(), 1);
    archive_write_header(writer.get(), entry.get());
    archive_write_data(writer.get(), "x", 1);
    archive_write_close(writer.get());
}

long peakKibibytes()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Unpacks and reports; a refusal is an expected outcome.
void unpack(const char *what, const QString &layer, const QString &target)
{
    QElapsedTimer timer;
    timer.start();
    QString outcome = QStringLiteral("applied");
    try {
        LayerUnpacker::unpackBlocking({layer}, target);
    } catch (const tavolen::core::Error &) {
        outcome = QStringLiteral("refused");
    }
    std::printf("%-44s %8.1f ms  %s, peak memory %ld KiB\n",
                what,
                double(timer.nsecsElapsed()) / 1e6,
                qPrintable(outcome),
                peakKibibytes());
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
        writeLayer(layer, QByteArray("a/").repeated(depth) + "f");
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
    writeLayer(replacing, "deep");
    unpack(inMemory ? "a 20,000-level tree replaced (in memory)" : "a 20,000-level tree replaced",
           replacing,
           treeTarget);
    return 0;
}
