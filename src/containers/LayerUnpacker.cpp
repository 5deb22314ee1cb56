#include "containers/LayerUnpacker.h"

#include "containers/BlockingWork.h"
#include "core/FileDescriptor.h"

#include <QByteArray>
#include <QByteArrayList>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <clocale>
#include <cstring>
#include <dirent.h>
#include <exception>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace tavolen::containers {

namespace {

QString describe(LayerError::Reason reason,
                 const QString &layerFile,
                 const QString &entry,
                 const QString &detail)
{
    switch (reason) {
    case LayerError::Reason::Unreadable:
        return QStringLiteral("The image layer %1 could not be read: %2.").arg(layerFile, detail);
    case LayerError::Reason::Corrupt:
        return QStringLiteral("The image layer %1 is damaged or not a tar archive: %2.")
            .arg(layerFile, detail);
    case LayerError::Reason::UnsafeEntry:
        return QStringLiteral("The image layer %1 was refused: its entry \"%2\" %3.")
            .arg(layerFile, entry, detail);
    case LayerError::Reason::WriteFailed:
        break;
    }
    return QStringLiteral("The image layer %1 could not be unpacked at \"%2\": %3.")
        .arg(layerFile, entry, detail);
}

using core::systemReason;

// Drops a trailing full stop, so that details from libraries fit into our sentences.
QString detailText(const char *text)
{
    QString detail = text != nullptr ? QString::fromUtf8(text) : QStringLiteral("unknown error");
    while (detail.endsWith(QLatin1Char('.'))) {
        detail.chop(1);
    }
    return detail;
}

using Descriptor = core::FileDescriptor;

constexpr QByteArrayView whiteoutPrefix = ".wh.";
constexpr QByteArrayView metadataPrefix = ".wh..wh.";
constexpr QByteArrayView opaqueMarker = ".wh..wh..opq";

// Applies one layer file onto the folder open as `root`, which is also the thread's working
// folder (libarchive writes relative to it).
class LayerApplier
{
public:
    LayerApplier(QString layerFile, int root)
        : m_layerFile(std::move(layerFile))
        , m_root(root)
    {}

    void apply()
    {
        const QByteArray path = QFile::encodeName(m_layerFile);
        const Descriptor file(::open(path.constData(), O_RDONLY | O_CLOEXEC));
        if (!file.valid()) {
            fail(LayerError::Reason::Unreadable, {}, systemReason(errno));
        }
        m_reader = archive_read_new();
        m_writer = archive_write_disk_new();
        if (m_reader == nullptr || m_writer == nullptr) {
            fail(LayerError::Reason::Unreadable, {}, QStringLiteral("out of memory"));
        }
        archive_read_support_filter_gzip(m_reader);
        archive_read_support_filter_zstd(m_reader);
        archive_read_support_format_tar(m_reader);
        int flags = ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_XATTR
                    | ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT
                    | ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS;
        if (::geteuid() == 0) {
            flags |= ARCHIVE_EXTRACT_OWNER;
        }
        archive_write_disk_set_options(m_writer, flags);
        if (archive_read_open_fd(m_reader, file.get(), 1 << 16) != ARCHIVE_OK) {
            failReading();
        }
        for (;;) {
            archive_entry *entry = nullptr;
            const int status = archive_read_next_header(m_reader, &entry);
            if (status == ARCHIVE_EOF) {
                break;
            }
            if (status < ARCHIVE_WARN) {
                failReading();
            }
            applyEntry(entry);
        }
        // Directories get their final modes and times here.
        if (archive_write_close(m_writer) != ARCHIVE_OK) {
            fail(LayerError::Reason::WriteFailed, {}, detailText(archive_error_string(m_writer)));
        }
    }

    ~LayerApplier()
    {
        if (m_writer != nullptr) {
            archive_write_free(m_writer);
        }
        if (m_reader != nullptr) {
            archive_read_free(m_reader);
        }
    }

    LayerApplier(const LayerApplier &) = delete;
    LayerApplier &operator=(const LayerApplier &) = delete;

private:
    [[noreturn]] void
    fail(LayerError::Reason reason, const QByteArray &entry, const QString &detail) const
    {
        throw LayerError(reason, m_layerFile, QString::fromUtf8(entry), detail);
    }

    [[noreturn]] void failReading() const
    {
        const QString detail = detailText(archive_error_string(m_reader));
        fail(archive_errno(m_reader) == EIO ? LayerError::Reason::Unreadable
                                            : LayerError::Reason::Corrupt,
             m_entry,
             detail);
    }

    [[noreturn]] void failWriting(const QString &detail) const
    {
        fail(LayerError::Reason::WriteFailed, m_entry, detail);
    }

    // Splits an entry path into components, dropping "." and empty ones; refuses absolute
    // paths and "..".
    QByteArrayList
    components(const QByteArray &path, const char *absoluteText, const char *dotDotText) const
    {
        if (path.startsWith('/')) {
            fail(LayerError::Reason::UnsafeEntry, m_entry, QString::fromUtf8(absoluteText));
        }
        QByteArrayList parts;
        for (const QByteArray &part : path.split('/')) {
            if (part.isEmpty() || part == ".") {
                continue;
            }
            if (part == "..") {
                fail(LayerError::Reason::UnsafeEntry, m_entry, QString::fromUtf8(dotDotText));
            }
            parts.append(part);
        }
        return parts;
    }

    // Opens the folder named by the first `count` of `parts` below the root without following
    // symbolic links. Gives an invalid descriptor when a component is missing or not a folder;
    // refuses a component that is a symbolic link (`linkTarget`: in the entry's hard link target).
    Descriptor
    openFolder(const QByteArrayList &parts, qsizetype count, bool linkTarget = false) const
    {
        Descriptor folder(::fcntl(m_root, F_DUPFD_CLOEXEC, 0));
        if (!folder.valid()) {
            failWriting(systemReason(errno));
        }
        for (qsizetype i = 0; i < count; ++i) {
            struct stat info
            {};
            if (::fstatat(folder.get(), parts[i].constData(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno == ENOENT || errno == ENOTDIR) {
                    return {};
                }
                failWriting(systemReason(errno));
            }
            if (S_ISLNK(info.st_mode)) {
                const QByteArray link = parts.mid(0, i + 1).join('/');
                const QString text = linkTarget
                                         ? QStringLiteral("is a hard link through the symbolic "
                                                          "link \"%1\"")
                                         : QStringLiteral("is reached through the symbolic link "
                                                          "\"%1\"");
                fail(LayerError::Reason::UnsafeEntry, m_entry, text.arg(QString::fromUtf8(link)));
            }
            if (!S_ISDIR(info.st_mode)) {
                return {};
            }
            Descriptor next(::openat(folder.get(),
                                     parts[i].constData(),
                                     O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!next.valid()) {
                failWriting(systemReason(errno));
            }
            folder = std::move(next);
        }
        return folder;
    }

    // Removes `name` in `folder` with everything below it, never following symbolic links.
    void removeTree(int folder, const QByteArray &name) const
    {
        struct stat info
        {};
        if (::fstatat(folder, name.constData(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) {
                return;
            }
            failWriting(systemReason(errno));
        }
        if (S_ISDIR(info.st_mode)) {
            const Descriptor inner(::openat(
                folder, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!inner.valid()) {
                failWriting(systemReason(errno));
            }
            for (const QByteArray &child : children(inner.get())) {
                removeTree(inner.get(), child);
            }
            if (::unlinkat(folder, name.constData(), AT_REMOVEDIR) != 0) {
                failWriting(systemReason(errno));
            }
        } else if (::unlinkat(folder, name.constData(), 0) != 0 && errno != ENOENT) {
            failWriting(systemReason(errno));
        }
    }

    QByteArrayList children(int folder) const
    {
        const int fd = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
        DIR *listing = fd >= 0 ? ::fdopendir(fd) : nullptr;
        if (listing == nullptr) {
            const int error = errno;
            if (fd >= 0) {
                ::close(fd);
            }
            failWriting(systemReason(error));
        }
        ::rewinddir(listing);
        QByteArrayList names;
        while (const dirent *item = ::readdir(listing)) {
            const QByteArray name(item->d_name);
            if (name != "." && name != "..") {
                names.append(name);
            }
        }
        ::closedir(listing);
        return names;
    }

    // Empties `folder` (at `path`) of everything this layer did not write.
    void hideLowerContents(int folder, const QByteArray &path) const
    {
        for (const QByteArray &child : children(folder)) {
            const QByteArray childPath = path.isEmpty() ? child : path + '/' + child;
            if (!m_written.contains(childPath)) {
                removeTree(folder, child);
                continue;
            }
            struct stat info
            {};
            if (::fstatat(folder, child.constData(), &info, AT_SYMLINK_NOFOLLOW) == 0
                && S_ISDIR(info.st_mode)) {
                const Descriptor inner(::openat(
                    folder, child.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                if (!inner.valid()) {
                    failWriting(systemReason(errno));
                }
                hideLowerContents(inner.get(), childPath);
            }
        }
    }

    void applyWhiteout(const QByteArrayList &parts)
    {
        const QByteArray &base = parts.last();
        const QByteArrayList parentParts = parts.mid(0, parts.size() - 1);
        if (base == opaqueMarker) {
            const Descriptor folder = openFolder(parentParts, parentParts.size());
            if (folder.valid()) {
                hideLowerContents(folder.get(), parentParts.join('/'));
            }
            return;
        }
        if (base.startsWith(metadataPrefix)) {
            return; // other markers of the whiteout format carry nothing to apply
        }
        const QByteArray name = base.mid(whiteoutPrefix.size());
        if (name.isEmpty() || name == "." || name == "..") {
            fail(LayerError::Reason::UnsafeEntry, m_entry, QStringLiteral("names no file"));
        }
        QByteArrayList targetParts = parentParts;
        targetParts.append(name);
        // Whiteouts hide lower layers only.
        if (m_written.contains(targetParts.join('/'))) {
            return;
        }
        const Descriptor folder = openFolder(parentParts, parentParts.size());
        if (folder.valid()) {
            removeTree(folder.get(), name);
        }
    }

    void applyRootEntry(archive_entry *entry) const
    {
        if (archive_entry_filetype(entry) != AE_IFDIR) {
            fail(LayerError::Reason::UnsafeEntry,
                 m_entry,
                 QStringLiteral("replaces the root folder"));
        }
        if (::geteuid() == 0
            && ::fchown(m_root, archive_entry_uid(entry), archive_entry_gid(entry)) != 0) {
            failWriting(systemReason(errno));
        }
        if (::fchmod(m_root, archive_entry_perm(entry)) != 0) {
            failWriting(systemReason(errno));
        }
    }

    void remember(const QByteArrayList &parts)
    {
        QByteArray path;
        for (const QByteArray &part : parts) {
            path = path.isEmpty() ? part : path + '/' + part;
            m_written.insert(path);
        }
    }

    void applyEntry(archive_entry *entry)
    {
        const char *rawPath = archive_entry_pathname(entry);
        m_entry = rawPath != nullptr ? QByteArray(rawPath) : QByteArray();
        const QByteArrayList parts = components(
            m_entry, "has an absolute path", "leaves the target folder through \"..\"");
        if (parts.isEmpty()) {
            applyRootEntry(entry);
            return;
        }
        if (parts.last().startsWith(whiteoutPrefix)) {
            applyWhiteout(parts);
            return;
        }

        if (const char *rawLink = archive_entry_hardlink(entry)) {
            const QByteArrayList linkParts
                = components(QByteArray(rawLink),
                             "is a hard link to an absolute path outside the target folder",
                             "is a hard link that leaves the target folder through \"..\"");
            if (linkParts.isEmpty()) {
                fail(LayerError::Reason::UnsafeEntry,
                     m_entry,
                     QStringLiteral("is a hard link to the root folder"));
            }
            // Refuses a link target reached through a symbolic link.
            (void)openFolder(linkParts, linkParts.size() - 1, true);
            archive_entry_set_hardlink(entry, linkParts.join('/').constData());
        }

        // Whatever a lower layer left at this path is replaced, except that folders merge.
        const Descriptor parent = openFolder(parts, parts.size() - 1);
        if (parent.valid()) {
            struct stat info
            {};
            if (::fstatat(parent.get(), parts.last().constData(), &info, AT_SYMLINK_NOFOLLOW) == 0
                && !(S_ISDIR(info.st_mode) && archive_entry_filetype(entry) == AE_IFDIR)) {
                removeTree(parent.get(), parts.last());
            }
        }

        archive_entry_set_pathname(entry, parts.join('/').constData());
        if (archive_write_header(m_writer, entry) != ARCHIVE_OK) {
            failWriting(detailText(archive_error_string(m_writer)));
        }
        const void *block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        for (;;) {
            const int status = archive_read_data_block(m_reader, &block, &size, &offset);
            if (status == ARCHIVE_EOF) {
                break;
            }
            if (status < ARCHIVE_WARN) {
                failReading();
            }
            if (archive_write_data_block(m_writer, block, size, offset) != ARCHIVE_OK) {
                failWriting(detailText(archive_error_string(m_writer)));
            }
        }
        if (archive_write_finish_entry(m_writer) != ARCHIVE_OK) {
            failWriting(detailText(archive_error_string(m_writer)));
        }
        remember(parts);
    }

    QString m_layerFile;
    int m_root;
    archive *m_reader = nullptr;
    archive *m_writer = nullptr;
    QByteArray m_entry;
    QSet<QByteArray> m_written; // paths this layer wrote, with their parent folders
};

// Makes this thread read names as UTF-8 whatever the process locale, so that libarchive
// passes pax UTF-8 names through unchanged.
class Utf8Names
{
public:
    Utf8Names()
        : m_locale(::newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr))
    {
        if (m_locale != nullptr) {
            ::uselocale(m_locale);
        }
    }
    ~Utf8Names()
    {
        if (m_locale != nullptr) {
            ::uselocale(LC_GLOBAL_LOCALE);
            ::freelocale(m_locale);
        }
    }
    Utf8Names(const Utf8Names &) = delete;
    Utf8Names &operator=(const Utf8Names &) = delete;

private:
    locale_t m_locale;
};

// Runs on a thread of its own: libarchive writes relative to the working folder, so the thread
// gets a working folder (and umask) of its own and leaves the process's alone.
void applyAll(const QStringList &layerFiles, const QString &target)
{
    if (::unshare(CLONE_FS) != 0) {
        throw core::Error(
            QStringLiteral("Image layers cannot be unpacked: a worker thread could not get a "
                           "working folder of its own (%1).")
                .arg(systemReason(errno)));
    }
    ::umask(022);
    const Utf8Names names;
    const Descriptor root(
        ::open(QFile::encodeName(target).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root.valid() || ::fchdir(root.get()) != 0) {
        throw core::Error(QStringLiteral("Image layers cannot be unpacked into %1: %2.")
                              .arg(target, systemReason(errno)));
    }
    for (const QString &layerFile : layerFiles) {
        LayerApplier(layerFile, root.get()).apply();
    }
}

} // namespace

LayerError::LayerError(Reason reason, QString layerFile, QString entry, const QString &detail)
    : Error(describe(reason, layerFile, entry, detail))
    , m_reason(reason)
    , m_layerFile(std::move(layerFile))
    , m_entry(std::move(entry))
{}

QCoro::Task<void> LayerUnpacker::unpack(QStringList layerFiles, QString target)
{
    auto work = [layerFiles = std::move(layerFiles), target = std::move(target)] {
        unpackBlocking(layerFiles, target);
    };
    co_await detail::runBlocking(std::move(work));
}

void LayerUnpacker::unpackBlocking(const QStringList &layerFiles, const QString &target)
{
    QStringList absoluteFiles;
    absoluteFiles.reserve(layerFiles.size());
    for (const QString &file : layerFiles) {
        absoluteFiles.append(QFileInfo(file).absoluteFilePath());
    }
    const QString absoluteTarget = QFileInfo(target).absoluteFilePath();
    std::exception_ptr failure;
    std::thread worker([&] {
        try {
            applyAll(absoluteFiles, absoluteTarget);
        } catch (...) {
            failure = std::current_exception();
        }
    });
    worker.join();
    if (failure) {
        std::rethrow_exception(failure);
    }
}

} // namespace tavolen::containers
