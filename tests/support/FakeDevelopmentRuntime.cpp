/*
 * An in-memory development runtime for tests. Every operation first records its call, in `calls`
 * and in `journal` when one is set. It then passes through up to three gates in a fixed order: a
 * wait that only closing the transport ends, a hold that only release() ends, and an injected
 * exception. Results are copied from the public fields only after those waits. This means a test
 * can change a result while a call is held, and the held call returns the new value. start() and
 * stop() update `running` only once their call has passed every gate.
 */
#include "support/FakeDevelopmentRuntime.h"

#include "runtime/Cancellation.h"

#include <QFuture>

#include <qcoro/qcorofuture.h>

#include <chrono>
#include <utility>

namespace tavolen::testing {

core::DevelopmentRuntimeID FakeDevelopmentRuntime::id() const
{
    return runtimeID;
}

QCoro::Task<core::DevelopmentRuntimeStatus>
FakeDevelopmentRuntime::status(runtime::StatusInquiry inquiry)
{
    statusInquiries.append(inquiry);
    record(QStringLiteral("status"));
    // value() yields a null pointer when no hold is set, so the call goes straight on. The local
    // copy keeps the promise alive even after release() takes it out of the hash.
    if (const auto gate = m_holds.value(QStringLiteral("status"))) {
        QFuture<void> released = gate->future();
        co_await released;
    }
    // Copied only after the wait, so it is whatever `statusResult` holds at release time.
    co_return core::DevelopmentRuntimeStatus(statusResult);
}

void FakeDevelopmentRuntime::record(const QString &call)
{
    calls.append(call);
    // Several fakes can point their journal at one list, so a test can see their calls in a single
    // order.
    if (journal) {
        journal->append(call);
    }
}

void FakeDevelopmentRuntime::hold(const QString &operation)
{
    auto gate = std::make_shared<QPromise<void>>();
    // Starting the promise leaves its future unfinished until release() calls finish(), so
    // awaiting it suspends the call.
    gate->start();
    m_holds.insert(operation, gate);
}

void FakeDevelopmentRuntime::release(const QString &operation)
{
    // take() removes the hold, so later calls pass straight through, while calls already waiting
    // resume. Releasing an operation that is not held does nothing.
    if (const auto gate = m_holds.take(operation)) {
        gate->finish();
    }
}

void FakeDevelopmentRuntime::failOn(const QString &operation, const std::exception_ptr &failure)
{
    // A failure is never removed; inserting again for the same operation replaces it.
    m_failures.insert(operation, failure);
}

void FakeDevelopmentRuntime::holdUntilClosed(const QString &operation)
{
    m_heldUntilClosed.insert(operation);
}

void FakeDevelopmentRuntime::closeTransport()
{
    // A stop_source cannot be reset, so once closed the transport stays closed for this fake's
    // lifetime.
    m_transport.request_stop();
}

QCoro::Task<void>
FakeDevelopmentRuntime::enter(QString operation, core::Project project, QString detail)
{
    // For example, operation "logs", project "web" and detail " <service> 100" give "logs web
    // <service> 100". An unnamed project is written by its id without braces.
    record(operation + u' '
           + (project.name.isEmpty() ? project.id.toString(QUuid::WithoutBraces) : project.name)
           + detail);
    if (m_heldUntilClosed.contains(operation)) {
        using namespace std::chrono_literals;
        // The 24-hour deadline lies far beyond any test, so in practice the wait ends through
        // closeTransport().
        co_await runtime::sleepUntil(std::chrono::steady_clock::now() + 24h,
                                     m_transport.get_token());
    }
    if (const auto gate = m_holds.value(operation)) {
        QFuture<void> released = gate->future();
        co_await released;
    }
    // Checked after both waits, so a held call is recorded at once but fails only when released.
    if (const auto failure = m_failures.value(operation)) {
        std::rethrow_exception(failure);
    }
}

QCoro::Task<void> FakeDevelopmentRuntime::pull(core::Project project)
{
    co_await enter(QStringLiteral("pull"), std::move(project));
}

QCoro::Task<void> FakeDevelopmentRuntime::start(core::Project project, std::stop_token)
{
    // The id is taken before `project` is moved into enter().
    const QUuid id = project.id;
    co_await enter(QStringLiteral("start"), std::move(project));
    // Reached only if enter() did not throw. Starting a project twice still lists it once.
    if (!running.contains(id)) {
        running.append(id);
    }
}

QCoro::Task<void> FakeDevelopmentRuntime::stop(core::Project project)
{
    const QUuid id = project.id;
    co_await enter(QStringLiteral("stop"), std::move(project));
    // Stopping a project that is not running leaves the list unchanged.
    running.removeAll(id);
}

QCoro::Task<QList<QUuid>> FakeDevelopmentRuntime::runningProjects()
{
    co_return QList<QUuid>(running);
}

QCoro::Task<core::ProjectState> FakeDevelopmentRuntime::state(core::Project project)
{
    co_await enter(QStringLiteral("state"), std::move(project));
    co_return core::ProjectState(stateResult);
}

QCoro::Task<std::optional<QString>> FakeDevelopmentRuntime::host(core::Project project)
{
    co_await enter(QStringLiteral("host"), std::move(project));
    co_return std::optional<QString>(hostResult);
}

QCoro::Task<QString>
FakeDevelopmentRuntime::logs(core::Project project, core::ProjectLogService service, qint64 tail)
{
    // The leading space joins this detail onto "logs <project>" in the recorded call.
    QString detail = u' ' + core::toText(service) + u' ' + QString::number(tail);
    co_await enter(QStringLiteral("logs"), std::move(project), std::move(detail));
    co_return QString(logsResult);
}

QCoro::Task<core::ProjectRuntimeResourceUsage>
FakeDevelopmentRuntime::resourceUsage(core::Project project)
{
    co_await enter(QStringLiteral("resourceUsage"), std::move(project));
    co_return core::ProjectRuntimeResourceUsage(resourceUsageResult);
}

QCoro::Task<void> FakeDevelopmentRuntime::removeResources(core::Project project)
{
    // Recorded as "remove", so hold(), failOn() and holdUntilClosed() must use "remove" for this
    // call.
    co_await enter(QStringLiteral("remove"), std::move(project));
}

} // namespace tavolen::testing
