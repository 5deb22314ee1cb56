#pragma once

#include "servicelink/BuildOriginChecking.h"
#include "servicelink/DevelopmentJobControlling.h"
#include "servicelink/FileAttributeReading.h"
#include "servicelink/ServiceAgentManaging.h"
#include "servicelink/TavolenRuntimeServiceRegistering.h"

#include <QHash>
#include <QStringList>

#include <exception>
#include <functional>

namespace tavolen::testing {

// A service manager whose status is set by the test; counts status reads and registrations.
class FakeServiceAgent final : public servicelink::ServiceAgentManaging
{
public:
    servicelink::ServiceAgentStatus agentStatus = servicelink::ServiceAgentStatus::Enabled;
    // Thrown by registerAgent() when set.
    std::exception_ptr registrationError;
    mutable int statusReads = 0;
    int registrations = 0;

    [[nodiscard]] QCoro::Task<servicelink::ServiceAgentStatus> status() const override;
    [[nodiscard]] QCoro::Task<void> registerAgent() override;
};

class FakeBuildOrigin final : public servicelink::BuildOriginChecking
{
public:
    explicit FakeBuildOrigin(bool locallySigned)
        : m_locallySigned(locallySigned)
    {}

    [[nodiscard]] bool isLocallySignedBuild() const override { return m_locallySigned; }

private:
    bool m_locallySigned;
};

// A registration that counts its runs and fails with `error` when set.
class FakeRegistering final : public servicelink::TavolenRuntimeServiceRegistering
{
public:
    std::exception_ptr error;
    int runs = 0;

    [[nodiscard]] QCoro::Task<void> registerIfNeeded() override;
};

// Job control with scripted results; logs each command as "print <target>",
// "bootout <target>" or "bootstrap <domain> <job file>".
class FakeJobControl final : public servicelink::DevelopmentJobControlling
{
public:
    servicelink::JobControlResult printResult{113, QStringLiteral("Could not find service")};
    servicelink::JobControlResult bootoutResult{0, {}};
    servicelink::JobControlResult bootstrapResult{0, {}};
    // Called at bootstrap, before it answers.
    std::function<void(const QString &domain, const QString &jobFile)> onBootstrap;
    QStringList calls;

    [[nodiscard]] QCoro::Task<servicelink::JobControlResult> print(QString target) override;
    [[nodiscard]] QCoro::Task<servicelink::JobControlResult> bootout(QString target) override;
    [[nodiscard]] QCoro::Task<servicelink::JobControlResult> bootstrap(QString domain,
                                                                       QString jobFile) override;
};

// File attributes by path; a path it does not hold fails as a missing file does.
class FakeFileAttributes final : public servicelink::FileAttributeReading
{
public:
    QHash<QString, servicelink::FileAttributes> attributes;

    [[nodiscard]] servicelink::FileAttributes attributesOfItem(const QString &path) const override;
};

} // namespace tavolen::testing
