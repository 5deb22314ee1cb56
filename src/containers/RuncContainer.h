#pragma once

#include "containers/RuncProgram.h"
#include "core/CommandRunning.h"
#include "core/Error.h"
#include "core/FolderDescriptor.h"

#include <QByteArray>
#include <QLatin1String>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <memory>
#include <optional>

namespace tavolen::containers {

// A runc command that failed, or a container that cannot be run.
class RuncError : public core::Error
{
public:
    using Error::Error;
};

enum class RuncContainerState {
    Absent,  // runc knows no container of this identifier
    Created, // its init process waits to be started
    Running,
    Stopped, // its processes have exited; it still has to be deleted
};

// Where a container's console goes: the file `name` (a relative name) below `folder`, reached
// only through the folder's descriptor; created for the folder's owner and kept theirs.
struct RuncBootLog
{
    core::FolderDescriptor folder;
    QString name;
};

// One container run by runc in root mode from its bundle. Its state lives in runc's state folder,
// not in this object, so an instance made after a restart of the service finds, stops and deletes
// a container an earlier one created. The container's console (standard output and error of its
// first process) is appended to its boot log. runc runs through the command runner it is given.
// The object must outlive the tasks of its operations.
class RuncContainer
{
public:
    static constexpr QLatin1String bootLogFileName{"bootlog.log"};

    // `stateDirectory` is runc's --root folder and `bundleDirectory` the container's bundle (both
    // root's own, outside the user's folders); without `bootLog` the console goes to
    // bootlog.log in the bundle folder. `commandTimeout` bounds every runc command.
    RuncContainer(std::shared_ptr<core::CommandRunning> commandRunner,
                  RuncProgram runc,
                  QString stateDirectory,
                  QString id,
                  QString bundleDirectory,
                  std::optional<RuncBootLog> bootLog = std::nullopt,
                  std::chrono::milliseconds commandTimeout = std::chrono::seconds(60));

    [[nodiscard]] const QString &id() const noexcept { return m_id; }
    [[nodiscard]] QString bootLogPath() const;

    // Creates the container from config.json in the bundle folder; its first process waits for
    // start(), and its number is written to the bundle's pid file. Throws RuncError.
    QCoro::Task<> create();
    // The process number the last create() wrote, from the bundle's pid file; 0 when there is
    // none. Cheaper than asking runc.
    [[nodiscard]] qint64 createdProcess() const;
    QCoro::Task<> start();
    // Sends a signal to the container's first process.
    QCoro::Task<> signal(int number);
    // Whether the container's first process has exited (or never ran) before the time-out.
    QCoro::Task<bool> wait(std::chrono::milliseconds timeout);
    // SIGTERM, a wait of at most `timeout`, then runc's forced stop and delete. Afterwards the
    // container is absent and can be created again.
    QCoro::Task<> stop(std::chrono::milliseconds timeout);
    // Kills what still runs and deletes the container; nothing to do when it is absent.
    QCoro::Task<> remove();
    QCoro::Task<RuncContainerState> state();
    // The process number of the container's first process; 0 when it has none.
    QCoro::Task<qint64> initProcess();

private:
    struct Status
    {
        RuncContainerState state = RuncContainerState::Absent;
        qint64 pid = 0;
    };

    QCoro::Task<Status> query();
    // Runs runc with the global options and `arguments`; returns its standard output.
    // With `console`, the command's standard output and error go to the boot log instead.
    QCoro::Task<QByteArray> run(QString operation, QStringList arguments, bool console);
    [[nodiscard]] bool hasStateFolder() const;

    std::shared_ptr<core::CommandRunning> m_commandRunner;
    RuncProgram m_runc;
    QString m_stateDirectory;
    QString m_id;
    QString m_bundleDirectory;
    std::optional<RuncBootLog> m_bootLog;
    std::chrono::milliseconds m_commandTimeout;
};

} // namespace tavolen::containers
