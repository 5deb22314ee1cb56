#pragma once

#include <QWidget>

namespace tavolen::ui {

// A small indeterminate progress indicator: a turning arc that runs only while shown.
class Spinner : public QWidget
{
    Q_OBJECT

public:
    explicit Spinner(int side = 16, QWidget *parent = nullptr);

    [[nodiscard]] QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    void timerEvent(QTimerEvent *event) override;

private:
    int m_side;
    int m_angle = 0;
    int m_timer = 0;
};

} // namespace tavolen::ui
