/*
 * Keeps the service's root-owned state folder (runc state, the init mount, the containers' root
 * and unpack mounts, bundles and staged shared folders) and the bridge network that containers
 * join. open() must run first: it prepares the folder layout, mounts a read-only init file system
 * made from tini, sets up the network and its address leases, and starts watching the host's
 * network. Network changes are serialized through m_networkChange, a future that a NetworkChange
 * holds open while a change runs. When the host's own networks overlap the bridge, the bridge
 * withdraws, and requireFreeNetwork() sets up another network. Helpers claim root file system
 * images before filling them or giving back their room, stage and release shared folders, clear
 * one container's leftovers, and clear mounts left by an earlier service process.
 */
#include "containers/ContainerHost.h"

#include "containers/ContainerError.h"
#include "containers/ContainerResolvConf.h"
#include "containers/InitFileSystem.h"
#include "containers/NetworkError.h"
#include "core/FileDescriptor.h"
#include "core/Files.h"
#include "core/SystemLog.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPromise>

#include <qcoro/qcorofuture.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <fcntl.h>
#include <functional>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace tavolen::containers {

namespace {

// Mounts stacked at one mount point that are taken off, at most.
constexpr int stackedMountLimit = 16;

// Whether `parts` (a path below the state folder) is a mount point of its layout: "init",
// "rootfs/<id>", "unpack/<id>" or "shared/<id>/<n>".
bool isStateMountPoint(const QStringList &parts)
{
    // Empty, "." and ".." parts are refused, so "rootfs//a" (parts "rootfs", "", "a") or
    // "rootfs/../init" never counts as a mount point of the layout.
    for (const QString &part : parts) {
        if (part.isEmpty() || part == u"." || part == u"..") {
            return false;
        }
    }
    // The part count picks the layout: one part must be "init", two must start with "rootfs" or
    // "unpack", and three must start with "shared"; the later parts may be any non-empty names.
    switch (parts.size()) {
    case 1:
        return parts.at(0) == u"init";
    case 2:
        return parts.at(0) == u"rootfs" || parts.at(0) == u"unpack";
    case 3:
        return parts.at(0) == u"shared";
    default:
        return false;
    }
}

// Unmounts the top mount at `mountPoint`, which an earlier service process left; lazily when it
// is busy. Adds what became of it to `report`; false when it stays.
bool unmountEarlier(const QString &mountPoint, QStringList &report)
{
    const QByteArray path = QFile::encodeName(mountPoint);
    // UMOUNT_NOFOLLOW keeps a link placed at the mount point from being followed. Success returns
    // true, so the caller tries again for a mount stacked below this one.
    if (::umount2(path.constData(), UMOUNT_NOFOLLOW) == 0) {
        report.append(QStringLiteral("Unmounted %1, which an earlier service process left mounted.")
                          .arg(mountPoint));
        return true;
    }
    // Saved at once: the lazy detach below sets errno again.
    int error = errno;
    // Only a busy mount is detached lazily; any other failure goes straight to the report.
    if (error == EBUSY) {
        // Whoever still works in it keeps it; nothing here reaches it any more.
        if (::umount2(path.constData(), MNT_DETACH | UMOUNT_NOFOLLOW) == 0) {
            report.append(QStringLiteral("Detached %1, which an earlier service process left "
                                         "mounted: it is in use (a process works in it or holds "
                                         "one of its files open), and its file system stays "
                                         "until the last of them lets go.")
                              .arg(mountPoint));
            return true;
        }
        // The detach's own error replaces EBUSY in the report.
        error = errno;
    }
    report.append(QStringLiteral("%1, which an earlier service process left mounted, could not be "
                                 "unmounted: %2. Its image stays attached until the system "
                                 "restarts.")
                      .arg(mountPoint, core::systemReason(error)));
    // False makes the caller stop at this mount point and leave any mounts stacked beneath it.
    return false;
}

// A folder of root's that only root may change, made with `madeMode` when missing (whatever the
// umask), opened without following a link. Anything else is refused with `refuse(reason)`; the
// sticky bit is no help, as anyone could make another user's folder there first.
struct RootsFolder
{
    // Open descriptor of the checked folder; every later change goes through it, never through the
    // name.
    core::FileDescriptor folder;
    // Permission bits only, with the file type stripped by 07777, so callers can compare them with
    // values such as 0711.
    mode_t mode = 0;
    // True only when this call's mkdir created the folder.
    bool made = false;
};

// The folder is made first, and then opened with O_NOFOLLOW and O_DIRECTORY. Ownership and mode
// are checked with fstat on that descriptor, so they hold for the folder that was opened even if
// the name is swapped afterwards.
RootsFolder openRootsFolder(const QString &path,
                            mode_t madeMode,
                            const std::function<ContainerError(const QString &)> &refuse)
{
    const QByteArray encoded = QFile::encodeName(path);
    const bool made = ::mkdir(encoded.constData(), madeMode) == 0;
    // An existing entry is accepted here; whether it is a fitting folder is decided after it is
    // opened.
    if (!made && errno != EEXIST) {
        throw core::FileError(path, core::systemReason(errno));
    }
    core::FileDescriptor folder(
        ::open(encoded.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.valid()) {
        // O_NOFOLLOW gives ELOOP for a link and O_DIRECTORY gives ENOTDIR for a file; any other
        // error is reported with its reason.
        throw refuse(errno == ELOOP || errno == ENOTDIR
                         ? QStringLiteral("is not a folder but a link or a file")
                         : QStringLiteral("cannot be opened (%1)").arg(core::systemReason(errno)));
    }
    struct stat info
    {};
    if (::fstat(folder.get(), &info) != 0) {
        throw core::FileError(path, core::systemReason(errno));
    }
    if (info.st_uid != 0) {
        throw refuse(QStringLiteral("belongs to user %1").arg(info.st_uid));
    }
    // Group or world write is refused. The mode is shown as four octal digits, so mode 0775 reads
    // "0775".
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        throw refuse(QStringLiteral("may be changed by other users (mode %1)")
                         .arg(info.st_mode & 07777, 4, 8, QLatin1Char('0')));
    }
    return {std::move(folder), static_cast<mode_t>(info.st_mode & 07777), made};
}

// Prepares `parent`, the folder that holds the state folder (/run/tavolen): root's, changed by
// nobody else, and passable by everyone, as runc reaches the containers' root mounts as the
// container's root, the user. Made so when missing; a folder of root's that others cannot pass
// is opened to passing, through its descriptor.
void prepareStateParent(const QString &parent)
{
    // The folder above the parent, such as /run for /run/tavolen, is made with any missing
    // ancestors, so the mkdir in openRootsFolder can succeed.
    const QString above = QFileInfo(parent).path();
    if (!QDir().mkpath(above)) {
        throw core::FileError(above, QStringLiteral("The folder could not be created."));
    }
    const RootsFolder opened = openRootsFolder(parent, 0711, [&parent](const QString &reason) {
        return ContainerError(ContainerError::Reason::NotPermitted,
                              {},
                              QStringLiteral("The folder %1, which holds the container state "
                                             "folder, %2. It must be a folder of root's that only "
                                             "root may change and every user may pass through "
                                             "(mode 0711).")
                                  .arg(parent, reason));
    });
    constexpr mode_t passable = S_IXUSR | S_IXGRP | S_IXOTH;
    // A folder just made is set to 0711 whatever the umask took from it. An existing one only
    // gains execute for everyone: 0700 becomes 0711 and 0755 stays 0755.
    const mode_t mode = opened.made ? 0711 : opened.mode | passable;
    // The mode is changed only when needed, and through the descriptor, so it applies to the
    // checked folder.
    if (mode != opened.mode && ::fchmod(opened.folder.get(), mode) != 0) {
        throw core::FileError(parent, core::systemReason(errno));
    }
}

// Marks the host's network as changing for as long as it lives: other checks wait for it.
class NetworkChange
{
public:
    // The started promise's future is stored in the shared optional, so awaitNetworkChange() waits
    // on it. The destructor finishes the promise when the scope ends, also when the coroutine
    // throws, which wakes every waiter.
    explicit NetworkChange(std::optional<QFuture<void>> &change)
    {
        m_promise.start();
        change = m_promise.future();
    }
    ~NetworkChange() { m_promise.finish(); }
    // Copying is deleted, so exactly one object finishes each promise.
    NetworkChange(const NetworkChange &) = delete;
    NetworkChange &operator=(const NetworkChange &) = delete;

private:
    QPromise<void> m_promise;
};

} // namespace

// The user's identity comes from the runtime folder's rights when it has them, otherwise from its
// owner's id. The network shares the member command runner, and cgroup support is detected once,
// here.
ContainerHost::ContainerHost(std::shared_ptr<core::CommandRunning> commandRunner,
                             core::FolderDescriptor runtimeDirectory,
                             core::TrustedFileSystem trustedFileSystem,
                             QString stateDirectory,
                             core::FolderDescriptor persistentStateFolder,
                             RuncProgram runc,
                             BridgeNetwork::Configuration network)
    : m_commandRunner(std::move(commandRunner))
    , m_runtimeFolder(std::move(runtimeDirectory))
    , m_user(m_runtimeFolder.rights() != nullptr
                 ? m_runtimeFolder.rights()
                 : core::UserIdentity::of(m_runtimeFolder.ownerId()))
    , m_trustedFileSystem(std::move(trustedFileSystem))
    , m_stateDirectory(std::move(stateDirectory))
    , m_persistentStateFolder(std::move(persistentStateFolder))
    , m_runc(std::move(runc))
    , m_cgroups(CgroupSupport::detect())
    , m_network(m_commandRunner, std::move(network))
{}

// Only the init mount that open() made is detached here, lazily, because containers may still use
// it; every other mount is left as it is.
ContainerHost::~ContainerHost()
{
    if (m_initMounted) {
        ::umount2(QFile::encodeName(initDirectory()).constData(), MNT_DETACH | UMOUNT_NOFOLLOW);
    }
}

QString ContainerHost::containersDirectory() const
{
    // Container folders lie at images/containers/<id> in the runtime folder; the identifier is
    // joined as given, without checks.
    return m_runtimeFolder.pathOf(u"images/containers");
}

QString ContainerHost::containerDirectory(const QString &id) const
{
    return containersDirectory() + u'/' + id;
}

// Relative to the runtime folder, in the form that m_runtimeFolder's own calls take, as for the
// boot log in runcContainer().
QString ContainerHost::containerFolderName(const QString &id)
{
    return QStringLiteral("images/containers/") + id;
}

// The path is made absolute and cleaned, and then taken relative to the runtime folder. For a
// runtime folder /home/u/rt, "/home/u/rt/images/a.img" gives "images/a.img", "/home/u/other" gives
// "../other" and so nullopt, and the runtime folder itself gives "." and so nullopt.
std::optional<QString> ContainerHost::nameInRuntimeDirectory(const QString &path) const
{
    QString relative = QDir(m_runtimeFolder.path())
                           .relativeFilePath(QDir::cleanPath(QFileInfo(path).absoluteFilePath()));
    if (relative.isEmpty() || relative == QStringLiteral(".")
        || relative.startsWith(QStringLiteral("../")) || relative == QStringLiteral("..")
        || QDir::isAbsolutePath(relative)) {
        return std::nullopt;
    }
    return relative;
}

// Inside the runtime folder, the file is opened through that folder's descriptor. Outside it, the
// file is opened by name without following a final link. Either way, the descriptor must then be a
// regular file.
core::FileDescriptor ContainerHost::openRuntimeFile(const QString &path, int flags) const
{
    core::FileDescriptor file;
    if (const std::optional<QString> name = nameInRuntimeDirectory(path)) {
        file = m_runtimeFolder.openFile(*name, flags);
    } else {
        file = core::FileDescriptor(
            ::open(QFile::encodeName(path).constData(), flags | O_NOFOLLOW | O_CLOEXEC));
        if (!file.valid()) {
            throw core::FileError(path, core::systemReason(errno));
        }
    }
    struct stat info
    {};
    // A failed fstat and a file that is not regular give the same error.
    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        throw core::FileError(path, QStringLiteral("Is not a regular file."));
    }
    return file;
}

// Maps a shortage reported by m_freeSpace onto a ContainerError with reason NoSpace that names the
// container.
void ContainerHost::requireRoom(const core::FolderDescriptor &folder,
                                const QString &subject,
                                const QString &id,
                                quint64 neededBytes) const
{
    try {
        m_freeSpace->require(folder.get(), folder.path(), subject, neededBytes);
    } catch (const core::NoSpaceError &error) {
        throw ContainerError(ContainerError::Reason::NoSpace, id, error.description());
    }
}

// Opens the image read-write and requires it to be the service's own image on the trusted file
// system. It then claims the image, making sure the room that the image's unwritten blocks still
// need is free, and allocates that room as m_user. If the claim fails, the error is InUse naming
// the first loop device attached to the image, or Busy when none is attached.
std::shared_ptr<const core::FileDescriptor> ContainerHost::openImageToFill(const QString &imageFile,
                                                                           const QString &id) const
{
    auto image = std::make_shared<core::FileDescriptor>(openRuntimeFile(imageFile, O_RDWR));
    const struct stat status = LoopMount::requireOwnImage(*image, imageFile, m_trustedFileSystem);
    if (!claimOnceLetGo(*image, status, imageFile)) {
        const QList<core::LoopAttachment> attached
            = core::loopAttachmentsOf({status.st_dev, status.st_ino});
        if (!attached.isEmpty()) {
            throw MountError(MountError::Reason::InUse, imageFile, {}, attached.first().device);
        }
        throw MountError(MountError::Reason::Busy, imageFile, {}, {});
    }
    const QString subject
        = QStringLiteral("The root file system %1 of container %2, as it fills up,")
              .arg(imageFile, id);
    try {
        // A shortage found by the room check or by the allocation is reported as ContainerError
        // NoSpace.
        m_freeSpace->require(
            image->get(), imageFile, subject, core::FreeSpace::stillToFill(status));
        core::FreeSpace::allocate(image->get(), m_user.get(), imageFile, subject);
    } catch (const core::NoSpaceError &error) {
        throw ContainerError(ContainerError::Reason::NoSpace, id, error.description());
    }
    return image;
}

// With no descriptor given, the image is opened by name. Any doubt ends the call quietly: the file
// is missing, not the service's own, on an untrusted file system, cannot be claimed, or is
// attached to a loop device. Room is given back only while this call holds the claim.
void ContainerHost::giveBackRoom(const core::FileDescriptor *image, const QString &imageFile) const
{
    core::FileDescriptor found;
    if (image == nullptr) {
        try {
            found = openRuntimeFile(imageFile, O_RDWR | O_NONBLOCK);
        } catch (const core::FileError &) {
            // Gone or replaced: nothing of root's is there to give back.
            return;
        }
        // `found` lives until the function returns, so the pointer stays valid for the rest of the
        // call.
        image = &found;
    }
    struct stat status
    {};
    if (::fstat(image->get(), &status) != 0 || !core::isOwnImage(status)
        || m_trustedFileSystem.whyUntrusted(image->get())) {
        return;
    }
    // Under the claim, no start of this image can take it, whatever its name is by then.
    if (!claimOnceLetGo(*image, status, imageFile)
        || !core::loopAttachmentsOf({status.st_dev, status.st_ino}).isEmpty()) {
        return;
    }
    // The optional hook runs after the claim is taken and before the room is given back.
    if (m_beforeGivingBack) {
        m_beforeGivingBack(imageFile);
    }
    core::FreeSpace::giveBack(image->get(), imageFile);
}

// Retries the claim every poll interval until it succeeds or until the release limit passes. It
// gives up at once if a loop device is attached to the image, because that means a live holder and
// not a claim that is being let go.
bool ContainerHost::claimOnceLetGo(const core::FileDescriptor &image,
                                   const struct stat &status,
                                   const QString &imageFile) const
{
    // An earlier writer's claim goes with its loop device's last reference to the image, which
    // the kernel may drop a moment after the device detached.
    const QDeadlineTimer deadline(m_loopMount.releaseLimit());
    while (!core::FreeSpace::claim(image.get(), imageFile)) {
        if (deadline.hasExpired()
            || !core::loopAttachmentsOf({status.st_dev, status.st_ino}).isEmpty()) {
            return false;
        }
        std::this_thread::sleep_for(m_loopMount.pollInterval());
    }
    return true;
}

QString ContainerHost::runcStateDirectory() const
{
    return m_stateDirectory + QStringLiteral("/runc");
}

// The folders under the state folder match the layout that prepareStateDirectory() makes and that
// isStateMountPoint() recognizes for the mounts.
QString ContainerHost::initDirectory() const
{
    return m_stateDirectory + QStringLiteral("/init");
}

QString ContainerHost::bundleDirectory(const QString &id) const
{
    return m_stateDirectory + QStringLiteral("/bundles/") + id;
}

QString ContainerHost::sharedStagingDirectory(const QString &id) const
{
    return m_stateDirectory + QStringLiteral("/shared/") + id;
}

// Earlier staging for the container is released first, so indices start at 0 again; an empty list
// leaves no staging folder at all. Folder i is bind-mounted recursively at shared/<id>/<i>, and
// then made private. For two folders this returns ".../shared/<id>/0" and ".../shared/<id>/1". A
// failure releases everything staged so far for the container and throws, naming the source
// folder.
QStringList ContainerHost::stageSharedFolders(const QString &id,
                                              const QList<core::FolderDescriptor> &folders) const
{
    releaseSharedFolders(id);
    QStringList staged;
    if (folders.isEmpty()) {
        return staged;
    }
    const QString staging = sharedStagingDirectory(id);
    makeRootFolder(staging);
    for (qsizetype index = 0; index < folders.size(); ++index) {
        const QString target = staging + u'/' + QString::number(index);
        makeRootFolder(target);
        const QByteArray encoded = QFile::encodeName(target);
        // Bound from the descriptor in this process's own mount namespace, then kept from
        // propagating anywhere.
        if (::mount(QFile::encodeName(core::descriptorPath(folders.at(index).get())).constData(),
                    encoded.constData(),
                    nullptr,
                    MS_BIND | MS_REC,
                    nullptr)
                != 0
            || ::mount(nullptr, encoded.constData(), nullptr, MS_PRIVATE | MS_REC, nullptr) != 0) {
            // Saved before releaseSharedFolders(), whose calls set errno again.
            const int error = errno;
            releaseSharedFolders(id);
            throw core::FileError(folders.at(index).path(), core::systemReason(error));
        }
        staged.append(target);
    }
    return staged;
}

// Every entry, hidden ones included, is detached lazily and removed, and failures are ignored. The
// final rmdir fails quietly if anything is left or if the staging folder never existed.
void ContainerHost::releaseSharedFolders(const QString &id) const
{
    const QString staging = sharedStagingDirectory(id);
    const QStringList entries
        = QDir(staging).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden);
    for (const QString &entry : entries) {
        const QByteArray target = QFile::encodeName(staging + u'/' + entry);
        ::umount2(target.constData(), MNT_DETACH | UMOUNT_NOFOLLOW);
        ::rmdir(target.constData());
    }
    ::rmdir(QFile::encodeName(staging).constData());
}

QString ContainerHost::rootMountPoint(const QString &id) const
{
    return m_stateDirectory + QStringLiteral("/rootfs/") + id;
}

QString ContainerHost::unpackMountPoint(const QString &id) const
{
    return m_stateDirectory + QStringLiteral("/unpack/") + id;
}

// The boot log is addressed relative to the runtime folder, inside the container's own folder.
RuncContainer ContainerHost::runcContainer(const QString &id) const
{
    return RuncContainer(
        m_commandRunner,
        m_runc,
        runcStateDirectory(),
        id,
        bundleDirectory(id),
        RuncBootLog{m_runtimeFolder,
                    containerFolderName(id) + u'/' + RuncContainer::bootLogFileName});
}

// Mode 0700, reduced by the umask. An existing entry is accepted without checking its type or
// mode.
void ContainerHost::makeRootFolder(const QString &path)
{
    if (::mkdir(QFile::encodeName(path).constData(), 0700) != 0 && errno != EEXIST) {
        throw core::FileError(path, core::systemReason(errno));
    }
}

// The parent is made 0755 if missing and checked, but its descriptor is dropped. The state folder
// itself must belong to root and is forced to 0700, so a 0750 folder becomes 0700. It is then
// opened as a folder descriptor for uid 0.
core::FolderDescriptor ContainerHost::openPersistentStateFolder(const QString &path)
{
    const QString folder = QDir::cleanPath(QDir(path).absolutePath());
    const auto refusing = [](const QString &name) {
        return [name](const QString &reason) {
            return ContainerError(ContainerError::Reason::NotPermitted,
                                  {},
                                  QStringLiteral("The folder %1, which keeps the container "
                                                 "network's state, %2. It must be a folder of "
                                                 "root's that only root may change.")
                                      .arg(name, reason));
        };
    };
    const QString parent = QFileInfo(folder).path();
    (void)openRootsFolder(parent, 0755, refusing(parent));
    const RootsFolder state = openRootsFolder(folder, 0700, refusing(folder));
    // Nobody else reads the leases either.
    if (state.mode != 0700 && ::fchmod(state.folder.get(), 0700) != 0) {
        throw core::FileError(folder, core::systemReason(errno));
    }
    return core::FolderDescriptor::open(folder, uid_t{0});
}

// Leases exist only after open() or requireFreeNetwork() has set up a network; until then this
// throws NotSetUp.
AddressLeases &ContainerHost::leases()
{
    if (!m_leases) {
        throw NetworkError(NetworkError::Case::NotSetUp,
                           QStringLiteral("The container network is not set up."));
    }
    return *m_leases;
}

// The parent is prepared first, so the state folder lies under a folder that only root may change.
// lstat does not follow links, so a link to a root-owned folder fails the S_ISDIR check. runc,
// init and rootfs are made before the state folder and rootfs are handed to root and `group` with
// mode 0710. The remaining folders stay 0700.
void ContainerHost::prepareStateDirectory(const QString &stateDirectory, gid_t group)
{
    prepareStateParent(QFileInfo(QDir::cleanPath(stateDirectory)).path());
    makeRootFolder(stateDirectory);
    // runc's state and the mounts must be out of every user's reach.
    struct stat info
    {};
    if (::lstat(QFile::encodeName(stateDirectory).constData(), &info) != 0) {
        throw core::FileError(stateDirectory, core::systemReason(errno));
    }
    if (!S_ISDIR(info.st_mode) || info.st_uid != 0) {
        throw ContainerError(ContainerError::Reason::NotPermitted,
                             {},
                             QStringLiteral("The container state folder %1 is not a folder that "
                                            "belongs to root.")
                                 .arg(stateDirectory));
    }
    // The user's group may pass through to the containers' root mounts, which runc reaches as
    // the container's root; nobody else may, and only root lists or changes anything here.
    const QString rootMounts = stateDirectory + QStringLiteral("/rootfs");
    makeRootFolder(stateDirectory + QStringLiteral("/runc"));
    makeRootFolder(stateDirectory + QStringLiteral("/init"));
    makeRootFolder(rootMounts);
    // With 0710, members of the group may only pass through the state folder and rootfs into
    // rootfs/<id>, never list them.
    for (const QString &folder : {stateDirectory, rootMounts}) {
        // Changed through a descriptor of the folder itself, never by its name.
        const core::FileDescriptor opened(::open(QFile::encodeName(folder).constData(),
                                                 O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!opened.valid() || ::fchown(opened.get(), 0, group) != 0
            || ::fchmod(opened.get(), 0710) != 0) {
            throw core::FileError(folder, core::systemReason(errno));
        }
    }
    makeRootFolder(stateDirectory + QStringLiteral("/bundles"));
    makeRootFolder(stateDirectory + QStringLiteral("/shared"));
    makeRootFolder(stateDirectory + QStringLiteral("/unpack"));
}

// The state folder is prepared and any init mount left behind is detached. The init image is built
// from tini in an unnamed 0600 file and mounted read-only. Only then are the network, the leases
// and the watch set up. The watch callback holds only a weak pointer, so it never keeps the host
// alive and does nothing once the host is gone, or if it was never owned by a shared_ptr.
QCoro::Task<void> ContainerHost::open(QString tiniProgram)
{
    prepareStateDirectory(m_stateDirectory, groupId());
    const QString init = initDirectory();
    if (LoopMount::isMountPoint(init)) {
        // Left by an earlier service process; its containers keep their own bind mounts.
        ::umount2(QFile::encodeName(init).constData(), MNT_DETACH | UMOUNT_NOFOLLOW);
    }
    // The init file system is the service's own, made anew from the system's tini in a file
    // without a name in root's state folder: nothing of the user's is mounted.
    if (!QFileInfo(tiniProgram).isFile()) {
        throw InitFileSystemError(
            QStringLiteral("The static tini %1 was not found. Install the Debian package tini.")
                .arg(tiniProgram));
    }
    const QByteArray tini = core::readFile(tiniProgram);
    const QString shown = QStringLiteral("The init file system made from %1").arg(tiniProgram);
    const auto image = std::make_shared<core::FileDescriptor>(
        core::FolderDescriptor::open(m_stateDirectory).makeUnnamedFile(0600));
    const InitFileSystem::Tools tools{core::findProgram(QStringLiteral("mke2fs")), {}};
    // The image is filled with mke2fs, the first of the tools; the second tool is left empty.
    co_await InitFileSystem::fill(m_commandRunner, tools, tini, image->get(), shown);
    // It lies in root's own folder, not in the runtime directory: that folder's file system is
    // the one to trust for it.
    co_await m_loopMount.mount(image,
                               shown,
                               init,
                               LoopMount::Access::ReadOnly,
                               core::TrustedFileSystem::ofOwnFolder(m_stateDirectory));
    // Set only after the mount succeeds, so the destructor detaches only a mount that exists.
    m_initMounted = true;
    // resolv.conf is read from the system once, here.
    m_resolvConf = ContainerResolvConf::fromSystem();
    const Ipv4Subnet subnet = co_await m_network.setUp();
    // Replaces any earlier leases with ones for the subnet just set up.
    m_leases.emplace(m_persistentStateFolder, m_runtimeFolder, subnet);
    const std::weak_ptr<ContainerHost> watched = weak_from_this();
    m_networkWatch = std::make_unique<HostNetworkWatch>([watched] {
        if (std::shared_ptr<ContainerHost> host = watched.lock()) {
            // reviewNetwork() takes the shared pointer as its argument, so the host stays alive
            // while that coroutine runs.
            reviewNetwork(std::move(host));
        }
    });
}

// Returns false at once when no change is running. Otherwise it waits for the change and returns
// true, so the caller reads the host's state afresh. The future is copied before the wait because
// another change may replace m_networkChange meanwhile.
QCoro::Task<bool> ContainerHost::awaitNetworkChange()
{
    if (!m_networkChange || m_networkChange->isFinished()) {
        co_return false;
    }
    QFuture<void> running = *m_networkChange;
    co_await running;
    co_return true;
}

// Each round first waits out any running change. With a subnet, the call returns if nothing
// overlaps; if the bridge gave way, the next round sees it without a subnet. Without a subnet, the
// call refuses while containers remain on the bridge, which shows as the bridge having ports.
// Otherwise it sets up a new network and new leases.
QCoro::Task<void> ContainerHost::requireFreeNetwork()
{
    const QString bridge = m_network.bridgeName();
    for (;;) {
        if (co_await awaitNetworkChange()) {
            continue;
        }
        const HostNetworkState state = HostNetworkWatch::read();
        if (m_network.subnet()) {
            if (!co_await giveWayIfOverlapped(state)) {
                co_return;
            }
            continue;
        }
        if (state.hasPorts(bridge)) {
            throw NetworkError(NetworkError::Case::SubnetCollides,
                               QStringLiteral("The container network gave way to the host's %1, "
                                              "and the containers still on it are being "
                                              "stopped. Start the project again once they are.")
                                   .arg(m_gaveWayTo));
        }
        // The change stays marked until co_return, so waiters resume only after the leases are
        // replaced.
        const NetworkChange change(m_networkChange);
        const Ipv4Subnet subnet = co_await m_network.setUp();
        m_leases.emplace(m_persistentStateFolder, m_runtimeFolder, subnet);
        co_return;
    }
}

// Returns false when there is no subnet or nothing on the host collides. Otherwise it marks a
// change and withdraws the bridge's network. A withdrawal error is held back until the give-way is
// recorded, in case the subnet went anyway, and is then rethrown.
QCoro::Task<bool> ContainerHost::giveWayIfOverlapped(HostNetworkState state)
{
    const QString bridge = m_network.bridgeName();
    const std::optional<Ipv4Subnet> network = m_network.subnet();
    if (!network) {
        co_return false;
    }
    const std::optional<QString> collision = BridgeNetwork::collision(state, bridge, *network);
    if (!collision) {
        co_return false;
    }
    const NetworkChange change(m_networkChange);
    // Taken before the withdrawal, after which subnet() may be empty.
    const QString subnet = network->toString();
    std::exception_ptr failure;
    try {
        co_await m_network.withdraw();
    } catch (...) {
        failure = std::current_exception();
    }
    // Recorded only when the subnet is actually gone; requireFreeNetwork() names m_gaveWayTo when
    // it refuses.
    if (!m_network.subnet()) {
        m_gaveWayTo = *collision;
        const QString reason = QStringLiteral("The host's %1 overlaps the container network %2 "
                                              "now: the bridge %3 gave up its address, so that "
                                              "the host's traffic for it goes where the host "
                                              "sends it; the next start takes another network.")
                                   .arg(*collision, subnet, bridge);
        // Ports on the bridge mean containers are still attached, so they are handed to the
        // give-way callback. Otherwise a notice in the system log is enough.
        if (state.hasPorts(bridge)) {
            giveWay(reason);
        } else {
            core::writeSystemLog(QStringLiteral("Tavolen"),
                                 core::SystemLogLevel::Notice,
                                 QStringLiteral("Network"),
                                 reason);
        }
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
    co_return true;
}

// A static coroutine, so the shared pointer it holds keeps the host alive. It loops until no
// change is running, because another change may start during each wait, and then checks for an
// overlap once. Its only caller here drops the task, so errors are logged as warnings instead of
// being thrown.
QCoro::Task<void> ContainerHost::reviewNetwork(std::shared_ptr<ContainerHost> host)
{
    QString failure;
    try {
        while (co_await host->awaitNetworkChange()) {
        }
        // A bridge without a network has nothing to give up.
        if (host->m_network.subnet()) {
            co_await host->giveWayIfOverlapped(HostNetworkWatch::read());
        }
    } catch (const core::Error &error) {
        failure = error.description();
    } catch (const std::exception &error) {
        failure = QString::fromLocal8Bit(error.what());
    }
    if (!failure.isEmpty()) {
        core::writeSystemLog(QStringLiteral("Tavolen"),
                             core::SystemLogLevel::Warning,
                             QStringLiteral("Network"),
                             QStringLiteral("The container network could not give way to a "
                                            "change of the host's: %1")
                                 .arg(failure));
    }
}

// Does nothing when no callback is set.
void ContainerHost::giveWay(const QString &reason) const
{
    if (m_giveWay) {
        m_giveWay(reason);
    }
}

// The runc container is removed first, so nothing of it still runs in the mounts. Then come the
// root and unpack mounts, the unpack folder, the bundle, the shared folders and the network
// attachment. Each mount is unmounted only when something is mounted there.
QCoro::Task<void> ContainerHost::clearLeftovers(QString id)
{
    // The container's runc state folder decides whether runc still knows the container.
    if (QFileInfo::exists(runcStateDirectory() + u'/' + id)) {
        RuncContainer leftover = runcContainer(id);
        co_await leftover.remove();
    }
    const QString mountPoint = rootMountPoint(id);
    if (LoopMount::isMountPoint(mountPoint)) {
        co_await m_loopMount.unmount(mountPoint);
    }
    const QString unpacking = unpackMountPoint(id);
    if (LoopMount::isMountPoint(unpacking)) {
        co_await m_loopMount.unmount(unpacking);
    }
    ::rmdir(QFile::encodeName(unpacking).constData());
    removeBundle(id);
    releaseSharedFolders(id);
    co_await m_network.detach(id);
}

// Removed through a descriptor of the bundles folder, not through the bundle's full path.
void ContainerHost::removeBundle(const QString &id) const
{
    core::FolderDescriptor::open(m_stateDirectory + QStringLiteral("/bundles")).remove(id);
}

// Reads mountinfo lines, in which field 4 (counting from 0) is the mount point with octal escapes.
// It keeps the paths under the state folder that fit its layout, once each, even when stacked
// mounts repeat a line. Deeper paths come first: for init, shared/a/0 and rootfs/a, the order is
// shared/a/0, rootfs/a, init. The sort is stable, so paths of equal depth keep table order.
QStringList ContainerHost::stateMountPoints(const QByteArray &mountTable,
                                            const QString &stateDirectory)
{
    // The trailing slash keeps "/run/tavolen/state2/init" from matching a state folder
    // "/run/tavolen/state".
    const QString state = QDir::cleanPath(stateDirectory) + u'/';
    QList<QStringList> found;
    for (const QByteArray &line : mountTable.split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        // Skips short lines, such as the empty one after the final newline.
        if (fields.size() < 5) {
            continue;
        }
        const QString mountPoint = core::decodeMountTableField(fields.at(4));
        if (!mountPoint.startsWith(state)) {
            continue;
        }
        const QStringList parts = mountPoint.mid(state.size()).split(u'/');
        if (isStateMountPoint(parts) && !found.contains(parts)) {
            found.append(parts);
        }
    }
    std::stable_sort(
        found.begin(), found.end(), [](const QStringList &one, const QStringList &other) {
            // Only the number of parts counts.
            return one.size() > other.size();
        });
    QStringList mountPoints;
    for (const QStringList &parts : found) {
        mountPoints.append(state + parts.join(u'/'));
    }
    return mountPoints;
}

// Without root, nothing is done and the report is empty. If the mount table cannot be read, that
// is reported, the empty read finds no mount points, and the work goes on with the loop devices.
// Each mount point loses up to 16 stacked mounts, stopping early once nothing is mounted there or
// a mount stays. Problems are added to the returned report, not thrown.
QStringList ContainerHost::clearEarlierMounts(const QString &stateDirectory,
                                              const QString &runtimeDirectory,
                                              uid_t user)
{
    QStringList report;
    if (::geteuid() != 0) {
        return report;
    }
    QFile table(QStringLiteral("/proc/self/mountinfo"));
    if (!table.open(QIODevice::ReadOnly)) {
        report.append(QStringLiteral("What an earlier service process left mounted cannot be "
                                     "found: the mount table cannot be read (%1).")
                          .arg(table.errorString()));
    }
    for (const QString &mountPoint : stateMountPoints(table.readAll(), stateDirectory)) {
        // For three mounts stacked at rootfs/a, the loop runs three rounds and then stops, because
        // isMountPoint() is false.
        for (int round = 0; round < stackedMountLimit && LoopMount::isMountPoint(mountPoint);
             ++round) {
            if (!unmountEarlier(mountPoint, report)) {
                break;
            }
        }
    }
    // Only below a folder of the user's: the name comes from whoever started the service.
    const QString runtime = QDir::cleanPath(QDir(runtimeDirectory).absolutePath());
    // The runtime folder is opened as a folder of `user`; if that fails, the reason is reported
    // and the loop devices stay attached.
    if (QFileInfo::exists(runtime)) {
        try {
            const core::FolderDescriptor folder = core::FolderDescriptor::open(runtime, user);
            report.append(LoopMount::detachStrangeImagesBelow(folder.path()));
        } catch (const core::Error &error) {
            report.append(QStringLiteral("Loop devices that earlier versions attached are left: "
                                         "%1")
                              .arg(error.description()));
        }
    }
    return report;
}

// Folders are made through the runtime folder's descriptor, with its rules for the user's folders.
core::FolderDescriptor ContainerHost::makeUserFolders(const QString &name) const
{
    return m_runtimeFolder.makeFolders(name);
}

} // namespace tavolen::containers
