#pragma once

#include "core/ActingAsUser.h"
#include "core/FileDescriptor.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <memory>
#include <sys/types.h>

namespace tavolen::core {

// A file that takes the place of `target` whole or not at all. It is made empty under a hidden
// temporary name (in the target's folder, or in another folder of the same file system), filled
// by the caller through its descriptor or its path, and put in place by commit(): flushed to
// disk, renamed over the target, and the folder flushed. Until then readers of the target see
// the old file; a file that is never committed is removed. With a user's rights, every step on
// the file (making, writing, renaming, removing) is taken with them (ActingAsUser), so the
// user's quota and the blocks kept for root count as for the user.
class ReplacementFile
{
public:
    // Throws FileError (naming the target) when the temporary file cannot be made.
    explicit ReplacementFile(QString target,
                             const QString &temporaryFolder = {},
                             std::shared_ptr<const UserIdentity> rights = {});
    ~ReplacementFile();
    ReplacementFile(const ReplacementFile &) = delete;
    ReplacementFile &operator=(const ReplacementFile &) = delete;

    [[nodiscard]] const QString &target() const noexcept { return m_target; }
    // The temporary file's path, for programs that fill it.
    [[nodiscard]] QString path() const;
    // Open for reading and writing until commit() or discard().
    [[nodiscard]] int descriptor() const noexcept { return m_file.get(); }

    // Appends all of `bytes`. Throws FileError.
    void write(QByteArrayView bytes);
    // When this process runs as root, gives the file the owner and group of the folder
    // `reference` (FolderDescriptor::giveMade); nothing with a user's rights, as the file is the
    // user's. Throws FileError.
    void matchOwner(const QString &reference);
    // Gives the file `mode`, flushes it, renames it over the target and flushes the folder.
    // Throws FileError; the temporary file is then removed and the target left as it was.
    void commit(mode_t mode);
    // Closes and removes the temporary file now; nothing happens once committed.
    void discard() noexcept;

private:
    QString m_target;
    std::shared_ptr<const UserIdentity> m_rights;
    QByteArray m_temporaryPath; // empty once committed or discarded
    FileDescriptor m_file;
};

} // namespace tavolen::core
