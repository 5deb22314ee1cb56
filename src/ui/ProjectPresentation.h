#pragma once

#include "core/Environment.h"
#include "core/Project.h"
#include "ui/Style.h"

#include <QString>

QT_BEGIN_NAMESPACE
class QLineEdit;
QT_END_NAMESPACE

namespace tavolen::ui {

// How the project screens name and colour projects, environments and services, in the interface
// language.
struct ProjectPresentation
{
    ProjectPresentation() = delete;

    [[nodiscard]] static QString stateText(core::ProjectState::Case state);
    // Green while running, orange while starting or stopping, red when stopped or failed.
    [[nodiscard]] static Style::Status stateStatus(core::ProjectState::Case state);
    // The service's name, then a blank and its version when it has one.
    [[nodiscard]] static QString serviceLabel(const core::EnvironmentService &service);
    // A custom environment with services: its services' labels joined by " + "; otherwise its
    // name.
    [[nodiscard]] static QString environmentLabel(const core::Environment &environment);
    [[nodiscard]] static QString logServiceText(core::ProjectLogService service);

    // The look of the name and domain fields of the project sheets: a rounded, finely bordered
    // field on the text background.
    static void applyTextFieldStyle(QLineEdit *field);
    // A sheet of fixed width takes the height its content needs at that width.
    static void fitHeightToContent(QWidget *sheet);
};

} // namespace tavolen::ui
