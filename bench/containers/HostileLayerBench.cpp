// Prints what hostile layers cost the layer unpacker, in time and in the process's peak memory:
// refusing one entry nested tens of thousands of folders deep, removing a folder tree 20,000
// levels deep that a later layer replaces, entries 1 and 256 folders deep, a gibibyte of zeros
// against a bound of 64 MiB, and the shapes that once cost far more than their size: two
// unrelated 256-deep paths in turns, whiteouts in turns in two 256-deep folders, many opaque
// markers after many files, many device nodes with long names, many empty files, folders made
// implicitly for deep paths, large extended attributes, and whiteouts carrying gibibytes of
// zeros that are never written but must be decompressed, and sparse maps of millions of regions
// in a few kilobytes of zstd, which libarchive reads while it reads the header. Everything is
// written in memory
// (/dev/shm) when it is there: a disk with online discard takes a minute for the folders alone.

#include "containers/LayerUnpacker.h"

#include "support/TarBlocks.h"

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
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <stop_token>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using tavolen::containers::LayerUnpacker;
using tavolen::testing::tarHeader;
using tavolen::testing::tarPadded;

// One entry of a generated layer.
struct Entry
{
    QByteArray path;
    mode_t type = AE_IFREG;
    la_int64_t size = 0; // regular files: this many bytes
    bool zeros = false;  // of zeros rather than "x"
    std::vector<std::pair<QByteArray, QByteArray>> attributes;
};

Entry entryAt(QByteArray path, mode_t type = AE_IFREG)
{
    Entry entry;
    entry.path = std::move(path);
    entry.type = type;
    return entry;
}

// A zstd-compressed layer of `count` entries, made one at a time so that large layers need
// little memory here.
void writeLayer(const QString &file, qint64 count, const std::function<Entry(qint64)> &entryAt)
{
    const std::unique_ptr<archive, decltype(&archive_write_free)> writer(archive_write_new(),
                                                                         archive_write_free);
    archive_write_set_format_pax_restricted(writer.get());
    archive_write_add_filter_zstd(writer.get());
    archive_write_open_filename(writer.get(), QFile::encodeName(file).constData());
    const QByteArray ones(1 << 20, 'x');
    const QByteArray zeros(1 << 20, '\0');
    for (qint64 index = 0; index < count; ++index) {
        const Entry item = entryAt(index);
        const std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(
            archive_entry_new(), archive_entry_free);
        archive_entry_set_pathname(entry.get(), item.path.constData());
        archive_entry_set_filetype(entry.get(), item.type);
        archive_entry_set_perm(entry.get(), item.type == AE_IFDIR ? 0755 : 0644);
        if (item.type == AE_IFCHR) {
            archive_entry_set_rdev(entry.get(), makedev(1, 3));
        }
        archive_entry_set_size(entry.get(), item.type == AE_IFREG ? item.size : 0);
        for (const auto &[name, value] : item.attributes) {
            archive_entry_xattr_add_entry(
                entry.get(), name.constData(), value.constData(), size_t(value.size()));
        }
        archive_write_header(writer.get(), entry.get());
        const QByteArray &block = item.zeros ? zeros : ones;
        for (la_int64_t written = 0; item.type == AE_IFREG && written < item.size;) {
            const auto piece
                = static_cast<size_t>(std::min<la_int64_t>(block.size(), item.size - written));
            archive_write_data(writer.get(), block.constData(), piece);
            written += static_cast<la_int64_t>(piece);
        }
    }
    archive_write_close(writer.get());
}

// Files at `paths`, each holding `size` bytes ("x", or zeros when `zeros`).
void writeLayer(const QString &file,
                const QByteArrayList &paths,
                la_int64_t size = 1,
                bool zeros = false)
{
    writeLayer(file, paths.size(), [&](qint64 index) {
        Entry entry = entryAt(paths.at(index));
        entry.size = size;
        entry.zeros = zeros;
        return entry;
    });
}

// A figure of /proc/self/status, in KiB.
long statusKibibytes(const char *field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) {
        return -1;
    }
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(field)) {
            return line.mid(qsizetype(qstrlen(field))).trimmed().split(' ').value(0).toLong();
        }
    }
    return -1;
}

// Makes the peak memory the memory now, so that the next reading is the peak of what follows.
void resetPeakMemory()
{
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    if (clear.open(QIODevice::WriteOnly)) {
        clear.write("5");
    }
}

// The processor time this process has used, in nanoseconds.
qint64 processorTime()
{
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return qint64{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

// Unpacks and reports; a refusal is an expected outcome. The time taken, in nanoseconds.
qint64 unpack(const char *what,
              const QStringList &layers,
              const QString &target,
              const LayerUnpacker::Options &options = {},
              qint64 entries = 0)
{
    QDir().mkpath(target);
    resetPeakMemory();
    const long before = statusKibibytes("VmRSS:");
    QElapsedTimer timer;
    timer.start();
    const qint64 processorBefore = processorTime();
    QString outcome = QStringLiteral("applied");
    try {
        const LayerUnpacker::Result result = LayerUnpacker::unpackBlocking(layers, target, options);
        outcome += QStringLiteral(", %1 MiB counted").arg(double(result.countedBytes) / (1 << 20));
    } catch (const tavolen::core::Error &error) {
        // The end of the message says why; its start names the temporary files.
        const QString &why = error.description();
        outcome = QStringLiteral("refused: ")
                  + (why.size() > 90 ? QStringLiteral("…") + why.right(89) : why);
    }
    const qint64 elapsed = timer.nsecsElapsed();
    const qint64 processor = processorTime() - processorBefore;
    // The kernel counts resident memory in batches: a reading may fall a little short of the last.
    const long grown = std::max(0L, statusKibibytes("VmHWM:") - before);
    std::printf("%-46s %9.1f ms", what, double(elapsed) / 1e6);
    if (entries > 0) {
        std::printf(" %8.1f us an entry", double(elapsed) / 1e3 / double(entries));
    }
    std::printf("  processor %.1f ms  peak +%ld KiB\n%-46s %s\n",
                double(processor) / 1e6,
                grown,
                "",
                qPrintable(outcome));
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

QByteArray deepFolder(const QByteArray &name, int depth)
{
    return (name + '/').repeated(depth);
}

// The shapes of hostile layers.
class Shapes
{
public:
    explicit Shapes(const QString &folder)
        : m_folder(folder)
    {}

    QString layer(const QString &name) const
    {
        return m_folder + u'/' + name + QStringLiteral(".tar.zst");
    }
    QString target(const QString &name) const { return m_folder + u'/' + name; }

    void deepEntries() const
    {
        for (const int depth : {1'000, 20'000, 60'000}) {
            const QString file = layer(QStringLiteral("deep-%1").arg(depth));
            writeLayer(file, {QByteArray("a/").repeated(depth) + "f"});
            const QByteArray what = "one entry " + QByteArray::number(depth) + " folders deep";
            unpack(what.constData(), {file}, target(QStringLiteral("deep")));
        }
    }

    void deepTreeReplaced() const
    {
        const QString at = target(QStringLiteral("tree"));
        QDir().mkpath(at);
        makeChain(at, "deep", 20'000);
        const QString file = layer(QStringLiteral("replacing"));
        writeLayer(file, {"deep"});
        unpack("a 20,000-level tree replaced", {file}, at);
    }

    // 20,000 empty files in one folder, 1 and 256 folders deep: an entry should cost about the
    // same at any depth.
    void wideFolders() const
    {
        constexpr int entries = 20'000;
        for (const int depth : {1, 256}) {
            const QByteArray folderPath = QByteArray("d/").repeated(depth - 1);
            QByteArrayList paths;
            for (int index = 0; index < entries; ++index) {
                paths.append(folderPath + "f" + QByteArray::number(index));
            }
            const QString file = layer(QStringLiteral("wide-%1").arg(depth));
            writeLayer(file, paths, 0);
            const QByteArray what = QByteArray::number(entries) + " entries "
                                    + QByteArray::number(depth) + " folders deep";
            unpack(what.constData(),
                   {file},
                   target(QStringLiteral("wide-%1").arg(depth)),
                   {},
                   entries);
        }
    }

    // A gibibyte of zeros, a few dozen kibibytes compressed, against a bound of 64 MiB.
    void zerosAgainstABound() const
    {
        const QString file = layer(QStringLiteral("zeros"));
        writeLayer(file, {"zeros"}, la_int64_t{1} << 30, true);
        std::printf("layer of 1 GiB of zeros: %lld bytes\n",
                    static_cast<long long>(QFileInfo(file).size()));
        LayerUnpacker::Options bounded;
        bounded.byteLimit = quint64{64} << 20;
        bounded.imageName = QStringLiteral("zeros");
        const QString at = target(QStringLiteral("bounded"));
        unpack("1 GiB of zeros against a bound of 64 MiB", {file}, at, bounded);
        std::printf("%-46s %9.1f MiB written\n", "", double(allocatedBelow(at)) / (1 << 20));
    }

    void alternatingDeepPaths() const
    {
        constexpr int entries = 4'000;
        const QByteArray first = deepFolder("a", 255);
        const QByteArray second = deepFolder("b", 255);
        const QString file = layer(QStringLiteral("alternating"));
        writeLayer(file, entries, [&](qint64 index) {
            return entryAt((index % 2 == 0 ? first : second) + "f" + QByteArray::number(index));
        });
        unpack("two 256-deep paths in turns (4,000 files)",
               {file},
               target(QStringLiteral("alternating")),
               {},
               entries);
    }

    void alternatingDeepWhiteouts() const
    {
        constexpr int entries = 4'000;
        const QByteArray first = deepFolder("a", 255);
        const QByteArray second = deepFolder("b", 255);
        const auto path = [&](qint64 index, const char *prefix) {
            return (index % 2 == 0 ? first : second) + prefix + QByteArray::number(index);
        };
        const QString lower = layer(QStringLiteral("whiteouts-lower"));
        writeLayer(lower, entries, [&](qint64 index) { return entryAt(path(index, "f")); });
        const QString upper = layer(QStringLiteral("whiteouts"));
        writeLayer(upper, entries, [&](qint64 index) { return entryAt(path(index, ".wh.f")); });
        const QString at = target(QStringLiteral("whiteouts"));
        QDir().mkpath(at);
        LayerUnpacker::unpackBlocking({lower}, at);
        unpack("whiteouts in turns, 256 deep (4,000)", {upper}, at, {}, entries);
    }

    void opaqueMarkersAfterFiles() const
    {
        constexpr int files = 20'000;
        constexpr int markers = 2'000;
        const QString file = layer(QStringLiteral("opaque"));
        writeLayer(file, files + markers, [&](qint64 index) {
            return entryAt(index < files ? "d/f" + QByteArray::number(index)
                                         : QByteArray("d/.wh..wh..opq"));
        });
        unpack("2,000 opaque markers after 20,000 files",
               {file},
               target(QStringLiteral("opaque")),
               {},
               files + markers);
    }

    void deviceNodesWithLongNames() const
    {
        constexpr int entries = 100'000;
        // 15 folders of 250-byte names: every path is almost 4 KiB long.
        const QByteArray folder = deepFolder(QByteArray(250, 'n'), 15);
        const QString file = layer(QStringLiteral("devices"));
        writeLayer(file, entries, [&](qint64 index) {
            return entryAt(folder + "dev" + QByteArray::number(index), AE_IFCHR);
        });
        std::printf("layer of %d device nodes with 3.8 KB paths: %lld bytes\n",
                    entries,
                    static_cast<long long>(QFileInfo(file).size()));
        LayerUnpacker::Options bounded;
        bounded.byteLimit = quint64{2} << 30;
        unpack("100,000 device nodes with long paths, 2 GiB",
               {file},
               target(QStringLiteral("devices")),
               bounded,
               entries);
    }

    void manyEmptyFiles() const
    {
        constexpr int entries = 200'000;
        const QString file = layer(QStringLiteral("empty"));
        writeLayer(file, entries, [](qint64 index) {
            return entryAt("d" + QByteArray::number(index / 1000) + "/f"
                           + QByteArray::number(index));
        });
        LayerUnpacker::Options bounded;
        bounded.byteLimit = quint64{2} << 30;
        unpack("200,000 empty files in 200 folders, 2 GiB",
               {file},
               target(QStringLiteral("empty")),
               bounded,
               entries);
    }

    void implicitFolders() const
    {
        constexpr int entries = 1'000;
        const QByteArray below = deepFolder("d", 254);
        const QString file = layer(QStringLiteral("implicit"));
        writeLayer(file, entries, [&](qint64 index) {
            return entryAt("i" + QByteArray::number(index) + '/' + below + 'f');
        });
        LayerUnpacker::Options bounded;
        bounded.byteLimit = quint64{64} << 20;
        unpack("1,000 files 256 deep making 255,000 folders, 64 MiB",
               {file},
               target(QStringLiteral("implicit")),
               bounded,
               entries);
    }

    void largeAttributes() const
    {
        constexpr int entries = 300;
        // As much as a pax header holds: libarchive writes each value twice, once in base64.
        constexpr int count = 7;
        std::vector<std::pair<QByteArray, QByteArray>> attributes;
        attributes.reserve(count);
        for (int index = 0; index < count; ++index) {
            attributes.emplace_back("user.a" + QByteArray::number(index), QByteArray(60'000, 'v'));
        }
        const QString file = layer(QStringLiteral("attributes"));
        writeLayer(file, entries, [&](qint64 index) {
            Entry entry = entryAt("f" + QByteArray::number(index));
            entry.attributes = attributes;
            return entry;
        });
        LayerUnpacker::Options bounded;
        bounded.byteLimit = quint64{64} << 20;
        unpack("300 files with 420 KB of attributes each, 64 MiB",
               {file},
               target(QStringLiteral("attributes")),
               bounded,
               entries);
    }

    // Whiteouts and opaque markers, 4 GiB of zeros between them and about 130 KiB compressed,
    // against a bound of 64 MiB: their data is never written, but reaching the next entry
    // decompresses it.
    void whiteoutsCarryingData() const
    {
        constexpr int entries = 4;
        const QString file = layer(QStringLiteral("skipped"));
        writeLayer(file, entries, [](qint64 index) {
            Entry entry
                = entryAt(index % 2 == 0 ? ".wh.gone" + QByteArray::number(index)
                                         : "d" + QByteArray::number(index) + "/.wh..wh..opq");
            entry.size = la_int64_t{1} << 30;
            entry.zeros = true;
            return entry;
        });
        std::printf("layer of 4 whiteouts carrying 1 GiB of zeros each: %lld bytes\n",
                    static_cast<long long>(QFileInfo(file).size()));
        LayerUnpacker::Options bounded;
        bounded.byteLimit = quint64{64} << 20;
        unpack("4 GiB carried by whiteouts, 64 MiB",
               {file},
               target(QStringLiteral("skipped")),
               bounded,
               entries);
    }

    // A zstd layer whose one file has a sparse map (GNU format 1.0, at the start of its data) of
    // millions of one-byte regions, and no data: libarchive reads the map while it reads the
    // entry's header, a block of memory a region. A stop is requested after 100 ms.
    void sparseMaps() const
    {
        for (const qint64 regions : {qint64{6'000'000}, qint64{60'000'000}}) {
            const QString file = layer(QStringLiteral("sparse-%1").arg(regions));
            writeSparseMap(file, regions);
            std::printf("layer with a map of %lld regions: %lld bytes\n",
                        static_cast<long long>(regions),
                        static_cast<long long>(QFileInfo(file).size()));
            const QByteArray what = QByteArray::number(regions) + " sparse regions";
            unpack(what.constData(), {file}, target(QStringLiteral("sparse")));
            std::stop_source stopping;
            LayerUnpacker::Options stoppable;
            stoppable.stop = stopping.get_token();
            std::thread stopper([&stopping] {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                stopping.request_stop();
            });
            const QByteArray stopped = what + ", stopped at 100 ms";
            unpack(stopped.constData(), {file}, target(QStringLiteral("sparse")), stoppable);
            stopper.join();
        }
    }

private:
    static void writeSparseMap(const QString &file, qint64 regions)
    {
        QByteArray records;
        for (const auto &[key, value] : {std::pair<QByteArray, QByteArray>{"GNU.sparse.major", "1"},
                                         {"GNU.sparse.minor", "0"},
                                         {"GNU.sparse.name", "sparse"},
                                         {"GNU.sparse.realsize", "1048576"}}) {
            const QByteArray record = ' ' + key + '=' + value + '\n';
            qsizetype length = record.size() + 1;
            while (QByteArray::number(length).size() + record.size() != length) {
                ++length;
            }
            records += QByteArray::number(length) + record;
        }
        const QByteArray count = QByteArray::number(regions) + '\n';
        const qint64 mapBytes = count.size() + regions * 4;
        const qint64 padding = (512 - mapBytes % 512) % 512;
        const QByteArray start
            = tarHeader("PaxHeader/sparse", 'x', records.size()) + tarPadded(records)
              + tarHeader("GNUSparseFile.0/sparse", '0', mapBytes + padding) + count;
        const std::unique_ptr<archive, decltype(&archive_write_free)> writer(archive_write_new(),
                                                                             archive_write_free);
        archive_write_set_format_raw(writer.get());
        archive_write_add_filter_zstd(writer.get());
        archive_write_open_filename(writer.get(), QFile::encodeName(file).constData());
        const std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(
            archive_entry_new(), archive_entry_free);
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_write_header(writer.get(), entry.get());
        archive_write_data(writer.get(), start.constData(), size_t(start.size()));
        const QByteArray pairs = QByteArray("0\n1\n").repeated(1 << 18);
        for (qint64 left = regions; left > 0;) {
            const qint64 now = std::min<qint64>(left, 1 << 18);
            archive_write_data(writer.get(), pairs.constData(), size_t(now * 4));
            left -= now;
        }
        const QByteArray end(padding + 1024, '\0');
        archive_write_data(writer.get(), end.constData(), size_t(end.size()));
        archive_write_close(writer.get());
    }

    QString m_folder;
};

} // namespace

// Runs the shapes named on the command line (deep, tree, wide, zeros, paths, whiteouts, opaque,
// devices, empty, implicit, attributes, skipped, sparse), or all of them.
int main(int argc, char *argv[])
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::printf("memory at start: %ld KiB\n", statusKibibytes("VmRSS:"));
    const bool inMemory = QFileInfo(QStringLiteral("/dev/shm")).isWritable();
    const QTemporaryDir folder(inMemory
                                   ? QStringLiteral("/dev/shm/tavolen-bench-XXXXXX")
                                   : QDir::tempPath() + QStringLiteral("/tavolen-bench-XXXXXX"));
    const Shapes shapes(folder.path());
    using Shape = void (Shapes::*)() const;
    const std::pair<QByteArray, Shape> all[] = {
        {"deep", &Shapes::deepEntries},
        {"tree", &Shapes::deepTreeReplaced},
        {"wide", &Shapes::wideFolders},
        {"zeros", &Shapes::zerosAgainstABound},
        {"paths", &Shapes::alternatingDeepPaths},
        {"whiteouts", &Shapes::alternatingDeepWhiteouts},
        {"opaque", &Shapes::opaqueMarkersAfterFiles},
        {"devices", &Shapes::deviceNodesWithLongNames},
        {"empty", &Shapes::manyEmptyFiles},
        {"implicit", &Shapes::implicitFolders},
        {"attributes", &Shapes::largeAttributes},
        {"skipped", &Shapes::whiteoutsCarryingData},
        {"sparse", &Shapes::sparseMaps},
    };
    const QByteArrayList chosen(argv + 1, argv + argc);
    for (const auto &[name, shape] : all) {
        if (chosen.isEmpty() || chosen.contains(name)) {
            (shapes.*shape)();
        }
    }
    return 0;
}
