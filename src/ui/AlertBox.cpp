#include "ui/AlertBox.h"

#include <QLabel>
#include <QPushButton>

namespace tavolen::ui {

QMessageBox *AlertBox::make(QMessageBox::Icon icon,
                            const QString &title,
                            const QString &message,
                            const QString &objectName,
                            QWidget *parent)
{
    auto *box = new QMessageBox(icon, title, title, QMessageBox::NoButton, parent);
    box->setObjectName(objectName);
    // Bold like a title, whatever the style does with the box's main text.
    box->setTextFormat(Qt::PlainText);
    QFont font = box->font();
    font.setBold(true);
    if (auto *label = box->findChild<QWidget *>(QStringLiteral("qt_msgbox_label"))) {
        label->setFont(font);
    }
    setMessage(*box, message);
    box->setWindowModality(Qt::WindowModal);
    box->setAttribute(Qt::WA_DeleteOnClose);
    return box;
}

QMessageBox *AlertBox::open(QMessageBox::Icon icon,
                            const QString &title,
                            const QString &message,
                            const QString &objectName,
                            QWidget *parent)
{
    QMessageBox *box = make(icon, title, message, objectName, parent);
    box->addButton(qtTrId("common.ok"), QMessageBox::AcceptRole);
    box->open();
    return box;
}

QString AlertBox::message(const QMessageBox &box)
{
    return box.informativeText();
}

void AlertBox::setMessage(QMessageBox &box, const QString &message)
{
    box.setInformativeText(message);
    // The box makes this label on the first message and renders it as rich text with its links
    // opened on a click.
    if (auto *label = box.findChild<QLabel *>(QStringLiteral("qt_msgbox_informativelabel"))) {
        label->setTextFormat(Qt::PlainText);
        label->setOpenExternalLinks(false);
    }
}

} // namespace tavolen::ui
