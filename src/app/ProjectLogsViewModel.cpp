/*
 * Drives the logs sheet. refresh() reads the tail of the selected service's log through the
 * runtime and publishes the text, an error message and a loading flag as notifying properties.
 * Each setter emits its signal only when storeChange returns true, so listeners get no
 * notification for an unchanged value.
 */
#include "app/ProjectLogsViewModel.h"

#include "app/ChangeTracking.h"
#include "app/ErrorDescription.h"

namespace tavolen::app {

// A null access falls back to PathTokenProjectDirectoryAccess, so refresh() can always dereference
// m_access.
ProjectLogsViewModel::ProjectLogsViewModel(core::Project project,
                                           std::shared_ptr<runtime::DevelopmentRuntime> runtime,
                                           std::shared_ptr<ProjectDirectoryAccessing> access,
                                           QObject *parent)
    : QObject(parent)
    , m_project(std::move(project))
    , m_runtime(std::move(runtime))
    , m_access(access ? std::move(access) : std::make_shared<PathTokenProjectDirectoryAccess>())
{}

void ProjectLogsViewModel::setSelectedService(core::ProjectLogService service)
{
    if (storeChange(m_selectedService, service)) {
        emit selectedServiceChanged();
    }
}

QCoro::Task<void> ProjectLogsViewModel::refresh()
{
    // A call made while a read runs returns without reading, and the running read's result stands.
    if (m_isLoading) {
        co_return;
    }
    setIsLoading(true);
    setErrorMessage(std::nullopt);
    // The selection is captured before the await so that it can be compared with the current
    // selection once the read resumes.
    const core::ProjectLogService service = m_selectedService;
    {
        // The access object lives for this block, so it spans the whole read and its scope ends
        // before loading is cleared.
        const ScopedProjectDirectoryAccess access(m_access, m_project.directoryURL);
        std::optional<QString> text;
        std::optional<QString> failure;
        try {
            text = co_await m_runtime->logs(m_project, service, tailLines);
        } catch (const std::exception &error) {
            failure = errorDescription(error);
        } catch (...) {
            // Non-standard exceptions get the generic unreadable text, so no exception leaves
            // refresh().
            failure = qtTrId("project.logs.error.unreadable");
        }
        // A result for a service that is no longer selected is dropped.
        if (m_selectedService == service) {
            // On success the error stays cleared from the start. On failure the old contents are
            // emptied so that a stale log does not sit beside the error.
            if (text) {
                setContents(std::move(*text));
            } else {
                setContents(QString());
                setErrorMessage(std::move(failure));
            }
        }
    }
    // Loading is cleared even when the result was dropped, so a later refresh() is not refused.
    setIsLoading(false);
}

void ProjectLogsViewModel::setContents(QString contents)
{
    if (storeChange(m_contents, std::move(contents))) {
        emit contentsChanged();
    }
}

void ProjectLogsViewModel::setErrorMessage(std::optional<QString> message)
{
    if (storeChange(m_errorMessage, std::move(message))) {
        emit errorMessageChanged();
    }
}

void ProjectLogsViewModel::setIsLoading(bool loading)
{
    if (storeChange(m_isLoading, loading)) {
        emit isLoadingChanged();
    }
}

} // namespace tavolen::app
