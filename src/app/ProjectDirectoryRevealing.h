#pragma once

#include <QUrl>

#include <qcoro/qcorotask.h>

namespace tavolen::app {

// How a request to show a project's folder ended.
enum class ProjectDirectoryRevealOutcome {
    // The file manager (or the folder's default application) was asked to show it.
    Shown,
    // Nothing is at the URL, or it is no folder.
    Missing,
    // The folder is there, but nothing could be asked to show it.
    NotOpened,
};

// Shows a project's folder in the user's file manager.
class ProjectDirectoryRevealing
{
public:
    virtual ~ProjectDirectoryRevealing() = default;

    // Missing, with nothing shown, when no folder is at the URL; Shown once the file manager (or
    // the folder's default application) was asked to show it; NotOpened when nothing could be.
    virtual QCoro::Task<ProjectDirectoryRevealOutcome> reveal(QUrl directoryURL) = 0;

protected:
    ProjectDirectoryRevealing() = default;
    ProjectDirectoryRevealing(const ProjectDirectoryRevealing &) = default;
    ProjectDirectoryRevealing &operator=(const ProjectDirectoryRevealing &) = default;
};

} // namespace tavolen::app
