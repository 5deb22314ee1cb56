/*
 * Lets QFormLayout place every row, then moves each label down so it sits centred beside its
 * field.
 */
#include "ui/FormLayout.h"

namespace tavolen::ui {

FormLayout::FormLayout(QWidget *parent)
    : QFormLayout(parent)
{
    setFieldGrowthPolicy(AllNonFixedFieldsGrow);
}

void FormLayout::setGeometry(const QRect &rect)
{
    QFormLayout::setGeometry(rect);
    for (int row = 0; row < rowCount(); ++row) {
        QLayoutItem *label = itemAt(row, LabelRole);
        QLayoutItem *field = itemAt(row, FieldRole);
        // Rows with a missing or hidden label or field are skipped, as are spanning rows, which
        // have no label item.
        if (!label || !field || label->isEmpty() || field->isEmpty()) {
            continue;
        }
        QRect labelArea = label->geometry();
        const QRect fieldArea = field->geometry();
        // A wrapped row puts the label above its field.
        if (labelArea.top() != fieldArea.top()) {
            continue;
        }
        // The label's natural height at its placed width is what gets centred, not the height
        // QFormLayout gave it.
        const int height = label->hasHeightForWidth() ? label->heightForWidth(labelArea.width())
                                                      : label->sizeHint().height();
        // For example, a 12-pixel label beside a 30-pixel field moves down (30−12)/2 = 9 pixels. A
        // field taller than 36 pixels, or 12 pixels or less, leaves the label where it is.
        if (fieldArea.height() > 3 * height || fieldArea.height() <= height) {
            continue;
        }
        labelArea.setTop(fieldArea.top() + (fieldArea.height() - height) / 2);
        labelArea.setHeight(height);
        label->setGeometry(labelArea);
    }
}

} // namespace tavolen::ui
