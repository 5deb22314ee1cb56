#pragma once

#include <QFormLayout>

namespace tavolen::ui {

// A form layout that centres each label on its field. QFormLayout puts a label at the top of its
// row, a few pixels above the middle of a field taller than the label (a padded text field, a
// picker); a field more than three labels tall (a text area) keeps its label at the top. Fields
// grow to the form's width.
class FormLayout final : public QFormLayout
{
public:
    explicit FormLayout(QWidget *parent = nullptr);

    void setGeometry(const QRect &rect) override;
};

} // namespace tavolen::ui
