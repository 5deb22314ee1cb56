#pragma once

#include "core/ProjectStorage.h"

namespace tavolen::core {

// Keeps the user's custom environment definitions in one JSON file (an indented array with sorted
// keys), read and written whole on every call; nothing is cached.
class JSONEnvironmentDefinitionStorage : public EnvironmentDefinitionStorage
{
public:
    // `fileURL` is a local file URL.
    explicit JSONEnvironmentDefinitionStorage(QUrl fileURL = defaultFileURL());

    // "environment-definitions.json" in the application data folder.
    [[nodiscard]] static QUrl defaultFileURL();

    [[nodiscard]] const QUrl &fileURL() const { return m_fileURL; }

    // No file gives an empty list; a file that is not a whole, valid list throws.
    QCoro::Task<QList<EnvironmentDefinition>> loadDefinitions() override;
    // Throws FileError; the old file is then as it was.
    QCoro::Task<void> saveDefinitions(QList<EnvironmentDefinition> definitions) override;

private:
    QUrl m_fileURL;
};

} // namespace tavolen::core
