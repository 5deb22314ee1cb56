/*
 * Builds runtime resource statuses only through named factories over a private constructor. As a
 * result, only ready() can attach a version, and every other case carries an empty one. toText
 * maps each case to a fixed name for logs.
 */
#include "core/TavolenRuntimeResourceStatus.h"

namespace tavolen::core {

TavolenRuntimeResourceStatus::TavolenRuntimeResourceStatus(Case kind, QString version)
    : m_case(kind)
    , m_version(std::move(version))
{}

TavolenRuntimeResourceStatus TavolenRuntimeResourceStatus::ready(QString version)
{
    // The braced return reaches the private constructor because the factory is a member of the
    // class.
    return {Case::Ready, std::move(version)};
}

TavolenRuntimeResourceStatus TavolenRuntimeResourceStatus::notInstalled()
{
    return {Case::NotInstalled, QString()};
}

TavolenRuntimeResourceStatus TavolenRuntimeResourceStatus::incompatibleManifest()
{
    return {Case::IncompatibleManifest, QString()};
}

TavolenRuntimeResourceStatus TavolenRuntimeResourceStatus::missingKernel()
{
    return {Case::MissingKernel, QString()};
}

TavolenRuntimeResourceStatus TavolenRuntimeResourceStatus::missingInitFileSystem()
{
    return {Case::MissingInitFileSystem, QString()};
}

QString toText(TavolenRuntimeResourceStatus::Case kind)
{
    using Case = TavolenRuntimeResourceStatus::Case;
    // With no default label, a Case value left out of the switch falls to Q_UNREACHABLE, which is
    // undefined behaviour in release builds.
    switch (kind) {
    case Case::Ready:
        return QStringLiteral("ready");
    case Case::NotInstalled:
        return QStringLiteral("notInstalled");
    case Case::IncompatibleManifest:
        return QStringLiteral("incompatibleManifest");
    case Case::MissingKernel:
        return QStringLiteral("missingKernel");
    case Case::MissingInitFileSystem:
        return QStringLiteral("missingInitFileSystem");
    }
    Q_UNREACHABLE();
}

} // namespace tavolen::core
