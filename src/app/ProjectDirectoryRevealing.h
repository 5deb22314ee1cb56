#pragma once

#include <QUrl>

#include <qcoro/qcorotask.h>

namespace tavolen::app {

// Shows a project's folder in the user's file manager.
class ProjectDirectoryRevealing
{
public:
    virtual ~ProjectDirectoryRevealing() = default;

    // False, with nothing shown, when no folder is at the URL; true once the file manager (or
    // the folder's default application) was asked to show it.
    virtual QCoro::Task<bool> reveal(QUrl directoryURL) = 0;

protected:
    ProjectDirectoryRevealing() = default;
    ProjectDirectoryRevealing(const ProjectDirectoryRevealing &) = default;
    ProjectDirectoryRevealing &operator=(const ProjectDirectoryRevealing &) = default;
};

} // namespace tavolen::app
