// Image layers from a registry, unpacked as the service unpacks them. As root, layers are
// unpacked on a thread of this target's own, in a mount namespace of its own and shut in (chroot)
// an empty file system in memory where device nodes do not work, so that no input can reach this
// computer's files; otherwise in a temporary folder. Beside the target lies a folder that no
// layer may change: a change is reported as a crash.

#include "containers/LayerUnpacker.h"

#include "FuzzSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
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

private:
    void run()
    {
        if (::geteuid() == 0) {
            if (::unshare(CLONE_NEWNS | CLONE_FS) != 0
                || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0
                || ::mount("tavolen-fuzz", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "size=512m") != 0
                || ::chroot("/tmp") != 0 || ::chdir("/") != 0) {
                fuzz::failure("cannot shut the layer unpacker in");
            }
            m_base = QString(); // the root of the file system in memory
        } else {
            QByteArray name
                = QFile::encodeName(QDir::tempPath() + QStringLiteral("/tavolen-fuzz-XXXXXX"));
            if (::mkdtemp(name.data()) == nullptr) {
                fuzz::failure("no temporary folder");
            }
            m_base = QFile::decodeName(name);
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
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_ready = false;
    std::function<void()> m_work;
    std::thread m_thread; // runs for as long as the process
};

Jail *jail = nullptr;
int trash = 0;

// An empty target folder; what could not be removed of an earlier one is moved aside.
QString freshTarget(const QString &base)
{
    const QString target = base + QStringLiteral("/t");
    if (QFileInfo::exists(target) && !QDir(target).removeRecursively()) {
        QDir().rename(target, base + QStringLiteral("/trash-%1").arg(++trash));
    }
    QDir().mkpath(target);
    return target;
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
        || (folder.st_mode & 07777) != 0750
        || ::lstat(QFile::encodeName(file.fileName()).constData(), &secret) != 0
        || !S_ISREG(secret.st_mode) || (secret.st_mode & 07777) != 0600 || secret.st_nlink != 1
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
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray layer = fuzz::bytes(data, size);
    jail->perform([&layer] {
        const QString base = jail->base();
        const QString target = freshTarget(base);
        const QString layerFile = base + QStringLiteral("/layer");
        QFile file(layerFile);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)
            || file.write(layer) != layer.size()) {
            fuzz::failure("cannot write the layer file");
        }
        file.close();
        try {
            containers::LayerUnpacker::unpackBlocking({layerFile}, target);
        } catch (const core::Error &) {
        }
        expectOutsideUnchanged(base);
    });
    return 0;
}
