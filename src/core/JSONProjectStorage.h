#pragma once

#include "core/ProjectStorage.h"

namespace tavolen::core {

// Keeps the projects in one JSON file (an indented array with sorted keys and ISO 8601 dates),
// read and written whole on every call; nothing is cached.
class JSONProjectStorage : public ProjectStorage
{
public:
    // `fileURL` is a local file URL.
    explicit JSONProjectStorage(QUrl fileURL = defaultFileURL());

    // "projects.json" in the application data folder.
    [[nodiscard]] static QUrl defaultFileURL();

    [[nodiscard]] const QUrl &fileURL() const { return m_fileURL; }

    // No file gives an empty list; a file that is not a whole, valid list throws.
    QCoro::Task<QList<Project>> loadProjects() override;
    // Throws FileError; the old file is then as it was.
    QCoro::Task<void> saveProjects(QList<Project> projects) override;

private:
    QUrl m_fileURL;
};

} // namespace tavolen::core
