#pragma once

#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <memory>

namespace tavolen::ui {

// How patiently a later launch looks for the first one.
struct SingleInstanceTiming
{
    // How long a later launch keeps trying to reach a first one that is still starting.
    std::chrono::milliseconds patience{std::chrono::seconds(3)};
    std::chrono::milliseconds pause{100};
};

// One running application per user: the first launch holds a lock and listens on a local socket
// in the user's private runtime folder; a later launch tells it to show its window and ends.
class SingleInstance : public QObject
{
    Q_OBJECT

public:
    using Timing = SingleInstanceTiming;

    // `socketPath` is the socket's full path; the lock file lies beside it.
    explicit SingleInstance(QString socketPath = defaultSocketPath(),
                            Timing timing = {},
                            QObject *parent = nullptr);
    ~SingleInstance() override;

    // "<bundle identifier>.instance" in the user's runtime folder (mode 0700).
    [[nodiscard]] static QString defaultSocketPath();

    // True: this process is now the running instance. False: the running instance was asked to
    // show itself. Throws core::Error when neither is possible.
    QCoro::Task<bool> claim();

    [[nodiscard]] const QString &socketPath() const { return m_socketPath; }

signals:
    // Another launch asked for a window.
    void activationRequested();

private:
    QCoro::Task<bool> notifyRunningInstance();

    QString m_socketPath;
    Timing m_timing;
    QLockFile m_lock;
    QLocalServer m_server;
};

} // namespace tavolen::ui
