#pragma once

#include <QtGlobal>

namespace tavolen::app {

// One measurement of the runtime directory, in bytes occupied on disk, by category.
struct RuntimeStorageSnapshot
{
    // Downloaded image content and the image index.
    qint64 images = 0;
    // Root file-system templates and prepared environments.
    qint64 templates = 0;
    // Container folders of projects that are no longer in the projects list.
    qint64 projectData = 0;
    // The HTTPS proxy's data, shared by all projects.
    qint64 httpsData = 0;
    // Kernels, the init file system and logs.
    qint64 other = 0;

    friend bool operator==(const RuntimeStorageSnapshot &, const RuntimeStorageSnapshot &)
        = default;

    [[nodiscard]] qint64 total() const
    {
        return images + templates + projectData + httpsData + other;
    }
};

} // namespace tavolen::app
