#pragma once

#include "app/RuntimeEnvironmentImage.h"

#include <QScrollArea>

namespace tavolen::ui {

// The detail pane of the selected environment: its title and state, its services, the disk
// images that back it with their sizes and locations, and what it can do.
class EnvironmentDetailView : public QScrollArea
{
    Q_OBJECT

public:
    EnvironmentDetailView(const app::RuntimeEnvironmentImage &image,
                          bool isCreating,
                          QWidget *parent = nullptr);

private:
    QWidget *header(const app::RuntimeEnvironmentImage &image, bool isCreating);
    QWidget *services(const app::RuntimeEnvironmentImage &image);
    QWidget *localImage(const app::RuntimeEnvironmentImage &image);
    QWidget *capabilities(const app::RuntimeEnvironmentImage &image);
};

} // namespace tavolen::ui
