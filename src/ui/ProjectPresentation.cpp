/*
 * Turns project states, environments, services and log services into interface-language text
 * through qtTrId and localizedText, and maps each state case to a status that callers colour by.
 * It also gives the project sheets a shared text-field look and a height fitted to their content.
 * Every function is static and keeps no state, so the calls need no order.
 */
#include "ui/ProjectPresentation.h"

#include "ui/InterfaceTranslator.h"

#include <QLayout>
#include <QLineEdit>
#include <QStringList>

namespace tavolen::ui {

QString ProjectPresentation::stateText(core::ProjectState::Case state)
{
    using Case = core::ProjectState::Case;
    switch (state) {
    case Case::Stopped:
        return qtTrId("project.state.stopped");
    case Case::Starting:
        return qtTrId("project.state.starting");
    case Case::Running:
        return qtTrId("project.state.running");
    case Case::Stopping:
        return qtTrId("project.state.stopping");
    case Case::Failed:
        return qtTrId("project.state.failed");
    }
    // Reached only for a value that no case names; the caller then gets an empty string.
    return {};
}

Style::Status ProjectPresentation::stateStatus(core::ProjectState::Case state)
{
    using Case = core::ProjectState::Case;
    switch (state) {
    case Case::Running:
        return Style::Status::Positive;
    case Case::Starting:
    case Case::Stopping:
        return Style::Status::Busy;
    case Case::Stopped:
    case Case::Failed:
        // Stopped and Failed break out of the switch to share the Negative result below with any
        // value that no case names.
        break;
    }
    return Style::Status::Negative;
}

QString ProjectPresentation::serviceLabel(const core::EnvironmentService &service)
{
    QString name = localizedText(service.nameLocalizationKey);
    if (!service.version) {
        return name;
    }
    // With two arguments, arg() fills the pattern's lowest-numbered placeholder with the name and
    // the next one with the version.
    return qtTrId("project.environment.serviceVersion").arg(name, *service.version);
}

QString ProjectPresentation::environmentLabel(const core::Environment &environment)
{
    // An id with the custom- prefix but no services falls through to the environment's own name,
    // so the joined label is never empty.
    if (environment.id.startsWith(u"custom-") && !environment.services.isEmpty()) {
        QStringList labels;
        for (const core::EnvironmentService &service : environment.services) {
            labels.append(serviceLabel(service));
        }
        return labels.join(QStringLiteral(" + "));
    }
    return localizedText(environment.nameLocalizationKey);
}

QString ProjectPresentation::logServiceText(core::ProjectLogService service)
{
    switch (service) {
    case core::ProjectLogService::App:
        return qtTrId("project.logs.service.app");
    case core::ProjectLogService::Database:
        return qtTrId("project.logs.service.database");
    case core::ProjectLogService::Node:
        return qtTrId("project.logs.service.node");
    case core::ProjectLogService::Https:
        return qtTrId("project.logs.service.https");
    }
    return {};
}

void ProjectPresentation::applyTextFieldStyle(QLineEdit *field)
{
    QColor border = Style::secondaryColor(field->palette());
    // The border is the secondary colour at three-quarters opacity; on focus the style sheet swaps
    // it for the highlight colour.
    border.setAlphaF(0.75);
    // The colour goes into the sheet as rgba(r, g, b, a) with alpha printed to two decimals, so
    // the stored 0.75 prints as 0.75 and not as a longer float.
    field->setStyleSheet(QStringLiteral("QLineEdit { padding: 7px 9px; border: 1px solid %1; "
                                        "border-radius: 6px; background: palette(base); }"
                                        "QLineEdit:focus { border-color: palette(highlight); }")
                             .arg(QStringLiteral("rgba(%1, %2, %3, %4)")
                                      .arg(border.red())
                                      .arg(border.green())
                                      .arg(border.blue())
                                      .arg(border.alphaF(), 0, 'f', 2)));
}

void ProjectPresentation::fitHeightToContent(QWidget *sheet)
{
    QLayout *layout = sheet->layout();
    // A sheet with no layout keeps its current height.
    if (!layout) {
        return;
    }
    // activate() brings the layout's hints up to date first, so content changed since the last
    // layout pass is counted.
    layout->activate();
    // A layout whose height depends on width is asked at the sheet's current width; any other
    // gives its preferred height.
    const int height = layout->hasHeightForWidth() ? layout->totalHeightForWidth(sheet->width())
                                                   : layout->totalSizeHint().height();
    // The layout's minimum height is a floor, so the sheet is never made shorter than its content
    // can shrink to.
    sheet->setFixedHeight(std::max(height, layout->totalMinimumSize().height()));
}

} // namespace tavolen::ui
