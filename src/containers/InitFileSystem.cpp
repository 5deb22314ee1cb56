/*
 * Builds the init file system image in three steps: tini is staged in a temporary folder, mke2fs
 * makes an ext4 image from that folder in the file open as `image`, and, when this process is not
 * root, debugfs makes root the owner of tini. Each tool runs through the command runner with a
 * deadline, and any failure throws InitFileSystemError naming `shownImage`.
 */
#include "containers/InitFileSystem.h"

#include "core/Files.h"
#include "core/FolderDescriptor.h"

#include <QFileInfo>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <unistd.h>

namespace tavolen::containers {

namespace {

// Each tool run gets this deadline on its own, so a fill can take up to twice as long.
constexpr std::chrono::seconds toolTimeout{120};
constexpr qint64 smallestImageKiB = 4096;

// Runs one of the e2fsprogs with `input` on its standard input; throws with its output when it
// fails.
QCoro::Task<void> runTool(std::shared_ptr<core::CommandRunning> commandRunner,
                          QString program,
                          QStringList arguments,
                          QByteArray input,
                          QString shownImage)
{
    core::CommandOptions options;
    options.standardInput = std::move(input);
    options.deadline = toolTimeout;
    options.environment = core::environmentInCLocale();
    const core::CommandResult result
        = co_await commandRunner->run(program, arguments, std::move(options));
    if (!result.succeeded()) {
        throw InitFileSystemError(
            QStringLiteral("The init file system %1 could not be made with %2: %3")
                .arg(shownImage, QFileInfo(program).fileName(), result.failureDescription()));
    }
}

} // namespace

QCoro::Task<void> InitFileSystem::fill(std::shared_ptr<core::CommandRunning> commandRunner,
                                       Tools tools,
                                       QByteArray tini,
                                       int image,
                                       QString shownImage)
{
    const bool asRoot = ::geteuid() == 0;
    // debugfs is needed only to change the owner, so as root mke2fs alone is enough.
    if (tools.mke2fs.isEmpty() || (!asRoot && tools.debugfs.isEmpty())) {
        throw InitFileSystemError(
            QStringLiteral("The init file system %1 cannot be made: e2fsprogs was not found. "
                           "Install the Debian package e2fsprogs.")
                .arg(shownImage));
    }
    // A folder of this process's own (mode 0700) holds tini while mke2fs copies it.
    QTemporaryDir staging;
    if (!staging.isValid()) {
        throw InitFileSystemError(
            QStringLiteral("A staging folder for the init file system cannot be created: %1")
                .arg(staging.errorString()));
    }
    // Mode 0755 is set here because mke2fs -d copies the staged file's mode into the image.
    core::FolderDescriptor::open(staging.path()).writeFile(QString(tiniFileName), tini, 0755);

    // The tools reach the image through this process's descriptor of it.
    const QString imageFile = core::programDescriptorPath(image);
    // The image gets twice tini's size plus 2 MiB, and never less than 4 MiB. A 1,000,000-byte
    // tini gives 2000000/1024 = 1953 + 2048 = 4001, so 4096 KiB is used; a 3 MiB tini gives 6144 +
    // 2048 = 8192 KiB.
    const qint64 sizeKiB = std::max(smallestImageKiB, 2 * tini.size() / 1024 + 2048);
    // -F lets mke2fs write to a file that is not a block device, ^has_journal leaves out the
    // journal, root_owner makes the root folder root's, and -d fills the image from the staging
    // folder; the size comes last.
    const QStringList arguments{
        QStringLiteral("-q"),
        QStringLiteral("-F"),
        QStringLiteral("-t"),
        QStringLiteral("ext4"),
        QStringLiteral("-O"),
        QStringLiteral("^has_journal"),
        QStringLiteral("-L"),
        QStringLiteral("tavolen-init"),
        QStringLiteral("-E"),
        QStringLiteral("root_owner=0:0"),
        QStringLiteral("-d"),
        staging.path(),
        imageFile,
        QStringLiteral("%1k").arg(sizeKiB),
    };
    co_await runTool(commandRunner, tools.mke2fs, arguments, QByteArray(), shownImage);
    // As root the staged file is already root's, so mke2fs has given it the right owner.
    if (asRoot) {
        co_return;
    }
    // mke2fs keeps the owner of the staged file, which is this user's.
    const QStringList debugfsArguments{
        QStringLiteral("-w"),
        QStringLiteral("-f"),
        QStringLiteral("-"),
        imageFile,
    };
    // debugfs reads these commands from standard input ("-f -"), one per line, and opens the image
    // for writing (-w).
    const QByteArray tiniInImage = '/' + QString(tiniFileName).toLatin1();
    const QByteArray commands = "set_inode_field " + tiniInImage + " uid 0\n" + "set_inode_field "
                                + tiniInImage + " gid 0\n";
    co_await runTool(commandRunner, tools.debugfs, debugfsArguments, commands, shownImage);
}

} // namespace tavolen::containers
