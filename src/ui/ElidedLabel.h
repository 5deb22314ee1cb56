#pragma once

#include <QLabel>

namespace tavolen::ui {

// One line of text that shortens itself in the middle to fit its width; the whole text is its
// tooltip, its accessible description and what a selection copies.
class ElidedLabel : public QLabel
{
    Q_OBJECT

public:
    explicit ElidedLabel(const QString &text = {}, QWidget *parent = nullptr);

    void setFullText(const QString &text);
    [[nodiscard]] const QString &fullText() const { return m_fullText; }

    [[nodiscard]] QSize minimumSizeHint() const override;
    [[nodiscard]] QSize sizeHint() const override;

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void updateElision();

    QString m_fullText;
};

} // namespace tavolen::ui
