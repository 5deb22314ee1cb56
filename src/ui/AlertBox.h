#pragma once

#include <QMessageBox>
#include <QString>

namespace tavolen::ui {

// The one way to show an alert or a confirmation: a window-modal box that deletes itself once
// closed, with its title inside the box as well as on the window, since many Linux desktops
// show no title on dialogs. The message goes beneath the title as plain text: it may carry what a
// container, an image or a registry wrote.
struct AlertBox
{
    AlertBox() = delete;

    // A box without buttons, not yet open; the caller adds its choices.
    [[nodiscard]] static QMessageBox *make(QMessageBox::Icon icon,
                                           const QString &title,
                                           const QString &message,
                                           const QString &objectName,
                                           QWidget *parent);
    // An alert with the one button "common.ok", opened.
    static QMessageBox *open(QMessageBox::Icon icon,
                             const QString &title,
                             const QString &message,
                             const QString &objectName,
                             QWidget *parent);
    [[nodiscard]] static QString message(const QMessageBox &box);
    static void setMessage(QMessageBox &box, const QString &message);
};

} // namespace tavolen::ui
