/*
 * Builds a host tree with shifted owners, UTF-8 and non-UTF-8 names, hard and symbolic links,
 * ACLs, a file capability, a sparse file and set-ID bits. It then packs the tree into an ext4
 * image with mke2fs, exports that image as a tar stream through the export program, and unpacks
 * the stream with LayerUnpacker under the same id mapping. keptOf gathers what each entry must
 * keep, and the fixture supplies the temporary folder and the byte-path helper. The test compares
 * every listed entry with its source, then checks the hard link count and the sparse file's block
 * use.
 */
#include "containers/LayerUnpacker.h"
#include "core/CommandRunning.h"
#include "core/FileDescriptor.h"
#include "core/Files.h"

#include "support/AclValue.h"
#include "support/PrintTo.h"
#include "support/TemporaryFolder.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QtEndian>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/posix_acl.h>
#include <linux/posix_acl_xattr.h>
#include <map>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <tuple>
#include <unistd.h>

namespace tavolen::containers {
namespace {

// The ids of the image's user and of their subordinate ranges, as the host sees them.
constexpr IdMapping ids{3000, 3001, 200000, 300000};
// Only used for the sparse file's tail offset of 256 MiB plus one byte.
constexpr qint64 mebibyte = qint64{1} << 20;

// Every owner in the tree goes through these, so the source tree already carries the host view of
// each id.
uid_t hostUser(uid_t container)
{
    return ids.hostUserId(container);
}
gid_t hostGroup(gid_t container)
{
    return ids.hostGroupId(container);
}

using testing::aclValue;

// What a round trip must keep of an entry.
struct Kept
{
    // The whole st_mode, type bits and set-ID bits included, so a change of file type also fails
    // the comparison.
    unsigned int mode = 0;
    uid_t user = 0;
    gid_t group = 0;
    // Zero for folders, so directory sizes, which follow the filesystem's own layout, never cause
    // a mismatch.
    qint64 size = 0;
    QByteArray linkTarget;
    // SHA-256 of a regular file's bytes; empty for every other kind of entry.
    QByteArray contentHash;
    // Keyed by extended attribute name; std::map ordering makes the comparison independent of
    // listing order.
    std::map<QByteArray, QByteArray> attributes;

    // Compares every field, so any one difference fails EXPECT_EQ, and PrintTo below renders both
    // sides.
    friend bool operator==(const Kept &, const Kept &) = default;
};

// Prints the mode in octal and hashes and attribute values in hex; gtest finds it by
// argument-dependent lookup in this namespace.
void PrintTo(const Kept &kept, std::ostream *out)
{
    *out << "mode " << std::oct << kept.mode << std::dec << ", owner " << kept.user << ':'
         << kept.group << ", size " << kept.size << ", link \"" << kept.linkTarget.toStdString()
         << "\", content " << kept.contentHash.toHex().toStdString() << ", attributes";
    for (const auto &[name, value] : kept.attributes) {
        *out << ' ' << name.toStdString() << '=' << value.toHex().toStdString();
    }
}

// Uses lstat, readlink and the l-prefixed xattr calls, so a symbolic link is described itself and
// never through its target.
Kept keptOf(const QByteArray &path)
{
    Kept kept;
    struct stat info
    {};
    if (::lstat(path.constData(), &info) != 0) {
        ADD_FAILURE() << "missing: " << path.toStdString();
        return kept;
    }
    kept.mode = info.st_mode;
    kept.user = info.st_uid;
    kept.group = info.st_gid;
    kept.size = S_ISDIR(info.st_mode) ? 0 : info.st_size;
    if (S_ISLNK(info.st_mode)) {
        // readlink writes no terminator; a negative length clamps to zero and leaves the target
        // empty.
        QByteArray target(PATH_MAX, '\0');
        const ssize_t length = ::readlink(path.constData(), target.data(), size_t(target.size()));
        kept.linkTarget = target.left(std::max<qsizetype>(length, 0));
        // Returns before the attribute listing, so attributes of symbolic links are not compared.
        return kept;
    }
    if (S_ISREG(info.st_mode)) {
        const int file = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
        QCryptographicHash hash(QCryptographicHash::Sha256);
        QByteArray buffer(1 << 20, '\0');
        ssize_t got = 0;
        // Reads in 1 MiB chunks; holes read back as zeros, so the hash covers logical content, not
        // allocation.
        while ((got = ::read(file, buffer.data(), size_t(buffer.size()))) > 0) {
            hash.addData(QByteArrayView(buffer.constData(), got));
        }
        ::close(file);
        kept.contentHash = hash.result();
    }
    // The name list is NUL-separated in a 4096-byte buffer; a negative result gives an empty list,
    // and the trailing empty piece from split is skipped below.
    QByteArray names(4096, '\0');
    const ssize_t listed = ::llistxattr(path.constData(), names.data(), size_t(names.size()));
    for (const QByteArray &name : names.left(std::max<qsizetype>(listed, 0)).split('\0')) {
        if (name.isEmpty()) {
            continue;
        }
        // Each value is read into at most 4096 bytes and trimmed to the returned size, or to empty
        // on failure.
        QByteArray value(4096, '\0');
        const ssize_t size
            = ::lgetxattr(path.constData(), name.constData(), value.data(), size_t(value.size()));
        kept.attributes[name] = value.left(std::max<qsizetype>(size, 0));
    }
    return kept;
}

// One shifted image that holds what a database's image may hold is read out by the real
// program, in the C locale, and unpacked by the real unpacker: every entry comes back as it was,
// names, owners, modes, ACLs, capabilities and holes alike.
class ImageRoundTripRootTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Setting arbitrary owners and writing security.capability need an effective user id of 0,
        // so the test is skipped otherwise.
        if (::geteuid() != 0) {
            GTEST_SKIP() << "owners and file capabilities need root";
        }
    }

    // Names that are not UTF-8 do not survive QDir: the trees go by descriptor.
    void TearDown() override
    {
        // Each tree is removed on its own, and an exception is reported as a failure, so one
        // failing removal still lets the other tree go.
        for (const QString &name : {QStringLiteral("tree"), QStringLiteral("target")}) {
            try {
                core::removeTree(m_folder.filePath(name));
            } catch (const std::exception &error) {
                ADD_FAILURE() << error.what();
            }
        }
    }

    // Joins the encoded folder path and the raw name bytes, so non-UTF-8 names never pass through
    // QString; an empty name yields the folder path with a trailing slash.
    [[nodiscard]] QByteArray in(const QString &folder, const QByteArray &name) const
    {
        return QFile::encodeName(m_folder.filePath(folder)) + '/' + name;
    }

    testing::TemporaryFolder m_folder;
};

TEST_F(ImageRoundTripRootTest, KeepsEveryNameOwnerModeAttributeAndHole)
{
    // A nested path whose last component holds multibyte UTF-8.
    const QByteArray certificate = "usr/share/ca-certificates/mozilla/"
                                   "NetLock_Arany_=Class_Gold=_F\xc5\x91tan\xc3\xbas\xc3\xadtv"
                                   "\xc3\xa1ny.crt";
    // A name holding bytes that are not valid UTF-8.
    const QByteArray binary = "\xff\xfe.bin";
    const auto tree = [this](const QByteArray &name) { return in(QStringLiteral("tree"), name); };
    // Opens without O_TRUNC, so a second call on the same name writes more bytes into the existing
    // file at the offset. fchmod comes after fchown because chown on a regular file clears
    // set-user-ID bits, which would drop the 04755 of "setuid".
    const auto file = [&](const QByteArray &name,
                          const QByteArray &bytes,
                          mode_t mode,
                          uid_t user,
                          gid_t group,
                          qint64 offset = 0) {
        const int fd = ::open(tree(name).constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0) << name.toStdString();
        EXPECT_EQ(::pwrite(fd, bytes.constData(), size_t(bytes.size()), offset), bytes.size());
        EXPECT_EQ(::fchown(fd, user, group), 0);
        EXPECT_EQ(::fchmod(fd, mode), 0);
        ::close(fd);
    };
    // mkdir's mode is reduced by the umask, so chmod after chown sets the exact mode, the
    // set-group-ID bit included.
    const auto folder = [&](const QByteArray &name, mode_t mode, uid_t user, gid_t group) {
        ASSERT_EQ(::mkdir(tree(name).constData(), mode), 0) << name.toStdString();
        EXPECT_EQ(::chown(tree(name).constData(), user, group), 0);
        EXPECT_EQ(::chmod(tree(name).constData(), mode), 0);
    };
    const auto link = [&](const QByteArray &name, const QByteArray &target) {
        ASSERT_EQ(::symlink(target.constData(), tree(name).constData()), 0);
        // lchown changes the link itself; every link here belongs to the shifted root.
        EXPECT_EQ(::lchown(tree(name).constData(), hostUser(0), hostGroup(0)), 0);
    };
    // setxattr follows links, so this is only used on files and folders.
    const auto attribute = [&](const QByteArray &name, const char *key, const QByteArray &value) {
        ASSERT_EQ(
            ::setxattr(tree(name).constData(), key, value.constData(), size_t(value.size()), 0), 0)
            << name.toStdString() << ' ' << key;
    };

    // The empty name is the tree root, created first so the rest can go inside it.
    folder("", 0755, hostUser(0), hostGroup(0));
    for (const QByteArray &name : {QByteArray("usr"),
                                   QByteArray("usr/share"),
                                   QByteArray("usr/share/ca-certificates"),
                                   QByteArray("usr/share/ca-certificates/mozilla")}) {
        folder(name, 0755, hostUser(0), hostGroup(0));
    }
    file(certificate, "certificate\n", 0644, hostUser(0), hostGroup(0));
    link("to-certificate", certificate);
    file(binary, "bytes\n", 0640, hostUser(1000), hostGroup(1000));
    // A second name for the same inode, checked later through its link count.
    ASSERT_EQ(::link(tree(binary).constData(), tree("again-\xfe").constData()), 0);
    link("to-\xfe", binary);
    // group::r-- beside named entries, under a mask of rw-.
    file("shared", "rows\n", 0640, hostUser(999), hostGroup(999));
    // Each entry is a tag and permission bits, plus a host id for named entries.
    attribute("shared",
              "system.posix_acl_access",
              aclValue({{ACL_USER_OBJ, 6},
                        {ACL_USER, 6, hostUser(1000)},
                        {ACL_GROUP_OBJ, 4},
                        {ACL_GROUP, 6, hostGroup(1000)},
                        {ACL_MASK, 6},
                        {ACL_OTHER, 0}}));
    folder("inbox", 0750, hostUser(999), hostGroup(999));
    attribute("inbox",
              "system.posix_acl_default",
              aclValue({{ACL_USER_OBJ, 7},
                        {ACL_GROUP_OBJ, 5},
                        {ACL_GROUP, 7, hostGroup(1000)},
                        {ACL_MASK, 7},
                        {ACL_OTHER, 0}}));
    file("ping", "#!/bin/sh\n", 0755, hostUser(0), hostGroup(0));
    // The revision 3 form carries rootid, here the host view of container root. The effective flag
    // is set, CAP_NET_RAW is the only permitted bit, and the fields are little-endian as the
    // attribute stores them.
    vfs_ns_cap_data capability{};
    capability.magic_etc = htole32(VFS_CAP_REVISION_3 | VFS_CAP_FLAGS_EFFECTIVE);
    capability.data[0].permitted = htole32(1U << CAP_NET_RAW);
    capability.rootid = htole32(hostUser(0));
    attribute("ping",
              "security.capability",
              QByteArray(reinterpret_cast<const char *>(&capability), sizeof(capability)));
    // The first call writes 4096 bytes at offset 0; the second writes "tail" at 268435457, so the
    // size is 268435461 bytes with a hole between.
    file("sparse", QByteArray(4096, 'h'), 0600, hostUser(999), hostGroup(999));
    file("sparse", "tail", 0600, hostUser(999), hostGroup(999), 256 * mebibyte + 1);
    file("setuid", "#!/bin/sh\n", 04755, hostUser(0), hostGroup(0));
    folder("setgid", 02775, hostUser(100), hostGroup(100));

    // The image is 64M while the sparse file's size is over 256 MiB, so mke2fs can only succeed if
    // it keeps the hole.
    const QString image = m_folder.filePath(QStringLiteral("rootfs.ext4"));
    QProcess mke2fs;
    mke2fs.setProcessChannelMode(QProcess::MergedChannels);
    // root_owner gives the image root the host view of container root, and -d fills the image from
    // the tree.
    mke2fs.start(core::findProgram(QStringLiteral("mke2fs")),
                 {QStringLiteral("-q"),
                  QStringLiteral("-t"),
                  QStringLiteral("ext4"),
                  QStringLiteral("-E"),
                  QStringLiteral("root_owner=%1:%2").arg(hostUser(0)).arg(hostGroup(0)),
                  QStringLiteral("-d"),
                  m_folder.filePath(QStringLiteral("tree")),
                  image,
                  QStringLiteral("64M")});
    ASSERT_TRUE(mke2fs.waitForFinished(60000));
    ASSERT_EQ(mke2fs.exitCode(), 0) << mke2fs.readAll().toStdString();

    const QString stream = m_folder.filePath(QStringLiteral("stream.tar"));
    QProcess exporting;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
    exporting.setProcessEnvironment(environment);
    // The tar stream is whatever the program writes to standard output.
    exporting.setStandardOutputFile(stream);
    // The mapping is passed as user:group:first subordinate user:first subordinate group.
    exporting.start(QStringLiteral(TAVOLEN_IMAGE_EXPORT_PROGRAM),
                    {QStringLiteral("--ids"),
                     QStringLiteral("%1:%2:%3:%4")
                         .arg(ids.user)
                         .arg(ids.group)
                         .arg(ids.firstSubordinateUser)
                         .arg(ids.firstSubordinateGroup),
                     image});
    ASSERT_TRUE(exporting.waitForFinished(120000));
    ASSERT_EQ(exporting.exitCode(), 0) << exporting.readAllStandardError().toStdString();

    const QString target = m_folder.filePath(QStringLiteral("target"));
    ASSERT_TRUE(QDir().mkpath(target));
    LayerUnpacker::Options options;
    // Unpacking with the same mapping as the export lets owners come back as the same host ids.
    options.owners = ids;
    // The root's own metadata comes back separately in rootFolder and is applied to the target
    // through a descriptor; this must happen before "the root folder" case is compared.
    const LayerUnpacker::Result result = LayerUnpacker::unpackBlocking({stream}, target, options);
    ASSERT_TRUE(result.rootFolder.has_value());
    const core::FileDescriptor root(
        ::open(QFile::encodeName(target).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    LayerUnpacker::applyRootFolder(root.get(), *result.rootFolder, target);
    // Any attribute the unpacker could not set would appear here and fail the test.
    EXPECT_EQ(result.skippedAttributes, QStringList());

    // Each case pairs a label for SCOPED_TRACE with a name relative to both trees.
    const std::pair<const char *, QByteArray> cases[] = {
        {"the root folder", ""},
        {"a UTF-8 name", certificate},
        {"a link to a UTF-8 name", "to-certificate"},
        {"a name that is not UTF-8", binary},
        {"a second name of it", "again-\xfe"},
        {"a link to it", "to-\xfe"},
        {"an access ACL with a mask over group::r--", "shared"},
        {"a default ACL", "inbox"},
        {"a file capability", "ping"},
        {"a file with a hole", "sparse"},
        {"a set-user-ID file", "setuid"},
        {"a set-group-ID folder", "setgid"},
    };
    for (const auto &[what, name] : cases) {
        SCOPED_TRACE(what);
        EXPECT_EQ(keptOf(in(QStringLiteral("target"), name)), keptOf(tree(name)));
    }
    struct stat source
    {};
    struct stat unpacked
    {};
    ASSERT_EQ(::stat(tree(binary).constData(), &source), 0);
    ASSERT_EQ(::stat(in(QStringLiteral("target"), "again-\xfe").constData(), &unpacked), 0);
    // Two links means the hard link came back as one inode rather than two copies.
    EXPECT_EQ(unpacked.st_nlink, 2U) << "still one file of two names";
    ASSERT_EQ(::stat(tree("sparse").constData(), &source), 0);
    ASSERT_EQ(::stat(in(QStringLiteral("target"), "sparse").constData(), &unpacked), 0);
    // st_blocks counts 512-byte units, so this allows 8 KiB beyond the source; a filled hole would
    // need roughly 524288 more blocks.
    EXPECT_LE(unpacked.st_blocks, source.st_blocks + 16) << "the hole is still a hole";
}

} // namespace
} // namespace tavolen::containers
