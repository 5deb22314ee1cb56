/*
 * Scripted service-registration collaborators. Each fake counts or logs its calls in public fields
 * and answers with values or exceptions the test sets beforehand; none of them waits.
 */
#include "support/FakeRegistrationSeams.h"

#include "core/Files.h"

namespace tavolen::testing {

QCoro::Task<servicelink::ServiceAgentStatus> FakeServiceAgent::status() const
{
    // Counted through a mutable field, since status() is const.
    ++statusReads;
    co_return agentStatus;
}

QCoro::Task<void> FakeServiceAgent::registerAgent()
{
    // Counted before the error check, so a failed registration still counts as an attempt.
    ++registrations;
    if (registrationError) {
        std::rethrow_exception(registrationError);
    }
    co_return;
}

QCoro::Task<void> FakeRegistering::registerIfNeeded()
{
    ++runs;
    if (error) {
        std::rethrow_exception(error);
    }
    co_return;
}

QCoro::Task<servicelink::JobControlResult> FakeJobControl::print(QString target)
{
    calls.append(QStringLiteral("print ") + target);
    // Each result is copied from its field when the call runs.
    co_return servicelink::JobControlResult(printResult);
}

QCoro::Task<servicelink::JobControlResult> FakeJobControl::bootout(QString target)
{
    calls.append(QStringLiteral("bootout ") + target);
    co_return servicelink::JobControlResult(bootoutResult);
}

QCoro::Task<servicelink::JobControlResult> FakeJobControl::bootstrap(QString domain,
                                                                     QString jobFile)
{
    calls.append(QStringLiteral("bootstrap %1 %2").arg(domain, jobFile));
    // The hook runs before the result is returned, so a test can change state the caller will see
    // after bootstrapping.
    if (onBootstrap) {
        onBootstrap(domain, jobFile);
    }
    co_return servicelink::JobControlResult(bootstrapResult);
}

servicelink::FileAttributes FakeFileAttributes::attributesOfItem(const QString &path) const
{
    const auto found = attributes.constFind(path);
    if (found == attributes.constEnd()) {
        // An unknown path fails with core::FileError, as a missing file would.
        throw core::FileError(path, QStringLiteral("No such file or directory"));
    }
    return *found;
}

} // namespace tavolen::testing
