#pragma once

#include "app/ProjectDirectoryAccessing.h"
#include "app/ProjectDirectoryRevealing.h"
#include "core/CommandRunning.h"

#include <QString>

#include <chrono>
#include <memory>

namespace tavolen::platform {

// Shows a project folder in the user's file manager: the freedesktop FileManager1 ShowItems call
// on the session bus, which opens the folder's parent with the folder selected. When no file
// manager answers there, the folder is opened with the desktop's opener, found in PATH, instead,
// started detached as desktops start openers: it may stay in the foreground as long as what it
// opened (a browser's window) and is never ended here.
class FileManagerProjectDirectoryRevealer final : public app::ProjectDirectoryRevealing
{
public:
    struct Settings
    {
        // The bus to call; empty: the user's session bus.
        QString busAddress;
        std::chrono::milliseconds callTimeout{std::chrono::seconds(5)};
        // Opens a folder given as its only argument; a name is found by core::findProgram.
        QString opener = QStringLiteral("xdg-open");
        // An opener that ends with a failure within this time did not open the folder; one still
        // running then, or ended with status 0, did. A later failure is not reported.
        std::chrono::milliseconds openerGrace{std::chrono::seconds(2)};
    };

    FileManagerProjectDirectoryRevealer(std::shared_ptr<core::CommandRunning> commandRunner,
                                        std::shared_ptr<app::ProjectDirectoryAccessing> access,
                                        Settings settings);

    // Missing when nothing is at the URL or it is no folder; NotOpened when neither the file
    // manager nor the opener could be asked, or the opener failed within its grace.
    QCoro::Task<app::ProjectDirectoryRevealOutcome> reveal(QUrl directoryURL) override;

private:
    std::shared_ptr<core::CommandRunning> m_commandRunner;
    std::shared_ptr<app::ProjectDirectoryAccessing> m_access;
    Settings m_settings;
};

} // namespace tavolen::platform
