#pragma once

#include "core/Environment.h"
#include "core/JsonCoding.h"
#include "core/TavolenRuntimePaths.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QUrl>

#include <optional>

namespace tavolen::core {

// Which container of an environment a kept root file-system template serves.
enum class StoredEnvironmentComponentRole { Application, Database, Node };

[[nodiscard]] QString toText(StoredEnvironmentComponentRole role);
[[nodiscard]] std::optional<StoredEnvironmentComponentRole>
storedEnvironmentComponentRoleFromText(QStringView text);
[[nodiscard]] QList<StoredEnvironmentComponentRole> allStoredEnvironmentComponentRoles();
[[nodiscard]] size_t qHash(StoredEnvironmentComponentRole role, size_t seed = 0) noexcept;

// One kept template of a package; its identity is `role`.
struct StoredEnvironmentComponent
{
    StoredEnvironmentComponentRole role = StoredEnvironmentComponentRole::Application;
    // The role's text followed by ".ext4".
    QString fileName;
    QString imageReference;
    QString templateKey;

    friend bool operator==(const StoredEnvironmentComponent &, const StoredEnvironmentComponent &)
        = default;

    [[nodiscard]] JsonValue toJson() const;
    [[nodiscard]] static StoredEnvironmentComponent fromJson(const JsonDecoder &decoder);
};

// The contents of a package's "environment.json": which environment the package is for and
// which template file serves which role.
struct StoredEnvironmentManifest
{
    // 1 is the only version written; others still read.
    qint64 schemaVersion = 1;
    EnvironmentDefinition definition;
    QDateTime createdAt;
    QDateTime updatedAt;
    QList<StoredEnvironmentComponent> components;

    friend bool operator==(const StoredEnvironmentManifest &, const StoredEnvironmentManifest &)
        = default;

    [[nodiscard]] JsonValue toJson() const;
    // Every member is required; an unknown role or a date that is not whole-second ISO 8601 text
    // fails the whole manifest.
    [[nodiscard]] static StoredEnvironmentManifest fromJson(const JsonDecoder &decoder);

    // The stored form: indented, keys sorted, dates as whole-second UTC ISO 8601.
    [[nodiscard]] QByteArray document() const;
    // Throws JsonSyntaxError or JsonDecodeError.
    [[nodiscard]] static StoredEnvironmentManifest fromDocument(QByteArrayView document);

    // The manifest to write after keeping one role's template: schema 1, the given definition,
    // the previous manifest's createdAt (or `now`), updatedAt `now`, and the previous entries of
    // the other roles plus `component`, sorted by role text.
    [[nodiscard]] static StoredEnvironmentManifest
    recording(const std::optional<StoredEnvironmentManifest> &previous,
              EnvironmentDefinition definition,
              StoredEnvironmentComponent component,
              const QDateTime &now);
};

// The folder of one environment's templates: "environments/<safe identifier>.tavolenenvironment"
// under the runtime directory, holding "environment.json" and one "<role>.ext4" per kept role.
struct StoredEnvironmentPackage
{
    QUrl directoryURL;

    friend bool operator==(const StoredEnvironmentPackage &, const StoredEnvironmentPackage &)
        = default;

    // Computes the location only; touches no file and cannot fail.
    [[nodiscard]] static StoredEnvironmentPackage package(const QString &identifier,
                                                          const TavolenRuntimePaths &paths);

    [[nodiscard]] QString directoryPath() const;
    [[nodiscard]] QString manifestFile() const;
    [[nodiscard]] QString templateFile(StoredEnvironmentComponentRole role) const;
    // The role's text followed by ".ext4".
    [[nodiscard]] static QString templateFileName(StoredEnvironmentComponentRole role);

    // The manifest on disk; a missing or unreadable one is none.
    [[nodiscard]] std::optional<StoredEnvironmentManifest> readManifest() const;
    // Writes the manifest whole and atomically, creating the package folder and its parents.
    // Throws FileError.
    void writeManifest(const StoredEnvironmentManifest &manifest) const;

private:
    // Keeps letters, marks and numbers of any script and "-", "." and "_", one Unicode scalar at
    // a time; every other scalar becomes "_". The empty identifier becomes "environment".
    [[nodiscard]] static QString safeFileName(const QString &identifier);
};

} // namespace tavolen::core
