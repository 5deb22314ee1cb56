#pragma once

#include <QWidget>

namespace tavolen::ui {

// A placeholder for content that is not there: a large symbol, a bold title and a secondary
// description, centred.
class EmptyStateView : public QWidget
{
    Q_OBJECT

public:
    EmptyStateView(const QString &symbol,
                   const QString &title,
                   const QString &description,
                   QWidget *parent = nullptr);
};

} // namespace tavolen::ui
