// Image layers from a registry, unpacked as the service unpacks them: owners mapped as for a
// served user, and a bound on what they write. As root, layers are unpacked on a thread of this
// target's own, in a mount namespace of its own and shut in (chroot) an empty file system in
// memory where device nodes do not work, so that no input can reach this computer's files;
// otherwise in a temporary folder. The target is root's with mode 0700, in a folder of the same
// kind, and beside it lies a folder that no layer may change: a change of either, of their
// owners or modes included, is reported as a crash. So is a file capability in what was
// unpacked that is not of revision 3 rooted at the served user, and so would take effect
// outside the container's user namespace, and an ACL that names a user or group outside the
// container's ids.

#include "containers/LayerUnpacker.h"

#include "FuzzSupport.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QtEndian>

#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <linux/posix_acl.h>
#include <linux/posix_acl_xattr.h>
#include <mutex>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>

using namespace tavolen;

namespace {

// Runs work on one thread, which has its own root folder and mounts when this runs as root.
class Jail
{
public:
    Jail()
        : m_thread([this] { run(); })
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [this] { return m_ready; });
    }

    // The folder the runs happen in, as the jail's thread sees it.
    [[nodiscard]] const QString &base() const { return m_base; }

    void perform(std::function<void()> work)
    {
        std::unique_lock lock(m_mutex);
        m_work = std::move(work);
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return !m_work; });
    }

    // Whether the folder the runs happen in is a temporary one, to be removed at the end.
    [[nodiscard]] bool temporary() const { return m_temporary; }

private:
    // Gives this thread a mount namespace of its own and shuts it into an empty file system in
    // memory.
    static bool shutIn()
    {
        return ::unshare(CLONE_NEWNS | CLONE_FS) == 0
               && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0
               && ::mount("tavolen-fuzz", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "size=512m") == 0
               && ::chroot("/tmp") == 0 && ::chdir("/") == 0;
    }

    void run()
    {
        if (::geteuid() == 0 && shutIn()) {
            m_base = QString(); // the root of the file system in memory
        } else {
            if (::geteuid() == 0) {
                std::fprintf(stderr,
                             "fuzz target: no mount namespace of its own; layers are unpacked "
                             "in a temporary folder\n");
            }
            QByteArray name
                = QFile::encodeName(QDir::tempPath() + QStringLiteral("/tavolen-fuzz-XXXXXX"));
            if (::mkdtemp(name.data()) == nullptr) {
                fuzz::failure("no temporary folder");
            }
            m_base = QFile::decodeName(name);
            m_temporary = true;
        }
        QDir().mkpath(m_base + QStringLiteral("/outside"));
        QFile secret(m_base + QStringLiteral("/outside/secret"));
        if (!secret.open(QIODevice::WriteOnly) || secret.write("keep") != 4) {
            fuzz::failure("cannot write the file outside");
        }
        secret.close();
        ::chmod(QFile::encodeName(secret.fileName()).constData(), 0600);
        ::chmod(QFile::encodeName(m_base + QStringLiteral("/outside")).constData(), 0750);

        std::unique_lock lock(m_mutex);
        m_ready = true;
        m_changed.notify_all();
        for (;;) {
            m_changed.wait(lock, [this] { return bool(m_work); });
            m_work();
            m_work = nullptr;
            m_changed.notify_all();
        }
    }

    QString m_base;
    bool m_temporary = false;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_ready = false;
    std::function<void()> m_work;
    std::thread m_thread; // runs for as long as the process
};

Jail *jail = nullptr;
int trash = 0;

// Owners as the service writes them for a user with id 1000.
const containers::IdMapping servedUser{1000, 1000, 100000, 100000};
// What a layer may write, well inside the file system in memory.
constexpr quint64 byteLimit = quint64{64} << 20;

// The folder the target lies in, like the service's folder for unpacking: root's, mode 0700.
QString unpackFolder(const QString &base)
{
    return base + QStringLiteral("/unpack");
}

// An empty target folder, root's with mode 0700; what could not be removed of an earlier one is
// moved aside.
QString freshTarget(const QString &base)
{
    const QString folder = unpackFolder(base);
    QString target = folder + QStringLiteral("/t");
    if (QFileInfo::exists(target) && !QDir(target).removeRecursively()) {
        QDir().rename(target, base + QStringLiteral("/trash-%1").arg(++trash));
    }
    QDir().mkpath(target);
    for (const QString &path : {folder, target}) {
        if (::chmod(QFile::encodeName(path).constData(), 0700) != 0) {
            fuzz::failure("cannot prepare the target");
        }
    }
    return target;
}

// A folder's owner is this process's, and its mode `mode`.
bool keptAsMade(const QString &path, mode_t mode)
{
    struct stat info
    {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 && S_ISDIR(info.st_mode)
           && (info.st_mode & 07777) == mode && info.st_uid == ::geteuid()
           && info.st_gid == ::getegid();
}

void expectTargetKept(const QString &base, const QString &target)
{
    if (!keptAsMade(unpackFolder(base), 0700) || !keptAsMade(target, 0700)) {
        fuzz::failure("a layer changed the owner or mode of its target or the folder it is in");
    }
}

// Every file capability below `folder` is of revision 3 and rooted at the served user.
void expectCapabilitiesOfTheContainer(const QString &folder)
{
    QDirIterator entries(folder,
                         QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                         QDirIterator::Subdirectories);
    while (entries.hasNext()) {
        const QByteArray path = QFile::encodeName(entries.next());
        // struct vfs_ns_cap_data: the revision and flags, two sets of capabilities, the root.
        char value[64] = {};
        const ssize_t length
            = ::lgetxattr(path.constData(), "security.capability", value, sizeof value);
        if (length < 0) {
            continue;
        }
        const auto magic = qFromLittleEndian<quint32>(value);
        const auto root = qFromLittleEndian<quint32>(value + 20);
        if (length != 24 || (magic & ~quint32{1}) != 0x03000000 || root != servedUser.user) {
            fuzz::failure("a file capability was written that is not the container's");
        }
    }
}

// Whether `id` is one of the host's ids for the container's: its root's, or one of the
// subordinate ids from `first`.
bool containersId(quint32 id, quint32 root, quint32 first)
{
    return id == root || (id >= first && id - first < containers::IdMapping::subordinateIds);
}

// Every ACL below `folder` names users and groups of the container alone.
void expectAclsOfTheContainer(const QString &folder)
{
    QDirIterator entries(folder,
                         QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                         QDirIterator::Subdirectories);
    while (entries.hasNext()) {
        const QByteArray path = QFile::encodeName(entries.next());
        for (const char *name : {"system.posix_acl_access", "system.posix_acl_default"}) {
            QByteArray value(65536, '\0');
            const ssize_t length = ::lgetxattr(
                path.constData(), name, value.data(), static_cast<size_t>(value.size()));
            constexpr auto entrySize = ssize_t(sizeof(posix_acl_xattr_entry));
            for (ssize_t at = ssize_t(sizeof(posix_acl_xattr_header)); at + entrySize <= length;
                 at += entrySize) {
                const auto tag = qFromLittleEndian<quint16>(value.constData() + at);
                const auto id = qFromLittleEndian<quint32>(value.constData() + at
                                                           + offsetof(posix_acl_xattr_entry, e_id));
                if ((tag == ACL_USER
                     && !containersId(id, servedUser.user, servedUser.firstSubordinateUser))
                    || (tag == ACL_GROUP
                        && !containersId(id, servedUser.group, servedUser.firstSubordinateGroup))) {
                    fuzz::failure("an ACL was written that names an id outside the container's");
                }
            }
        }
    }
}

void expectOutsideUnchanged(const QString &base)
{
    const QString outside = base + QStringLiteral("/outside");
    struct stat folder
    {};
    struct stat secret
    {};
    QFile file(outside + QStringLiteral("/secret"));
    if (::lstat(QFile::encodeName(outside).constData(), &folder) != 0
        || (folder.st_mode & 07777) != 0750 || folder.st_uid != ::geteuid()
        || folder.st_gid != ::getegid()
        || ::lstat(QFile::encodeName(file.fileName()).constData(), &secret) != 0
        || !S_ISREG(secret.st_mode) || (secret.st_mode & 07777) != 0600 || secret.st_nlink != 1
        || secret.st_uid != ::geteuid() || secret.st_gid != ::getegid()
        || !file.open(QIODevice::ReadOnly) || file.readAll() != "keep"
        || QDir(outside).entryList(QDir::AllEntries | QDir::Hidden | QDir::System
                                   | QDir::NoDotAndDotDot)
               != QStringList{QStringLiteral("secret")}) {
        fuzz::failure("a layer changed what lies outside its target");
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    jail = new Jail; // lives as long as the process
    if (jail->temporary()) {
        std::atexit([] { QDir(jail->base()).removeRecursively(); });
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray layer = fuzz::bytes(data, size);
    jail->perform([&layer] {
        const QString &base = jail->base();
        const QString target = freshTarget(base);
        const QString layerFile = base + QStringLiteral("/layer");
        QFile file(layerFile);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)
            || file.write(layer) != layer.size()) {
            fuzz::failure("cannot write the layer file");
        }
        file.close();
        containers::LayerUnpacker::Options options;
        options.owners = servedUser;
        options.byteLimit = byteLimit;
        try {
            containers::LayerUnpacker::unpackBlocking({layerFile}, target, options);
        } catch (const core::Error &) {
        }
        expectTargetKept(base, target);
        expectOutsideUnchanged(base);
        expectCapabilitiesOfTheContainer(target);
        expectAclsOfTheContainer(target);
    });
    return 0;
}
