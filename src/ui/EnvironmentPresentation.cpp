/*
 * Turns an environment and its stored disk images into the strings and byte counts the
 * environments page shows. Names come from localization keys through localizedText, or from qtTrId
 * ids, so every text follows the interface language. The size helpers add up the per-disk figures
 * without converting them. All members are static and keep no state, so they can be called in any
 * order.
 */
#include "ui/EnvironmentPresentation.h"

#include "ui/InterfaceTranslator.h"

#include <QStringList>

namespace tavolen::ui {

QString EnvironmentPresentation::serviceSummary(const core::Environment &environment)
{
    QStringList entries;
    for (const core::EnvironmentService &service : environment.services) {
        // A service's name comes first, and the version is added only when one is set. For
        // example, a service named "A" with version "1.2" gives "A 1.2", and adding a versionless
        // "B" makes the summary "A 1.2 · B".
        QString entry = localizedText(service.nameLocalizationKey);
        if (service.version) {
            entry += u' ' + *service.version;
        }
        entries.append(entry);
    }
    // With no services the list is empty, so the result is an empty string.
    return entries.join(QStringLiteral(" · "));
}

QString EnvironmentPresentation::title(const core::Environment &environment)
{
    // Only the id prefix decides this, so a custom environment's title is exactly the same text as
    // its summary line.
    if (environment.id.startsWith(u"custom-")) {
        return serviceSummary(environment);
    }
    return localizedText(environment.nameLocalizationKey);
}

QString EnvironmentPresentation::roleTitle(core::StoredEnvironmentComponentRole role,
                                           const core::Environment &environment)
{
    switch (role) {
    case core::StoredEnvironmentComponentRole::Application:
        return qtTrId("environment.image.application");
    case core::StoredEnvironmentComponentRole::Database:
        // The first service of database kind names the card, so with two database services the
        // earlier one in the list wins. With none, the generic text is used.
        for (const core::EnvironmentService &service : environment.services) {
            if (service.kind == core::EnvironmentService::Kind::Database) {
                return localizedText(service.nameLocalizationKey);
            }
        }
        return qtTrId("environment.image.database");
    case core::StoredEnvironmentComponentRole::Node:
        return qtTrId("service.node.name");
    }
    // Reached only when the role matches none of the cases above, which gives an empty title.
    return {};
}

QString EnvironmentPresentation::stateText(bool isCreating)
{
    return isCreating ? qtTrId("environment.status.creating")
                      : qtTrId("environment.status.available");
}

QString EnvironmentPresentation::kindSymbol(core::EnvironmentService::Kind kind)
{
    using Kind = core::EnvironmentService::Kind;
    switch (kind) {
    case Kind::WebServer:
        return QStringLiteral("network");
    case Kind::ApplicationRuntime:
        return QStringLiteral("chevron.left.forwardslash.chevron.right");
    case Kind::Database:
        return QStringLiteral("cylinder");
    case Kind::Cache:
        return QStringLiteral("memorychip");
    case Kind::Mail:
        return QStringLiteral("envelope");
    case Kind::DevelopmentTool:
        return QStringLiteral("hammer");
    case Kind::Administration:
        return QStringLiteral("slider.horizontal.3");
    case Kind::Search:
        return QStringLiteral("magnifyingglass");
    }
    // A kind not handled above gives an empty symbol name.
    return {};
}

qint64 EnvironmentPresentation::allocatedSize(const app::RuntimeEnvironmentImage &image)
{
    // Both sums start at zero, so an image with no disks reports 0 bytes.
    qint64 total = 0;
    for (const app::StoredEnvironmentDiskImage &disk : image.diskImages) {
        total += disk.allocatedSize;
    }
    return total;
}

qint64 EnvironmentPresentation::virtualCapacity(const app::RuntimeEnvironmentImage &image)
{
    qint64 total = 0;
    for (const app::StoredEnvironmentDiskImage &disk : image.diskImages) {
        total += disk.virtualCapacity;
    }
    return total;
}

} // namespace tavolen::ui
