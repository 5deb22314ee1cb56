#pragma once

#include "core/Error.h"
#include "servicelink/DevelopmentJobControlling.h"
#include "servicelink/FileAttributeReading.h"
#include "servicelink/TavolenRuntimeServiceRegistering.h"

#include <QByteArray>
#include <QString>

#include <memory>

namespace tavolen::servicelink {

// The service program's file name, next to the application's executable.
constexpr const char *runtimeServiceExecutableName = "tavolen-runtime-service";
// Below the user's data folder: the job file and the fingerprint of the executable it runs.
constexpr const char *runtimeServiceDevelopmentFolderName = "Tavolen/RuntimeService";
constexpr const char *runtimeServiceFingerprintFileName = "helper-fingerprint";
constexpr const char *runtimeServiceJobFileName = "com.brelkand.pellwick.runtime-service.json";

// The fingerprint of the service executable: "<path>:<size>:<time>", the path absolute with dot
// segments resolved, the size in bytes (0 when unknown), the modification time in seconds since
// 1970 as the shortest decimal that reads back the same, always with a fraction (0.0 when
// unknown).
[[nodiscard]] QByteArray helperFingerprint(const QString &path, const FileAttributes &attributes);

// The registration of a development build: the application starts the service program next to
// its own executable itself, through the job control, telling it the application's runtime
// directory, and starts it again only when the program's fingerprint or the job (its arguments)
// has changed since it last did.
class TavolenRuntimeServiceDevelopmentRegistration final : public TavolenRuntimeServiceRegistering
{
public:
    // The development registration's own failures; compared by case and detail.
    class Error : public core::Error
    {
    public:
        enum class Case { HelperMissing, BootstrapFailed };

        // "Tavolen Runtime Service executable is missing at <path>."
        [[nodiscard]] static Error helperMissing(const QString &path);
        // "Could not start Tavolen Runtime Service: <output>"
        [[nodiscard]] static Error bootstrapFailed(const QString &output);

        [[nodiscard]] Case errorCase() const noexcept { return m_case; }
        // The missing path, or the job control's output.
        [[nodiscard]] const QString &detail() const noexcept { return m_detail; }

        friend bool operator==(const Error &a, const Error &b)
        {
            return a.m_case == b.m_case && a.m_detail == b.m_detail;
        }

    private:
        Error(Case errorCase, QString detail, const QString &description);

        Case m_case;
        QString m_detail;
    };

    struct Collaborators
    {
        // The service program; by default defaultServiceExecutable().
        QString serviceExecutable;
        // The user's data folder; the development folder is made inside it.
        QString applicationSupportFolder;
        // The real user id of the application's process.
        uint userID = 0;
        std::shared_ptr<const FileAttributeReading> fileAttributes;
        std::shared_ptr<DevelopmentJobControlling> jobControl;
        // The application's runtime directory, which the service is told to use; empty:
        // core::TavolenRuntimePaths::applicationDefault().
        QString runtimeDirectory{};
    };

    explicit TavolenRuntimeServiceDevelopmentRegistration(Collaborators collaborators);

    // runtimeServiceExecutableName in the application executable's folder.
    [[nodiscard]] static QString defaultServiceExecutable();
    // Where the job file and the fingerprint file are kept.
    [[nodiscard]] static QString developmentFolder(const QString &applicationSupportFolder);
    // "user/<uid>", and the target of the service's job in it: the domain, "/", the label.
    [[nodiscard]] static QString domain(uint userID);
    [[nodiscard]] static QString target(uint userID);

    // Fails with Error, with core::FileError when a folder or file cannot be made or written, or
    // when the executable's attributes cannot be read.
    [[nodiscard]] QCoro::Task<void> registerIfNeeded() override;

private:
    Collaborators m_collaborators;
};

} // namespace tavolen::servicelink
