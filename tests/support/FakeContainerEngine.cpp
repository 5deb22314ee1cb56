/*
 * Simulates the container engine in memory, through public sets and maps that tests fill before a
 * call and inspect after it. Every operation except exitOf first calls record. record logs the
 * call's "<operation> <argument>" text and then throws any failure registered for exactly that
 * text, so a failing call is still logged but changes no state. start hands out addresses and may
 * publish a template key. prepareReusableTemplate marks a container, and stop publishes the
 * template key of a marked container.
 */
#include "support/FakeContainerEngine.h"

#include "runtime/TavolenSingleContainerEngineError.h"

namespace tavolen::testing {

using runtime::TavolenContainerSpecification;
using runtime::TavolenSingleContainerEngineError;

void FakeContainerEngine::failOn(const QString &call, const std::exception_ptr &failure)
{
    m_failures.insert(call, failure);
}

QStringList FakeContainerEngine::callsOf(const QStringList &operations) const
{
    QStringList matching;
    for (const QString &call : calls) {
        // section(u' ', 0, 0) takes the text before the first space, so "start a" matches "start",
        // and "runningContainers" matches itself.
        if (operations.contains(call.section(u' ', 0, 0))) {
            matching.append(call);
        }
    }
    return matching;
}

void FakeContainerEngine::record(const QString &call)
{
    calls.append(call);
    // Failures are keyed by the full call text and are never removed, so the same call fails every
    // time.
    if (const auto failure = m_failures.constFind(call); failure != m_failures.cend()) {
        std::rethrow_exception(*failure);
    }
}

QCoro::Task<void> FakeContainerEngine::pull(QString imageReference)
{
    record(QStringLiteral("pull ") + imageReference);
    co_return;
}

QCoro::Task<void> FakeContainerEngine::start(TavolenContainerSpecification specification)
{
    const QString id = specification.id;
    record(QStringLiteral("start ") + id);
    // This check comes after record, so a second start of a running id is still logged before it
    // throws alreadyRunning.
    if (running.contains(id)) {
        throw TavolenSingleContainerEngineError::alreadyRunning(id);
    }
    running.insert(id);
    if (!containers.contains(id) && !specification.requiresPreparation) {
        // A new container that needs no preparation gives its template at once.
        templateKeys.insert(specification.templateKey);
    }
    containers.insert(id);
    if (withoutAddress.contains(id)) {
        addresses.remove(id);
    } else {
        addresses.insert(id, QStringLiteral("10.0.0.%1").arg(m_nextAddress++));
    }
    // The specification is kept after stop, so stop and resourceUsage can still read the template
    // key and memory of the last start.
    lastStarted.insert(id, specification);
    co_return;
}

QCoro::Task<void> FakeContainerEngine::stop(QString id)
{
    record(QStringLiteral("stop ") + id);
    if (!running.contains(id)) {
        throw TavolenSingleContainerEngineError::notRunning(id);
    }
    running.remove(id);
    addresses.remove(id);
    // Only a container marked by prepareReusableTemplate publishes its last start's template key.
    // The mark is consumed here, so only the first stop after a prepare publishes the key.
    if (marked.remove(id)) {
        templateKeys.insert(lastStarted.value(id).templateKey);
    }
    co_return;
}

QCoro::Task<bool> FakeContainerEngine::isRunning(QString id)
{
    record(QStringLiteral("isRunning ") + id);
    co_return running.contains(id);
}

QCoro::Task<QStringList> FakeContainerEngine::runningContainers()
{
    record(QStringLiteral("runningContainers"));
    QStringList ids(running.cbegin(), running.cend());
    // Sorting keeps the result independent of QSet's hash order.
    ids.sort();
    co_return ids;
}

QCoro::Task<std::optional<QString>> FakeContainerEngine::hostAddress(QString id)
{
    record(QStringLiteral("hostAddress ") + id);
    std::optional<QString> address;
    // A stopped container reports no address. Containers in withoutAddress have none even while
    // running.
    if (running.contains(id) && addresses.contains(id)) {
        address = addresses.value(id);
    }
    co_return address;
}

QCoro::Task<QString> FakeContainerEngine::logs(QString id)
{
    record(QStringLiteral("logs ") + id);
    co_return logTexts.value(id);
}

QCoro::Task<core::ProjectRuntimeResourceUsage> FakeContainerEngine::resourceUsage(QStringList ids)
{
    record(QStringLiteral("resourceUsage ") + ids.join(u','));
    core::ProjectRuntimeResourceUsage usage;
    for (const QString &id : ids) {
        if (running.contains(id)) {
            ++usage.activeServiceCount;
            usage.reservedMemoryInBytes += lastStarted.value(id).memoryInBytes;
        }
        // Stopped containers add no service and no memory but still count their disk usage. Ids
        // missing from diskUsage add 0.
        usage.diskUsageInBytes += diskUsage.value(id);
    }
    co_return usage;
}

QCoro::Task<void> FakeContainerEngine::prepareReusableTemplate(QString id)
{
    record(QStringLiteral("prepare ") + id);
    marked.insert(id);
    co_return;
}

QCoro::Task<bool>
FakeContainerEngine::hasReusableTemplate(TavolenContainerSpecification specification)
{
    record(QStringLiteral("hasTemplate ") + specification.id);
    co_return templateKeys.contains(specification.templateKey);
}

QCoro::Task<void>
FakeContainerEngine::migrateReusableTemplate(TavolenContainerSpecification specification)
{
    record(QStringLiteral("migrate ") + specification.id);
    co_return;
}

QCoro::Task<void> FakeContainerEngine::deleteContainer(QString id)
{
    record(QStringLiteral("delete ") + id);
    // A running container cannot be deleted. A stopped one loses its existence, last specification
    // and mark, but any template key it already published stays in templateKeys.
    if (running.contains(id)) {
        throw TavolenSingleContainerEngineError::alreadyRunning(id);
    }
    containers.remove(id);
    lastStarted.remove(id);
    marked.remove(id);
    co_return;
}

QCoro::Task<std::optional<runtime::ContainerExit>> FakeContainerEngine::exitOf(QString id)
{
    // An exit is reported only while the container is still in running, so stopping it hides the
    // exit again.
    if (!running.contains(id) || !exits.contains(id)) {
        co_return std::nullopt;
    }
    co_return exits.value(id);
}

} // namespace tavolen::testing
