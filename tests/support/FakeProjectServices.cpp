#include "support/FakeProjectServices.h"

#include <utility>

namespace tavolen::testing {

namespace {

void note(QStringList *journal, const QString &entry)
{
    if (journal) {
        journal->append(entry);
    }
}

QString lowerID(const QUuid &id)
{
    // Ids are written without braces and in lower case, the form the recorded "add" and "remove"
    // calls use.
    return id.toString(QUuid::WithoutBraces).toLower();
}

} // namespace

QCoro::Task<void>
FakeProjectDomainMapping::addMapping(QString domain, QString host, QUuid projectID)
{
    const QString call = QStringLiteral("add %1 %2 %3").arg(domain, host, lowerID(projectID));
    calls.append(call);
    note(journal, call);
    co_await gate.pass(QStringLiteral("add"));
    // The failure is checked only after the gate lets the call through, so a held call fails on
    // release.
    if (addFailure) {
        std::rethrow_exception(addFailure);
    }
}

QCoro::Task<void> FakeProjectDomainMapping::removeMapping(QUuid projectID)
{
    const QString call = QStringLiteral("remove %1").arg(lowerID(projectID));
    calls.append(call);
    note(journal, call);
    co_await gate.pass(QStringLiteral("remove"));
    if (removeFailure) {
        std::rethrow_exception(removeFailure);
    }
}

QCoro::Task<void> FakeCertificateTrust::trustTavolenRuntimeCertificate(std::stop_token cancellation)
{
    ++trustCount;
    // The last token is kept so a test can check whether the caller's cancellation was requested.
    lastCancellation = std::move(cancellation);
    note(journal, QStringLiteral("trust"));
    co_await gate.pass(QStringLiteral("trust"));
    if (failure) {
        std::rethrow_exception(failure);
    }
}

QCoro::Task<app::ProjectDirectoryRevealOutcome>
FakeProjectDirectoryRevealer::reveal(QUrl directoryURL)
{
    revealed.append(directoryURL);
    co_return app::ProjectDirectoryRevealOutcome(result);
}

bool FakeProjectDirectoryAccess::startAccessing(const QUrl &)
{
    ++starts;
    if (grant) {
        ++held;
    }
    // A refused start still counts in `starts` but not in `held`.
    return grant;
}

void FakeProjectDirectoryAccess::stopAccessing(const QUrl &)
{
    ++stops;
    // Stops are counted whether or not the start was granted, so `held` drops below zero when
    // stops outnumber granted starts.
    --held;
}

QCoro::Task<void> FakeEnvironmentPreparation::prepare(core::EnvironmentDefinition definition)
{
    const QString call = QStringLiteral("prepare ") + definition.id;
    calls.append(call);
    note(journal, call);
    co_await gate.pass(QStringLiteral("prepare"));
    if (failure) {
        std::rethrow_exception(failure);
    }
}

} // namespace tavolen::testing
