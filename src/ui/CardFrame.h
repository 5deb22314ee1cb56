#pragma once

#include <QFrame>

namespace tavolen::ui {

// A rounded, faintly filled panel that groups one item's lines.
class CardFrame : public QFrame
{
    Q_OBJECT

public:
    explicit CardFrame(QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;
};

} // namespace tavolen::ui
