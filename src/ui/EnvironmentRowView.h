#pragma once

#include "app/RuntimeEnvironmentImage.h"

#include <QWidget>

QT_BEGIN_NAMESPACE
class QLabel;
QT_END_NAMESPACE

namespace tavolen::ui {

class ElidedLabel;

// An environment's line in the environments list: its title, whether it is ready or being
// prepared, and its services. Its accessible name reads the title and the state, its accessible
// description the services.
class EnvironmentRowView : public QWidget
{
    Q_OBJECT

public:
    EnvironmentRowView(const app::RuntimeEnvironmentImage &image,
                       bool isCreating,
                       QWidget *parent = nullptr);

    void setCreating(bool isCreating);

private:
    QLabel *m_title;
    QLabel *m_state;
    ElidedLabel *m_summary;
};

} // namespace tavolen::ui
