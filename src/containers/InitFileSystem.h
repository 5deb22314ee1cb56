#pragma once

#include "core/CommandRunning.h"
#include "core/Error.h"

#include <QByteArray>
#include <QLatin1String>
#include <QString>

#include <qcoro/qcorotask.h>

#include <memory>

namespace tavolen::containers {

// The init file system could not be made.
class InitFileSystemError : public core::Error
{
public:
    using Error::Error;
};

// The init file system: a small ext4 image without a journal holding a statically linked tini
// at /tini, root's with mode 0755, which every container's first process runs from. The runtime
// service makes its own at every start; the installer lays one out in the runtime directory as
// the mark that the runtime resources are there.
class InitFileSystem
{
public:
    // Where tini lies inside the file system.
    static constexpr QLatin1String tiniFileName{"tini"};
    // Debian's statically linked tini.
    static constexpr QLatin1String systemTini{"/usr/bin/tini-static"};

    struct Tools
    {
        QString mke2fs;
        // Gives tini root as its owner where this process is not root; unused as root.
        QString debugfs;
    };

    // Fills the empty file open as `image` (`shownImage` in errors) with the file system
    // holding `tini`, running the tools through `commandRunner`. Throws InitFileSystemError.
    static QCoro::Task<void> fill(std::shared_ptr<core::CommandRunning> commandRunner,
                                  Tools tools,
                                  QByteArray tini,
                                  int image,
                                  QString shownImage);
};

} // namespace tavolen::containers
