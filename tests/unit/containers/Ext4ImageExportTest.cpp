/*
 * Checks Ext4ImageExport::write, which reads an ext4 image file and writes its tree as a tar
 * stream to a file descriptor. Each test builds a folder tree and turns it into an image with
 * mke2fs, optionally edited by debugfs commands fed on standard input. It exports the image into
 * stream.tar and reads that back with libarchive into Written records keyed by path. The checks
 * cover entry types, hard and symbolic links, extended attributes, id mapping of owners, ACLs and
 * file capabilities, byte-exact names, sparse and reserved extents, and refusals that name the
 * image or the entry.
 */
#include "containers/Ext4ImageExport.h"

#include "core/CommandRunning.h"
#include "core/Files.h"

#include "support/AclValue.h"
#include "support/PrintTo.h"
#include "support/TemporaryFolder.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QtEndian>

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <endian.h>
#include <fcntl.h>
#include <initializer_list>
#include <linux/capability.h>
#include <linux/posix_acl.h>
#include <linux/posix_acl_xattr.h>
#include <map>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <tuple>
#include <unistd.h>
#include <utility>
#include <vector>

namespace tavolen::containers {
namespace {

// One entry of the tar stream, as the unpacker would read it.
struct Written
{
    // The libarchive file type bits, compared against AE_IFREG, AE_IFDIR, AE_IFIFO and so on.
    unsigned int type = 0;
    // Permission bits as archive_entry_perm gives them, setuid, setgid and sticky included.
    unsigned int mode = 0;
    // -1 until the header is read, so an entry that never set them stands out.
    qint64 user = -1;
    qint64 group = -1;
    // The target of a symbolic link; empty for other entries.
    QByteArray linkTarget;
    // For the later name of a hard-linked file, the path of the entry written first; empty
    // otherwise.
    QByteArray hardLinkTarget;
    // The size the header states, holes included, which can exceed the bytes in regions.
    qint64 size = 0;
    QByteArray data; // up to 16 MiB, holes as zeros
    // Its data regions by offset, the bytes of neighbours joined: more than one, or fewer bytes
    // than its size, for a file with holes.
    std::map<qint64, QByteArray> regions;
    // Extended attributes by full name, with the raw values libarchive read from the stream.
    std::map<std::string, QByteArray> attributes;
};

// Reads every header in order, collecting its fields, attributes and data blocks. Each block is
// appended to the last region when its offset is that region's end, and starts a new region
// otherwise, so a gap between regions is a hole in the stream. For example, blocks at 0 and 4096
// of 4096 bytes each form one region of 8192 bytes, and a block at 64 MiB starts a second region.
std::map<std::string, Written> readStream(const QString &file)
{
    std::map<std::string, Written> entries;
    archive *reader = archive_read_new();
    archive_read_support_format_tar(reader);
    // Reads the file in 64 KiB blocks.
    EXPECT_EQ(archive_read_open_filename(reader, QFile::encodeName(file).constData(), 1 << 16),
              ARCHIVE_OK);
    archive_entry *entry = nullptr;
    while (archive_read_next_header(reader, &entry) == ARCHIVE_OK) {
        Written written;
        written.type = archive_entry_filetype(entry);
        written.mode = archive_entry_perm(entry);
        written.user = archive_entry_uid(entry);
        written.group = archive_entry_gid(entry);
        if (const char *target = archive_entry_symlink(entry)) {
            written.linkTarget = target;
        }
        if (const char *target = archive_entry_hardlink(entry)) {
            written.hardLinkTarget = target;
        }
        // Resets the attribute iterator before the loop below walks it.
        archive_entry_xattr_reset(entry);
        const char *name = nullptr;
        const void *value = nullptr;
        size_t size = 0;
        while (archive_entry_xattr_next(entry, &name, &value, &size) == ARCHIVE_OK) {
            written.attributes[name]
                = QByteArray(static_cast<const char *>(value), static_cast<qsizetype>(size));
        }
        written.size = archive_entry_size(entry);
        const void *block = nullptr;
        size_t length = 0;
        la_int64_t offset = 0;
        while (archive_read_data_block(reader, &block, &length, &offset) == ARCHIVE_OK) {
            auto &regions = written.regions;
            const QByteArrayView bytes(static_cast<const char *>(block), qsizetype(length));
            if (!regions.empty()
                && regions.rbegin()->first + regions.rbegin()->second.size() == offset) {
                regions.rbegin()->second += bytes;
            } else {
                regions[offset] = bytes.toByteArray();
            }
        }
        // Only files up to 16 MiB are rebuilt whole, with zeros in the holes, so a 96 MiB sparse
        // file is never materialised. Larger files are compared by their regions alone.
        if (written.size <= qint64{16} << 20) {
            written.data = QByteArray(written.size, '\0');
            for (const auto &[at, bytes] : written.regions) {
                written.data.replace(at, bytes.size(), bytes);
            }
        }
        // Keyed by the path as stored, such as "./a/b/program". Folders end in a slash, as
        // "./inbox/" shows.
        entries[archive_entry_pathname(entry)] = written;
    }
    archive_read_free(reader);
    return entries;
}

using testing::aclValue;

// Writes `input` to the program's standard input and closes it, so a program reading commands to
// the end, such as debugfs -f -, can finish. Waits up to 60 seconds. Returns the exit code, or -1
// when the program did not exit normally.
int run(const QString &program, const QStringList &arguments, const QByteArray &input = {})
{
    QProcess process;
    process.start(program, arguments);
    process.write(input);
    process.closeWriteChannel();
    process.waitForFinished(60'000);
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

class Ext4ImageExportTest : public ::testing::Test
{
protected:
    // Names that are not UTF-8 do not survive QDir: the tree goes by descriptor.
    void TearDown() override
    {
        try {
            // A failure to remove the tree is reported as a test failure instead of an exception
            // leaving TearDown.
            core::removeTree(tree());
        } catch (const std::exception &error) {
            ADD_FAILURE() << error.what();
        }
    }

    // An image of the folder "tree", made by mke2fs as the installer makes images, with
    // `features` besides ext4's.
    QString makeImage(const QByteArray &debugfsEdits = {}, const QString &features = {})
    {
        // -F lets mke2fs write over an existing image file, and -d fills the 32M file system from
        // the tree, so every call replaces the last image.
        const QString image = m_folder.filePath(QStringLiteral("image.ext4"));
        QStringList arguments{QStringLiteral("-q"),
                              QStringLiteral("-F"),
                              QStringLiteral("-t"),
                              QStringLiteral("ext4"),
                              QStringLiteral("-d"),
                              tree(),
                              image,
                              QStringLiteral("32M")};
        if (!features.isEmpty()) {
            arguments << QStringLiteral("-O") << features;
        }
        EXPECT_EQ(run(core::findProgram(QStringLiteral("mke2fs")), arguments), 0);
        // -w opens the image for writing, and -f - takes the commands from standard input, one per
        // line.
        if (!debugfsEdits.isEmpty()) {
            EXPECT_EQ(run(core::findProgram(QStringLiteral("debugfs")),
                          {QStringLiteral("-w"), QStringLiteral("-f"), QStringLiteral("-"), image},
                          debugfsEdits),
                      0);
        }
        return image;
    }

    std::map<std::string, Written> exported(const QString &image,
                                            const std::optional<IdMapping> &ids = std::nullopt)
    {
        const QString stream = m_folder.filePath(QStringLiteral("stream.tar"));
        // Truncated on each call, so the stream read back is this export's only.
        const int output = ::open(
            QFile::encodeName(stream).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        EXPECT_GE(output, 0);
        // The descriptor is closed on both paths; the exception is rethrown so callers can check
        // ImageExportError.
        try {
            Ext4ImageExport::write(image, output, ids);
        } catch (...) {
            ::close(output);
            throw;
        }
        ::close(output);
        return readStream(stream);
    }

    [[nodiscard]] QString tree() const { return m_folder.filePath(QStringLiteral("tree")); }
    QString put(const QString &name, const QByteArray &bytes, mode_t mode = 0644)
    {
        // Parent folders are made first. The mode is set by chmod after writing, so bits such as
        // 04755 or 02750 arrive whatever the umask.
        const QString path = tree() + u'/' + name;
        QDir().mkpath(QFileInfo(path).absolutePath());
        core::writeFileAtomically(path, bytes);
        ::chmod(QFile::encodeName(path).constData(), mode);
        return path;
    }

    // A file of the tree named by bytes, whatever their encoding.
    [[nodiscard]] QByteArray rawPath(const QByteArray &name) const
    {
        return QFile::encodeName(tree()) + '/' + name;
    }
    // Writes `bytes` at `offset` of the tree's file `name`, made when missing; `length` set.
    void putRaw(const QByteArray &name,
                const QByteArray &bytes,
                qint64 offset = 0,
                std::optional<qint64> length = std::nullopt)
    {
        // The name is decoded only to make the parent folders; the file itself is opened by its
        // raw bytes.
        QDir().mkpath(QFileInfo(QFile::decodeName(rawPath(name))).absolutePath());
        // Without O_TRUNC an existing file keeps its contents, so a second call can write further
        // on, as "sparse" does.
        const int file = ::open(rawPath(name).constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(file, 0);
        EXPECT_EQ(::pwrite(file, bytes.constData(), size_t(bytes.size()), offset), bytes.size());
        // ftruncate sets the length, and growing a file this way leaves a hole after the last
        // written byte.
        if (length) {
            EXPECT_EQ(::ftruncate(file, *length), 0);
        }
        ::close(file);
    }

    testing::TemporaryFolder m_folder;
};

TEST_F(Ext4ImageExportTest, WritesEveryEntryAsALayerHoldsIt)
{
    // 3 MiB of zeros with every 4093rd byte set to its index modulo 251, for example byte 4093 to
    // 77. Blocks therefore differ from one another, while most of the file stays zero.
    QByteArray large(qsizetype{3} * 1024 * 1024, '\0');
    for (qsizetype index = 0; index < large.size(); index += 4093) {
        large[index] = static_cast<char>(index % 251);
    }
    const QByteArray path
        = QFile::encodeName(put(QStringLiteral("a/b/program"), "#!/bin/sh\n", 04755));
    put(QStringLiteral("large"), large);
    ASSERT_EQ(
        ::symlink("a/b/program", QFile::encodeName(tree() + QStringLiteral("/link")).constData()),
        0);
    ASSERT_EQ(
        ::link(path.constData(), QFile::encodeName(tree() + QStringLiteral("/again")).constData()),
        0);
    const QByteArray fifo = QFile::encodeName(tree() + QStringLiteral("/fifo"));
    ASSERT_EQ(::mkfifo(fifo.constData(), 0600), 0);
    ASSERT_EQ(::chmod(fifo.constData(), 0620), 0);
    // The temporary folder's file system may refuse user attributes, so the attribute is checked
    // only when setting it worked.
    const bool attributes = ::setxattr(path.constData(), "user.note", "kept", 4, 0) == 0;

    // debugfs adds a block device node at /disk, which must stay out of the stream.
    const auto entries = exported(makeImage("mknod /disk b 8 0\n"));
    ASSERT_TRUE(entries.contains("./"));
    EXPECT_EQ(entries.at("./").type, unsigned(AE_IFDIR));
    const Written &program = entries.at("./a/b/program");
    EXPECT_EQ(program.type, unsigned(AE_IFREG));
    EXPECT_EQ(program.mode, 04755U);
    EXPECT_EQ(program.data, QByteArray("#!/bin/sh\n"));
    if (attributes) {
        EXPECT_EQ(program.attributes.at("user.note"), QByteArray("kept"));
    }
    EXPECT_EQ(entries.at("./large").data, large);
    EXPECT_EQ(entries.at("./link").linkTarget, QByteArray("a/b/program"));
    // The second name of a file is a hard link to the first one written.
    const bool againFirst = entries.at("./again").hardLinkTarget.isEmpty();
    EXPECT_EQ(againFirst ? program.hardLinkTarget : entries.at("./again").hardLinkTarget,
              QByteArray(againFirst ? "./again" : "./a/b/program"));
    EXPECT_EQ(entries.at("./fifo").type, unsigned(AE_IFIFO));
    // mkfifo's mode passes through the umask, so chmod sets 0620 exactly, and the export must keep
    // it.
    EXPECT_EQ(entries.at("./fifo").mode, 0620U);
    EXPECT_FALSE(entries.contains("./disk")) << "device nodes stay out";
}

// The service writes root file systems with the host's view of the container's ids; they come
// out as the container's, in owners, ACLs (in the form of their attribute) and file capabilities
// alike.
TEST_F(Ext4ImageExportTest, GivesIdsAsTheContainerHasThem)
{
    const IdMapping ids{1000, 1001, 100000, 200000};
    put(QStringLiteral("data"), "rows\n", 02750);
    QDir().mkpath(tree() + QStringLiteral("/inbox"));
    // A revision 3 capability granting CAP_NET_RAW, with its root id 1000 in the host's view.
    // Fields are little-endian, as stored in the attribute.
    vfs_ns_cap_data capability{};
    capability.magic_etc = htole32(VFS_CAP_REVISION_3 | VFS_CAP_FLAGS_EFFECTIVE);
    capability.data[0].permitted = htole32(1U << CAP_NET_RAW);
    capability.rootid = htole32(1000);
    const QString capabilityFile = m_folder.write(
        QStringLiteral("capability"),
        QByteArray(reinterpret_cast<const char *>(&capability), sizeof(capability)));
    // group::r-- with named entries under a mask of rw-, and a default ACL.
    const QString accessFile = m_folder.write(QStringLiteral("access"),
                                              aclValue({{ACL_USER_OBJ, 6},
                                                        {ACL_USER, 6, 101000},
                                                        {ACL_GROUP_OBJ, 4},
                                                        {ACL_GROUP, 6, 200999},
                                                        {ACL_MASK, 6},
                                                        {ACL_OTHER, 0}}));
    // The default ACL on inbox names group 1001, which must come out as group 0.
    const QString defaultFile = m_folder.write(QStringLiteral("default"),
                                               aclValue({{ACL_USER_OBJ, 7},
                                                         {ACL_GROUP_OBJ, 5},
                                                         {ACL_GROUP, 7, 1001},
                                                         {ACL_MASK, 7},
                                                         {ACL_OTHER, 0}}));
    // Sets owners as the host sees them: the root folder and inbox 1000:1001, and data
    // 100998:200998. The capability and both ACLs are stored through files debugfs reads.
    const QByteArray edits = "set_inode_field / uid 1000\nset_inode_field / gid 1001\n"
                             "set_inode_field /data uid 100998\nset_inode_field /data gid 200998\n"
                             "set_inode_field /inbox uid 1000\nset_inode_field /inbox gid 1001\n"
                             "ea_set -f "
                             + QFile::encodeName(capabilityFile)
                             + " /data security.capability\n"
                               "ea_set -f "
                             + QFile::encodeName(accessFile)
                             + " /data system.posix_acl_access\n"
                               "ea_set -f "
                             + QFile::encodeName(defaultFile)
                             + " /inbox system.posix_acl_default\n";

    const auto entries = exported(makeImage(edits), ids);
    EXPECT_EQ(entries.at("./").user, 0);
    EXPECT_EQ(entries.at("./").group, 0);
    const Written &data = entries.at("./data");
    // In these expectations, a host id 100000 + n or 200000 + n comes out as container id n + 1,
    // and 1000 and 1001 as 0. So 100998 and 200998 give 999, and in the ACL 101000 gives 1001 and
    // 200999 gives 1000.
    EXPECT_EQ(data.user, 999);
    EXPECT_EQ(data.group, 999);
    EXPECT_EQ(data.mode, 02750U);
    EXPECT_EQ(data.attributes.at("system.posix_acl_access"),
              aclValue({{ACL_USER_OBJ, 6},
                        {ACL_USER, 6, 1001},
                        {ACL_GROUP_OBJ, 4},
                        {ACL_GROUP, 6, 1000},
                        {ACL_MASK, 6},
                        {ACL_OTHER, 0}}));
    EXPECT_EQ(entries.at("./inbox/").attributes.at("system.posix_acl_default"),
              aclValue({{ACL_USER_OBJ, 7},
                        {ACL_GROUP_OBJ, 5},
                        {ACL_GROUP, 7, 0},
                        {ACL_MASK, 7},
                        {ACL_OTHER, 0}}));
    const QByteArray written = data.attributes.at("security.capability");
    ASSERT_EQ(written.size(), qsizetype(sizeof(capability)));
    vfs_ns_cap_data read{};
    std::memcpy(&read, written.constData(), sizeof(read));
    EXPECT_EQ(le32toh(read.rootid), 0U) << "rooted at the container's root";
    EXPECT_EQ(le32toh(read.data[0].permitted), 1U << CAP_NET_RAW);
    // The file system's own folder, host root's, is the new image's to make.
    EXPECT_FALSE(entries.contains("./lost+found/"));

    // Without a mapping, or in an image from before containers had ids of their own (its root
    // folder root's), the ids are the container's already.
    if (::geteuid() < IdMapping::containerIds) {
        // The image is rebuilt from the tree unedited, so it carries the running user's ids. When
        // that id lies below IdMapping::containerIds, it comes out unchanged despite the mapping.
        EXPECT_EQ(exported(makeImage(), ids).at("./data").user, qint64(::geteuid()));
    }
}

// An id of nobody in the container cannot come over: the export fails, naming the entry and the
// id, rather than give the entry to someone else.
TEST_F(Ext4ImageExportTest, RefusesAnIdOfNobodyInTheContainerNamingIt)
{
    const IdMapping ids{1000, 1001, 100000, 200000};
    put(QStringLiteral("data"), "rows\n", 04755);
    vfs_ns_cap_data capability{};
    // A capability rooted at host id 4242, which nothing in the mapping covers.
    capability.magic_etc = htole32(VFS_CAP_REVISION_3);
    capability.rootid = htole32(4242);
    const QByteArray capabilityFile = QFile::encodeName(m_folder.write(
        QStringLiteral("capability"),
        QByteArray(reinterpret_cast<const char *>(&capability), sizeof(capability))));
    const QByteArray accessFile = QFile::encodeName(m_folder.write(QStringLiteral("access"),
                                                                   aclValue({{ACL_USER_OBJ, 6},
                                                                             {ACL_GROUP_OBJ, 4},
                                                                             {ACL_GROUP, 4, 4242},
                                                                             {ACL_MASK, 4},
                                                                             {ACL_OTHER, 0}})));
    // Gives the root folder and data the host ids of the container's root, so the image counts as
    // shifted. Each case below adds one id outside the mapping.
    const QByteArray shifted = "set_inode_field / uid 1000\nset_inode_field / gid 1001\n"
                               "set_inode_field /data uid 1000\nset_inode_field /data gid 1001\n";
    // The root folder and data's group are 0, as in an image from before containers had ids of
    // their own. An owner of 70000 is still refused there.
    const QByteArray earlier = "set_inode_field / uid 0\nset_inode_field / gid 0\n"
                               "set_inode_field /data gid 0\n";
    struct Case
    {
        const char *what;
        QByteArray edits;
        QString says;
    };
    const Case cases[] = {
        {"an owner", shifted + "set_inode_field /data uid 4242\n", QStringLiteral("user 4242")},
        // One past the subordinate ids the container has.
        {"a group", shifted + "set_inode_field /data gid 265535\n", QStringLiteral("group 265535")},
        {"a group an ACL names",
         shifted + "ea_set -f " + accessFile + " /data system.posix_acl_access\n",
         QStringLiteral("group 4242")},
        {"an owner of an earlier image",
         earlier + "set_inode_field /data uid 70000\n",
         QStringLiteral("user 70000")},
        {"a file capability of another user",
         shifted + "ea_set -f " + capabilityFile + " /data security.capability\n",
         QStringLiteral("file capability")},
    };
    // Each case builds a fresh image. The refusal must name the entry ./data and the offending id
    // or the word capability.
    for (const Case &refused : cases) {
        SCOPED_TRACE(refused.what);
        const QString image = makeImage(refused.edits);
        try {
            (void)exported(image, ids);
            ADD_FAILURE() << "exported";
        } catch (const ImageExportError &error) {
            EXPECT_TRUE(error.description().contains(QStringLiteral("./data"))) << error.what();
            EXPECT_TRUE(error.description().contains(refused.says)) << error.what();
        }
    }
}

// Names are bytes: those that are UTF-8 and those that are not go out as they are, in any locale.
TEST_F(Ext4ImageExportTest, KeepsNamesByteForByteInAnyLocale)
{
    // A name with UTF-8 letters that must be written as the same bytes.
    const QByteArray certificate
        = "NetLock_Arany_=Class_Gold=_F\xc5\x91tan\xc3\xbas\xc3\xadtv\xc3\xa1ny.crt";
    // Bytes that are not valid UTF-8; QString could not carry them, which is why the tree is built
    // by raw path.
    const QByteArray binary = "\xff\xfe.bin";
    putRaw("certs/" + certificate, "cert\n");
    putRaw(binary, "bytes\n");
    // A hard link and a symbolic link with non-UTF-8 names, so link names and targets go through
    // the same byte path as file names.
    ASSERT_EQ(::link(rawPath(binary).constData(), rawPath("again-\xfe").constData()), 0);
    ASSERT_EQ(::symlink(binary.constData(), rawPath("to-\xfe").constData()), 0);
    ASSERT_EQ(
        ::symlink(("certs/" + certificate).constData(), rawPath("to-certificate").constData()), 0);
    const QString image = makeImage();

    // The process locale is saved and restored by the scope guard even when an assertion leaves
    // the test early.
    const std::string before = std::setlocale(LC_ALL, nullptr);
    const auto restore = qScopeGuard([&before] { std::setlocale(LC_ALL, before.c_str()); });
    // Exported under both the C and a UTF-8 locale, so any locale-dependent name conversion would
    // break one of the two runs.
    for (const char *locale : {"C", "C.UTF-8"}) {
        SCOPED_TRACE(locale);
        ASSERT_NE(std::setlocale(LC_ALL, locale), nullptr);
        const auto entries = exported(image);
        ASSERT_TRUE(entries.contains("./certs/" + certificate.toStdString()));
        EXPECT_EQ(entries.at("./certs/" + certificate.toStdString()).data, QByteArray("cert\n"));
        ASSERT_TRUE(entries.contains("./" + binary.toStdString()));
        ASSERT_TRUE(entries.contains("./again-\xfe"));
        const bool binaryFirst = entries.at("./" + binary.toStdString()).hardLinkTarget.isEmpty();
        EXPECT_EQ(binaryFirst ? entries.at("./again-\xfe").hardLinkTarget
                              : entries.at("./" + binary.toStdString()).hardLinkTarget,
                  binaryFirst ? "./" + binary : QByteArray("./again-\xfe"));
        EXPECT_EQ(entries.at("./to-\xfe").linkTarget, binary);
        EXPECT_EQ(entries.at("./to-certificate").linkTarget, "certs/" + certificate);
    }
}

// Holes go out as holes: what a sparse file writes is its data, whatever its length.
TEST_F(Ext4ImageExportTest, WritesHolesAsHoles)
{
    constexpr qint64 mebibyte = qint64{1} << 20;
    const QByteArray head(4096, 'h');
    putRaw("sparse", head);
    // "tail" lands at 64 MiB + 1 in a 96 MiB file, leaving holes from 4 KiB to 64 MiB and after
    // the tail.
    putRaw("sparse", "tail", 64 * mebibyte + 1, 96 * mebibyte);
    // No bytes at all, only a length of 32 MiB, so the whole file is one hole.
    putRaw("hole", {}, 0, 32 * mebibyte);

    const auto entries = exported(makeImage());
    const Written &written = entries.at("./sparse");
    EXPECT_EQ(written.size, 96 * mebibyte);
    // Only the head and the tail carry data; the holes between and after them add no regions.
    ASSERT_EQ(written.regions.size(), 2U);
    EXPECT_EQ(written.regions.at(0), head);
    ASSERT_TRUE(written.regions.contains(64 * mebibyte));
    // Data is found block by block, so the second region starts at the 64 MiB boundary, and its
    // first byte is the zero before "tail".
    EXPECT_TRUE(written.regions.at(64 * mebibyte).startsWith(QByteArray("\0tail", 5)));
    EXPECT_EQ(entries.at("./hole").size, 32 * mebibyte);
    EXPECT_TRUE(entries.at("./hole").regions.empty());
    // With 128 MiB of holes in the two files, a stream under 1 MiB shows that no hole was written
    // as zeros.
    EXPECT_LT(QFileInfo(m_folder.filePath(QStringLiteral("stream.tar"))).size(), mebibyte);
}

// Space reserved by fallocate (unwritten extents) reads as zeros and takes no room in the image
// file: it goes out as a hole, also beside written data and in a map deep enough to have index
// blocks.
TEST_F(Ext4ImageExportTest, WritesReservedSpaceAsHoles)
{
    constexpr qint64 mebibyte = qint64{1} << 20;
    // Eight 4 KiB pieces, one at the start of each of the first eight MiB, in a 16 MiB file that
    // is zero elsewhere.
    QByteArray expected(16 * mebibyte, '\0');
    for (char piece = 0; piece < 8; ++piece) {
        const QByteArray bytes(4096, static_cast<char>('a' + piece));
        putRaw("reserved", bytes, piece * mebibyte);
        expected.replace(piece * mebibyte, bytes.size(), bytes);
    }
    putRaw("reserved", {}, 0, 16 * mebibyte);

    // In blocks (of 1 KiB in an image this small): after the first written piece and after the
    // last one, then a hole to the end.
    const QByteArray reserving = "fallocate /reserved 4 1000\nfallocate /reserved 7172 12000\n";
    // Blocks are 1 KiB, so the first piece fills blocks 0 to 3, and reserving from block 4 to 1000
    // lies just after it. 7172 is 7 × 1024 + 4, just after the last piece at 7 MiB, and reserving
    // runs to block 12000. From there to 16 MiB is a plain hole.
    const auto entries = exported(makeImage(reserving));
    const Written &written = entries.at("./reserved");
    EXPECT_EQ(written.size, 16 * mebibyte);
    // At exactly 16 MiB the data is rebuilt whole, and the reserved extents must read as zeros.
    EXPECT_EQ(written.data, expected);
    // Exactly eight regions of 4096 bytes, each on a MiB boundary: the reserved extents add no
    // data regions.
    ASSERT_EQ(written.regions.size(), 8U);
    for (const auto &[offset, bytes] : written.regions) {
        EXPECT_EQ(offset % mebibyte, 0);
        EXPECT_EQ(bytes.size(), 4096);
    }
    EXPECT_LT(QFileInfo(m_folder.filePath(QStringLiteral("stream.tar"))).size(), mebibyte);

    // Without a readable extent map, data cannot be told from reserved space.
    try {
        (void)exported(makeImage(reserving + "set_inode_field /reserved block[0] 0\n"));
        ADD_FAILURE() << "exported without its extent map";
    } catch (const ImageExportError &error) {
        // With block[0] zeroed, the file's extent map cannot be read. The export refuses it,
        // naming the entry and the reason, rather than guess which blocks hold data.
        EXPECT_TRUE(error.description().contains(QStringLiteral("./reserved"))) << error.what();
        EXPECT_TRUE(error.description().contains(QStringLiteral("space only reserved")))
            << error.what();
    }
}

// ext4 keeps the data of small files and folders in an attribute of their own where it may: that
// is data, and no attribute a container could set.
TEST_F(Ext4ImageExportTest, LeavesInlineDataAndTheHostsLabelOutOfTheAttributes)
{
    put(QStringLiteral("folder/small"), "tiny\n");

    // The inline_data feature lets the small file and its folder keep their data in the inode, and
    // debugfs gives the file a security label. Neither may surface as an attribute.
    const auto entries = exported(
        makeImage("ea_set /folder/small security.selinux system_u:object_r:unlabeled_t:s0\n",
                  QStringLiteral("inline_data")));
    // The inline bytes still arrive as the file's data.
    EXPECT_EQ(entries.at("./folder/small").data, QByteArray("tiny\n"));
    EXPECT_TRUE(entries.at("./folder/small").attributes.empty());
    EXPECT_TRUE(entries.at("./folder/").attributes.empty());
}

TEST_F(Ext4ImageExportTest, ADamagedImageIsRefusedNamingIt)
{
    const QString image = m_folder.filePath(QStringLiteral("damaged.ext4"));
    // One MiB of 'x' bytes, which is not an ext4 image. The refusal must name the image's path.
    core::writeFileAtomically(image, QByteArray(1 << 20, 'x'));
    try {
        (void)exported(image);
        FAIL() << "a damaged image was read";
    } catch (const ImageExportError &error) {
        EXPECT_TRUE(error.description().contains(image)) << error.what();
    }
}

} // namespace
} // namespace tavolen::containers
