#pragma once

#include "app/EnvironmentPreparationServing.h"
#include "app/ProjectCertificateTrustManaging.h"
#include "app/ProjectDirectoryAccessing.h"
#include "app/ProjectDirectoryRevealing.h"
#include "app/ProjectDomainMappingManaging.h"

#include "support/CallGate.h"

#include <QStringList>

#include <exception>

namespace tavolen::testing {

// The hosts file in memory: records "add <domain> <host> <id>" and "remove <id>" (ids in lower
// case), can fail or hold ("add", "remove").
class FakeProjectDomainMapping final : public app::ProjectDomainMappingManaging
{
public:
    QCoro::Task<void> addMapping(QString domain, QString host, QUuid projectID) override;
    QCoro::Task<void> removeMapping(QUuid projectID) override;

    QStringList calls;
    std::exception_ptr addFailure;
    std::exception_ptr removeFailure;
    CallGate gate;
    QStringList *journal = nullptr;
};

// Certificate trust that records each call as "trust" and can fail or hold ("trust"); keeps the
// last call's cancellation.
class FakeCertificateTrust final : public app::ProjectCertificateTrustManaging
{
public:
    QCoro::Task<void> trustTavolenRuntimeCertificate(std::stop_token cancellation) override;

    int trustCount = 0;
    std::stop_token lastCancellation;
    std::exception_ptr failure;
    CallGate gate;
    QStringList *journal = nullptr;
};

// Records the folders it was asked to show and answers `result`.
class FakeProjectDirectoryRevealer final : public app::ProjectDirectoryRevealing
{
public:
    QCoro::Task<app::ProjectDirectoryRevealOutcome> reveal(QUrl directoryURL) override;

    QList<QUrl> revealed;
    app::ProjectDirectoryRevealOutcome result = app::ProjectDirectoryRevealOutcome::Shown;
};

// Counts folder access: every granted start must be matched by one stop.
class FakeProjectDirectoryAccess final : public app::ProjectDirectoryAccessing
{
public:
    [[nodiscard]] bool startAccessing(const QUrl &directoryURL) override;
    void stopAccessing(const QUrl &directoryURL) override;

    int starts = 0;
    int stops = 0;
    // Access currently held (granted and not stopped).
    int held = 0;
    bool grant = true;
};

// Records the definitions it prepares ("prepare <id>"); can fail or hold ("prepare").
class FakeEnvironmentPreparation final : public app::EnvironmentPreparationServing
{
public:
    QCoro::Task<void> prepare(core::EnvironmentDefinition definition) override;

    QStringList calls;
    std::exception_ptr failure;
    CallGate gate;
    QStringList *journal = nullptr;
};

} // namespace tavolen::testing
