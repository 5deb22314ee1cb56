/*
 * Works out the runtime status by checking two things in turn: whether the host system is
 * supported, then whether the resource checker reports ready. Ready reports the release version
 * this build is pinned to.
 */
#include "runtime/TavolenRuntimeAvailabilityChecker.h"

#include "core/TavolenRuntimeRelease.h"

namespace tavolen::runtime {

TavolenRuntimeAvailabilityChecker::TavolenRuntimeAvailabilityChecker(
    RuntimeHostSystem hostSystem,
    std::shared_ptr<const TavolenRuntimeResourceChecking> resourceChecker)
    : m_hostSystem(std::move(hostSystem))
    , m_resourceChecker(std::move(resourceChecker))
{}

QString TavolenRuntimeAvailabilityChecker::unsupportedMessage()
{
    return QStringLiteral("Tavolen Runtime is unsupported on this computer.");
}

core::DevelopmentRuntimeStatus TavolenRuntimeAvailabilityChecker::status() const
{
    // Checked first, so on an unsupported machine the resource checker, and the disk, are never
    // consulted.
    if (!m_hostSystem.isSupported()) {
        return core::DevelopmentRuntimeStatus::notRunning(unsupportedMessage());
    }
    // m_resourceChecker must be non-null; its status is read from disk anew on each call.
    if (m_resourceChecker->status().isReady()) {
        // The release this build is made for, not the text the manifest carries.
        return core::DevelopmentRuntimeStatus::ready(
            core::TavolenRuntimeReleaseCatalog::current().version);
    }
    // Any resource status that is not ready, such as a missing kernel or an incompatible manifest,
    // reduces to this single state.
    return core::DevelopmentRuntimeStatus::notInstalled();
}

} // namespace tavolen::runtime
