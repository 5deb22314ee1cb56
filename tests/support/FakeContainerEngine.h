#pragma once

#include "runtime/TavolenContainerEngine.h"

#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>

#include <exception>

namespace tavolen::testing {

// A container engine in memory: containers run when started, get an address per start, keep
// their template when stopped after being marked, and every call is recorded in order.
class FakeContainerEngine final : public runtime::TavolenContainerEngine
{
public:
    QCoro::Task<void> pull(QString imageReference) override;
    QCoro::Task<void> start(runtime::TavolenContainerSpecification specification) override;
    QCoro::Task<void> stop(QString id) override;
    QCoro::Task<bool> isRunning(QString id) override;
    QCoro::Task<QStringList> runningContainers() override;
    QCoro::Task<std::optional<QString>> hostAddress(QString id) override;
    QCoro::Task<QString> logs(QString id) override;
    QCoro::Task<core::ProjectRuntimeResourceUsage> resourceUsage(QStringList ids) override;
    QCoro::Task<void> prepareReusableTemplate(QString id) override;
    QCoro::Task<bool>
    hasReusableTemplate(runtime::TavolenContainerSpecification specification) override;
    QCoro::Task<void>
    migrateReusableTemplate(runtime::TavolenContainerSpecification specification) override;
    QCoro::Task<void> deleteContainer(QString id) override;
    QCoro::Task<std::optional<runtime::ContainerExit>> exitOf(QString id) override;

    // Makes the call recorded as `call` (for example "start tavolen-…-node") fail with `failure`
    // every time, before it changes anything.
    void failOn(const QString &call, const std::exception_ptr &failure);

    // The recorded calls whose operation is one of `operations` ("start", "stop", …).
    [[nodiscard]] QStringList callsOf(const QStringList &operations) const;

    // Every call as "<operation> <argument>" (runningContainers alone): pull, start, stop,
    // isRunning, runningContainers, hostAddress, logs,
    // resourceUsage (ids joined by ","), prepare, hasTemplate and migrate (the specification's
    // id), delete.
    QStringList calls;
    QSet<QString> running;
    // Containers that exist (have a directory), running or stopped.
    QSet<QString> containers;
    QSet<QString> templateKeys;
    QSet<QString> marked;
    // Containers that get no address when they run.
    QSet<QString> withoutAddress;
    QHash<QString, runtime::TavolenContainerSpecification> lastStarted;
    QHash<QString, QString> addresses;
    QHash<QString, QString> logTexts;
    QHash<QString, quint64> diskUsage;
    // Running containers whose first process has ended, and how.
    QHash<QString, runtime::ContainerExit> exits;

private:
    void record(const QString &call);

    QHash<QString, std::exception_ptr> m_failures;
    int m_nextAddress = 2;
};

} // namespace tavolen::testing
