#pragma once

#include "app/AppNavigationModel.h"
#include "app/AppSettings.h"
#include "app/ApplicationLogging.h"
#include "app/EnvironmentsViewModel.h"
#include "app/RuntimeStorageViewModel.h"
#include "ui/CreateEnvironmentView.h"
#include "ui/SettingsView.h"

#include <functional>
#include <memory>

namespace tavolen::ui {

// What the windows and pages are built from; the program fills it in. Each page gets new view
// models from the factories every time it is built.
struct ShellServices
{
    std::shared_ptr<app::ApplicationLogging> logger;
    app::AppSettings *settings = nullptr;
    app::AppNavigationModel *navigation = nullptr;

    std::function<std::shared_ptr<app::EnvironmentsViewModel>()> makeEnvironmentsViewModel;
    std::function<std::shared_ptr<app::RuntimeStorageViewModel>()> makeRuntimeStorageViewModel;
    CreateEnvironmentView::CatalogLoader loadVersionCatalog;
    // The projects page with the shell's logger; without it a placeholder stands in.
    std::function<QWidget *(std::shared_ptr<app::ApplicationLogging> logger, QWidget *parent)>
        makeProjectsPage;
    // The settings' start-up section; without it the section is left out.
    SettingsView::SectionFactory makeStartupSection;
};

} // namespace tavolen::ui
