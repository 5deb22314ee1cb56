#include "containers/Ext4ImageExport.h"

#include "containers/IdMappedAttributes.h"

#include <QFile>
#include <QtEndian>

#include <archive.h>
#include <archive_entry.h>

#include <ext2fs/ext2_fs.h>
#include <ext2fs/ext2fs.h>

// Declared without C linkage in its header.
extern "C" {
#include <et/com_err.h>
}

#include <algorithm>
#include <array>
#include <climits>
#include <linux/posix_acl.h>
#include <linux/posix_acl_xattr.h>
#include <memory>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unordered_map>
#include <vector>

namespace tavolen::containers {

namespace {

// The layers' own bound on depth: deeper entries would be refused when unpacked anyway.
constexpr int deepestFolder = 256;
constexpr unsigned int chunk = 1U << 16;
// Holes are passed to the archive writer as zeros, which it skips, this much at a time.
constexpr std::size_t holeChunk = std::size_t{1} << 20;

struct FileSystemCloser
{
    void operator()(ext2_filsys fs) const { ext2fs_close_free(&fs); }
};
struct ArchiveCloser
{
    void operator()(archive *writer) const { archive_write_free(writer); }
};
struct EntryCloser
{
    void operator()(archive_entry *entry) const { archive_entry_free(entry); }
};
using FileSystem = std::unique_ptr<std::remove_pointer_t<ext2_filsys>, FileSystemCloser>;
using Writer = std::unique_ptr<archive, ArchiveCloser>;
using Entry = std::unique_ptr<archive_entry, EntryCloser>;

// Bytes of a file that its blocks hold; what lies between such regions is a hole.
struct Region
{
    quint64 offset = 0;
    quint64 length = 0;
};

// An ACL as ext4 keeps it (version 1: a tag and permissions an entry, and an id only for named
// users and groups) in the form of its extended attribute (every entry with an id, undefined
// where none is named). A value in that form already is taken as it is. None for a malformed
// value.
std::optional<QByteArray> attributeAcl(QByteArrayView value)
{
    constexpr quint32 onDiskVersion = 1;
    constexpr qsizetype word = 4;
    if (value.size() < word) {
        return std::nullopt;
    }
    const auto version = qFromLittleEndian<quint32>(value.data());
    if (version == POSIX_ACL_XATTR_VERSION) {
        return value.toByteArray();
    }
    if (version != onDiskVersion) {
        return std::nullopt;
    }
    QByteArray converted(sizeof(posix_acl_xattr_header), '\0');
    qToLittleEndian(quint32{POSIX_ACL_XATTR_VERSION}, converted.data());
    for (qsizetype at = word; at < value.size();) {
        if (value.size() - at < word) {
            return std::nullopt;
        }
        posix_acl_xattr_entry entry{};
        entry.e_tag = qFromLittleEndian<quint16>(value.data() + at);
        entry.e_perm = qFromLittleEndian<quint16>(value.data() + at + 2);
        entry.e_id = ACL_UNDEFINED_ID;
        at += word;
        switch (entry.e_tag) {
        case ACL_USER:
        case ACL_GROUP:
            if (value.size() - at < word) {
                return std::nullopt;
            }
            entry.e_id = qFromLittleEndian<quint32>(value.data() + at);
            at += word;
            break;
        case ACL_USER_OBJ:
        case ACL_GROUP_OBJ:
        case ACL_MASK:
        case ACL_OTHER:
            break;
        default:
            return std::nullopt;
        }
        QByteArray written(sizeof(entry), '\0');
        qToLittleEndian(quint16(entry.e_tag), written.data());
        qToLittleEndian(quint16(entry.e_perm), written.data() + 2);
        qToLittleEndian(quint32(entry.e_id), written.data() + 4);
        converted += written;
    }
    return converted;
}

// One entry of a folder, as the folder lists it.
struct Listed
{
    std::string name;
    ext2_ino_t inode = 0;
};

class Exporter
{
public:
    Exporter(QString imageFile, ext2_filsys fs, archive *writer, std::optional<IdMapping> ids)
        : m_imageFile(std::move(imageFile))
        , m_fs(fs)
        , m_writer(writer)
        , m_ids(ids)
        , m_buffer(chunk)
        , m_zeros(holeChunk)
    {}

    void run()
    {
        const ext2_inode_large root = readInode(EXT2_ROOT_INO, ".");
        // Written before containers had ids of their own, an image holds them as they are.
        m_shifted = m_ids && inode_uid(root) != 0;
        m_toContainer = m_shifted ? IdMappedAttributes::toContainer(*m_ids)
                                  : [](IdKind, quint32 id) -> std::optional<quint32> {
            return id < IdMapping::containerIds ? std::optional<quint32>(id) : std::nullopt;
        };
        writeFolder(EXT2_ROOT_INO, "./", 0);
    }

private:
    [[noreturn]] void fail(const std::string &path, const QString &reason) const
    {
        throw ImageExportError(
            QStringLiteral("The image %1 could not be read at %2: %3")
                .arg(m_imageFile, QString::fromStdString(path.empty() ? "/" : path), reason));
    }
    [[noreturn]] void fail(const std::string &path, errcode_t code) const
    {
        fail(path, QString::fromLocal8Bit(error_message(code)));
    }

    ext2_inode_large readInode(ext2_ino_t number, const std::string &path) const
    {
        ext2_inode_large inode{};
        const errcode_t code = ext2fs_read_inode_full(
            m_fs, number, reinterpret_cast<ext2_inode *>(&inode), sizeof(inode));
        if (code != 0) {
            fail(path, code);
        }
        return inode;
    }

    // The container's id for an id the image holds (an owner, or one an ACL names); an id of
    // nobody in the container fails the export: the entry cannot come over as it is.
    [[nodiscard]] quint32
    containerId(IdKind kind, quint32 id, const std::string &path, const QString &holder) const
    {
        if (const std::optional<quint32> mapped = m_toContainer(kind, id)) {
            return *mapped;
        }
        failOutside(path, holder, UnmappedId{kind, id});
    }

    [[noreturn]] void
    failOutside(const std::string &path, const QString &holder, const UnmappedId &id) const
    {
        QString ids = QStringLiteral("0 to %1").arg(IdMapping::containerIds - 1);
        if (m_shifted) {
            const bool user = id.kind == IdKind::User;
            ids = QStringLiteral("%1 and the %2 subordinate ids from %3, which may have changed "
                                 "since the image was made")
                      .arg(user ? m_ids->user : m_ids->group)
                      .arg(IdMapping::subordinateIds)
                      .arg(user ? m_ids->firstSubordinateUser : m_ids->firstSubordinateGroup);
        }
        fail(path,
             QStringLiteral("%1 %2, which is none of the container's ids (%3)")
                 .arg(holder, id.text(), ids));
    }

    void listFolder(ext2_ino_t folder, const std::string &path, std::vector<Listed> *entries)
    {
        struct Listing
        {
            std::vector<Listed> *entries;
        } listing{entries};
        const auto visit = [](ext2_ino_t,
                              int,
                              ext2_dir_entry *entry,
                              int,
                              int,
                              char *,
                              void *data) {
            const int length = ext2fs_dirent_name_len(entry);
            std::string name(entry->name, static_cast<size_t>(length));
            if (name != "." && name != "..") {
                static_cast<Listing *>(data)->entries->push_back({std::move(name), entry->inode});
            }
            return 0;
        };
        errcode_t code = ext2fs_dir_iterate2(m_fs, folder, 0, nullptr, visit, &listing);
        if (code == EXT2_ET_INLINE_DATA_CANT_ITERATE) {
            entries->clear();
            code = ext2fs_dir_iterate2(
                m_fs, folder, DIRENT_FLAG_INCLUDE_INLINE_DATA, nullptr, visit, &listing);
        }
        if (code != 0) {
            fail(path, code);
        }
    }

    void writeFolder(ext2_ino_t folder, const std::string &path, int depth)
    {
        if (depth > deepestFolder) {
            fail(path, QStringLiteral("it lies deeper than %1 folders").arg(deepestFolder));
        }
        // A folder reached twice would be a loop in a damaged image.
        if (!m_folders.insert(folder).second) {
            fail(path, QStringLiteral("the folder is reached twice"));
        }
        const ext2_inode_large inode = readInode(folder, path);
        // The root's lost+found as mke2fs makes it, host root's: the new image has its own, and
        // only what it holds comes over.
        const bool fileSystems
            = m_shifted && path == "./lost+found" && inode_uid(inode) == 0 && inode_gid(inode) == 0;
        if (!fileSystems) {
            writeHeader(folder, inode, path, AE_IFDIR, 0);
        }
        std::vector<Listed> entries;
        listFolder(folder, path, &entries);
        for (const Listed &listed : entries) {
            const std::string child = (path == "./" ? "./" : path + '/') + listed.name;
            writeEntry(listed.inode, child, depth + 1);
        }
    }

    void writeEntry(ext2_ino_t number, const std::string &path, int depth)
    {
        const ext2_inode_large inode = readInode(number, path);
        const unsigned int type = inode.i_mode & 0170000U;
        if (type == LINUX_S_IFDIR) {
            writeFolder(number, path, depth);
            return;
        }
        if (type != LINUX_S_IFREG && type != LINUX_S_IFLNK && type != LINUX_S_IFIFO) {
            return; // device nodes and sockets: nothing a container could use
        }
        if (type != LINUX_S_IFLNK && inode.i_links_count > 1) {
            const auto [first, isNew] = m_linked.try_emplace(number, path);
            if (!isNew) {
                writeHeader(number, inode, path, AE_IFREG, 0, {}, first->second);
                return;
            }
        }
        if (type == LINUX_S_IFREG) {
            const quint64 size = EXT2_I_SIZE(&inode);
            const std::vector<Region> regions = dataRegions(number, inode, path, size);
            writeHeader(number, inode, path, AE_IFREG, size, {}, {}, &regions);
            writeData(number, inode, path, regions);
        } else if (type == LINUX_S_IFIFO) {
            writeHeader(number, inode, path, AE_IFIFO, 0);
        } else {
            writeHeader(number, inode, path, AE_IFLNK, 0, linkTarget(number, inode, path));
        }
    }

    std::string linkTarget(ext2_ino_t number, ext2_inode_large inode, const std::string &path)
    {
        const auto size = static_cast<size_t>(EXT2_I_SIZE(&inode));
        if (size == 0 || size >= PATH_MAX) {
            fail(path, QStringLiteral("the symbolic link has no valid target"));
        }
        auto *plain = reinterpret_cast<ext2_inode *>(&inode);
        if ((inode.i_flags & EXT4_INLINE_DATA_FL) == 0 && ext2fs_is_fast_symlink(plain) != 0) {
            if (size >= sizeof(inode.i_block)) {
                fail(path, QStringLiteral("the symbolic link has no valid target"));
            }
            return {reinterpret_cast<const char *>(inode.i_block), size};
        }
        std::string target = readAll(number, plain, path, size);
        return target;
    }

    std::string readAll(ext2_ino_t number, ext2_inode *inode, const std::string &path, size_t size)
    {
        ext2_file_t file = nullptr;
        if (const errcode_t code = ext2fs_file_open2(m_fs, number, inode, 0, &file); code != 0) {
            fail(path, code);
        }
        std::string bytes(size, '\0');
        unsigned int got = 0;
        const errcode_t code
            = ext2fs_file_read(file, bytes.data(), static_cast<unsigned int>(size), &got);
        ext2fs_file_close(file);
        if (code != 0) {
            fail(path, code);
        }
        if (got != size) {
            fail(path, QStringLiteral("it is shorter than its length"));
        }
        return bytes;
    }

    // Runs of logical blocks that a block-mapped file's map lists.
    std::vector<Region> mappedBlocks(ext2_ino_t number, const std::string &path)
    {
        std::vector<Region> runs;
        const auto visit
            = [](ext2_filsys, blk64_t *, e2_blkcnt_t logical, blk64_t, int, void *data) {
                  addBlocks(
                      static_cast<std::vector<Region> *>(data), static_cast<quint64>(logical), 1);
                  return 0;
              };
        if (const errcode_t code = ext2fs_block_iterate3(
                m_fs, number, BLOCK_FLAG_READ_ONLY | BLOCK_FLAG_DATA_ONLY, nullptr, visit, &runs);
            code != 0) {
            fail(path, code);
        }
        return runs;
    }

    // Runs of logical blocks that hold written data in an extent-mapped file. Unwritten extents
    // (space reserved by fallocate, read as zeros) are holes: they take no room in the image
    // file, and written out as zeros they could exceed what it holds.
    std::vector<Region>
    writtenExtents(ext2_ino_t number, ext2_inode_large inode, const std::string &path)
    {
        ext2_extent_handle_t handle = nullptr;
        if (const errcode_t code
            = ext2fs_extent_open2(m_fs, number, reinterpret_cast<ext2_inode *>(&inode), &handle);
            code != 0) {
            failExtentMap(path, code);
        }
        const std::unique_ptr<std::remove_pointer_t<ext2_extent_handle_t>,
                              void (*)(ext2_extent_handle_t)>
            open(handle, &ext2fs_extent_free);
        std::vector<Region> runs;
        ext2fs_extent extent{};
        errcode_t code = ext2fs_extent_get(handle, EXT2_EXTENT_ROOT, &extent);
        for (; code == 0; code = ext2fs_extent_get(handle, EXT2_EXTENT_NEXT_LEAF, &extent)) {
            if ((extent.e_flags & EXT2_EXTENT_FLAGS_LEAF) != 0
                && (extent.e_flags & EXT2_EXTENT_FLAGS_UNINIT) == 0 && extent.e_len > 0) {
                addBlocks(&runs, extent.e_lblk, extent.e_len);
            }
        }
        if (code != EXT2_ET_EXTENT_NO_NEXT) {
            failExtentMap(path, code);
        }
        return runs;
    }

    [[noreturn]] void failExtentMap(const std::string &path, errcode_t code) const
    {
        fail(path,
             QStringLiteral("its extent map, which tells its data from space only reserved, "
                            "cannot be read: %1")
                 .arg(QString::fromLocal8Bit(error_message(code))));
    }

    // Adds `count` blocks from `first` on, joined to the last run where they follow it.
    static void addBlocks(std::vector<Region> *runs, quint64 first, quint64 count)
    {
        if (!runs->empty() && runs->back().offset + runs->back().length == first) {
            runs->back().length += count;
        } else {
            runs->push_back({first, count});
        }
    }

    // The regions of the first `size` bytes of a file that its written blocks hold, in order.
    std::vector<Region> dataRegions(ext2_ino_t number,
                                    const ext2_inode_large &inode,
                                    const std::string &path,
                                    quint64 size)
    {
        if ((inode.i_flags & EXT4_INLINE_DATA_FL) != 0) {
            return {Region{0, size}};
        }
        std::vector<Region> runs = (inode.i_flags & EXT4_EXTENTS_FL) != 0
                                       ? writtenExtents(number, inode, path)
                                       : mappedBlocks(number, path);
        // A damaged map may list blocks out of order or twice: the regions are put in order and
        // joined, and end at the file's length.
        std::sort(runs.begin(), runs.end(), [](const Region &left, const Region &right) {
            return left.offset < right.offset;
        });
        const quint64 blockSize = m_fs->blocksize;
        std::vector<Region> regions;
        for (const Region &run : runs) {
            if (run.offset >= (size + blockSize - 1) / blockSize) {
                break;
            }
            const quint64 offset = run.offset * blockSize;
            const quint64 end = std::min(size, (run.offset + run.length) * blockSize);
            if (!regions.empty() && regions.back().offset + regions.back().length >= offset) {
                Region &last = regions.back();
                last.length = std::max(last.length, end - last.offset);
            } else {
                regions.push_back({offset, end - offset});
            }
        }
        return regions;
    }

    // Writes the regions of the file; the archive writer skips the zeros given for its holes.
    void writeData(ext2_ino_t number,
                   ext2_inode_large inode,
                   const std::string &path,
                   const std::vector<Region> &regions)
    {
        ext2_file_t file = nullptr;
        if (const errcode_t code
            = ext2fs_file_open2(m_fs, number, reinterpret_cast<ext2_inode *>(&inode), 0, &file);
            code != 0) {
            fail(path, code);
        }
        const std::unique_ptr<std::remove_pointer_t<ext2_file_t>, errcode_t (*)(ext2_file_t)> open(
            file, &ext2fs_file_close);
        // The map of a sparse file goes out with the first data written, if only none.
        writeArchiveData(m_zeros.data(), 0, path);
        quint64 at = 0;
        for (const Region &region : regions) {
            for (quint64 hole = region.offset - at; hole > 0;) {
                const auto length = static_cast<std::size_t>(std::min<quint64>(holeChunk, hole));
                writeArchiveData(m_zeros.data(), length, path);
                hole -= length;
            }
            if (const errcode_t code
                = ext2fs_file_llseek(file, region.offset, EXT2_SEEK_SET, nullptr);
                code != 0) {
                fail(path, code);
            }
            for (quint64 left = region.length; left > 0;) {
                unsigned int got = 0;
                const auto wanted = static_cast<unsigned int>(std::min<quint64>(chunk, left));
                if (const errcode_t code = ext2fs_file_read(file, m_buffer.data(), wanted, &got);
                    code != 0) {
                    fail(path, code);
                }
                if (got == 0) {
                    fail(path, QStringLiteral("it is shorter than its length"));
                }
                writeArchiveData(m_buffer.data(), got, path);
                left -= got;
            }
            at = region.offset + region.length;
        }
    }

    void writeArchiveData(const char *bytes, std::size_t length, const std::string &path)
    {
        if (archive_write_data(m_writer, bytes, length) != static_cast<la_ssize_t>(length)) {
            fail(path, QString::fromLocal8Bit(archive_error_string(m_writer)));
        }
    }

    void writeHeader(ext2_ino_t number,
                     const ext2_inode_large &inode,
                     const std::string &path,
                     unsigned int type,
                     quint64 size,
                     const std::string &linkTarget = {},
                     const std::string &hardLinkTarget = {},
                     const std::vector<Region> *regions = nullptr)
    {
        Entry entry(archive_entry_new());
        archive_entry_set_pathname(entry.get(), path.c_str());
        archive_entry_set_filetype(entry.get(), type);
        if (!hardLinkTarget.empty()) {
            archive_entry_set_hardlink(entry.get(), hardLinkTarget.c_str());
        }
        const QString owner = QStringLiteral("it belongs to");
        archive_entry_set_perm(entry.get(), inode.i_mode & 07777U);
        archive_entry_set_uid(entry.get(),
                              containerId(IdKind::User, inode_uid(inode), path, owner));
        archive_entry_set_gid(entry.get(),
                              containerId(IdKind::Group, inode_gid(inode), path, owner));
        archive_entry_set_mtime(entry.get(), static_cast<time_t>(inode.i_mtime), 0);
        archive_entry_set_size(entry.get(), static_cast<la_int64_t>(size));
        // A file with holes goes out as a sparse entry: its holes are not written.
        if (regions != nullptr && size > 0
            && !(regions->size() == 1 && regions->front().length == size)) {
            for (const Region &region : *regions) {
                archive_entry_sparse_add_entry(entry.get(),
                                               static_cast<la_int64_t>(region.offset),
                                               static_cast<la_int64_t>(region.length));
            }
            if (regions->empty()) {
                archive_entry_sparse_add_entry(entry.get(), static_cast<la_int64_t>(size), 0);
            }
        }
        if (type == AE_IFLNK) {
            archive_entry_set_symlink(entry.get(), linkTarget.c_str());
        }
        if (hardLinkTarget.empty()) {
            addAttributes(number, entry.get(), path);
        }
        writeArchiveHeader(entry.get(), path);
    }

    void writeArchiveHeader(archive_entry *entry, const std::string &path)
    {
        if (archive_write_header(m_writer, entry) != ARCHIVE_OK) {
            fail(path, QString::fromLocal8Bit(archive_error_string(m_writer)));
        }
    }

    // Adds the extended attributes of the inode to the entry: ACLs in the form of their
    // attribute, and ACLs and a file capability with the container's ids. One that cannot come
    // over as it is fails the export.
    void addAttributes(ext2_ino_t number, archive_entry *entry, const std::string &path)
    {
        ext2_xattr_handle *handle = nullptr;
        if (const errcode_t code = ext2fs_xattrs_open(m_fs, number, &handle); code != 0) {
            fail(path, code);
        }
        struct Visit
        {
            std::vector<std::pair<std::string, QByteArray>> attributes;
        } visit;
        errcode_t code = ext2fs_xattrs_read(handle);
        if (code == 0) {
            code = ext2fs_xattrs_iterate(
                handle,
                [](char *name, char *value, size_t length, void *data) {
                    static_cast<Visit *>(data)->attributes.emplace_back(
                        name, QByteArray(value, qsizetype(length)));
                    return 0;
                },
                &visit);
        }
        ext2fs_xattrs_close(&handle);
        if (code != 0) {
            fail(path, code);
        }
        for (auto &[name, value] : visit.attributes) {
            // Where ext4 keeps inline data: the entry's data, not an attribute. A security label
            // is the host's, which labels the new image by its own policy.
            if (name == "system.data" || name == "security.selinux") {
                continue;
            }
            if (IdMappedAttributes::isAcl(name)) {
                value = containerAcl(name, value, path);
            } else if (name == IdMappedAttributes::capabilityName) {
                value = rootedCapability(value, path);
            }
            archive_entry_xattr_add_entry(
                entry, name.c_str(), value.constData(), size_t(value.size()));
        }
    }

    // An ACL in the form of its attribute, naming the container's users and groups.
    QByteArray
    containerAcl(const std::string &name, const QByteArray &value, const std::string &path) const
    {
        const QString shown = QString::fromStdString(name);
        const std::optional<QByteArray> converted = attributeAcl(value);
        const std::optional<TranslatedAcl> translated
            = converted ? IdMappedAttributes::acl(*converted, m_toContainer) : std::nullopt;
        if (!translated) {
            fail(path, QStringLiteral("its ACL %1 is malformed").arg(shown));
        }
        if (!translated->leftOut.empty()) {
            failOutside(
                path, QStringLiteral("its ACL %1 names").arg(shown), translated->leftOut.front());
        }
        return translated->value;
    }

    // A file capability rooted at the container's root, in the namespaced form; the user is
    // that root in a shifted image.
    QByteArray rootedCapability(const QByteArray &value, const std::string &path) const
    {
        const quint32 root = m_shifted ? m_ids->user : 0;
        std::optional<QByteArray> rooted = IdMappedAttributes::capability(value, root, 0);
        if (!rooted) {
            fail(path,
                 QStringLiteral("its file capability is malformed or belongs to another user "
                                "than the container's root"));
        }
        return *rooted;
    }

    QString m_imageFile;
    ext2_filsys m_fs;
    archive *m_writer;
    std::optional<IdMapping> m_ids;
    IdTranslation m_toContainer;
    bool m_shifted = false;
    std::vector<char> m_buffer;
    std::vector<char> m_zeros;
    std::set<ext2_ino_t> m_folders;
    std::unordered_map<ext2_ino_t, std::string> m_linked;
};

} // namespace

void Ext4ImageExport::write(const QString &imageFile,
                            int output,
                            const std::optional<IdMapping> &hostIds)
{
    initialize_ext2_error_table();
    ext2_filsys opened = nullptr;
    const QByteArray name = QFile::encodeName(imageFile);
    if (const errcode_t code
        = ext2fs_open2(name.constData(), nullptr, EXT2_FLAG_64BITS, 0, 0, unix_io_manager, &opened);
        code != 0) {
        throw ImageExportError(QStringLiteral("The image %1 could not be opened: %2")
                                   .arg(imageFile, QString::fromLocal8Bit(error_message(code))));
    }
    const FileSystem fs(opened);
    if ((fs->super->s_feature_incompat & EXT3_FEATURE_INCOMPAT_RECOVER) != 0) {
        throw ImageExportError(
            QStringLiteral("The image %1 was not unmounted cleanly: its journal still holds "
                           "changes.")
                .arg(imageFile));
    }
    const Writer writer(archive_write_new());
    // Names go out byte for byte, whatever their encoding and the locale.
    if (archive_write_set_format_pax_restricted(writer.get()) != ARCHIVE_OK
        || archive_write_set_format_option(writer.get(), "pax", "hdrcharset", "BINARY")
               != ARCHIVE_OK
        || archive_write_open_fd(writer.get(), output) != ARCHIVE_OK) {
        throw ImageExportError(
            QStringLiteral("The image %1 could not be written out: %2")
                .arg(imageFile, QString::fromLocal8Bit(archive_error_string(writer.get()))));
    }
    Exporter(imageFile, fs.get(), writer.get(), hostIds).run();
    if (archive_write_close(writer.get()) != ARCHIVE_OK) {
        throw ImageExportError(
            QStringLiteral("The image %1 could not be written out: %2")
                .arg(imageFile, QString::fromLocal8Bit(archive_error_string(writer.get()))));
    }
}

} // namespace tavolen::containers
