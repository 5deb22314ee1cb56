#pragma once

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <memory>

namespace tavolen::testing {

// Debian's docker-registry on 127.0.0.1 and a free port, with its own configuration (storage
// in a temporary folder, no authentication), for tests that pull from a real registry. The
// registry stops when the object goes, and with the test process should that die first.
class LocalRegistry
{
public:
    LocalRegistry();
    ~LocalRegistry();
    LocalRegistry(const LocalRegistry &) = delete;
    LocalRegistry &operator=(const LocalRegistry &) = delete;

    // Starts the registry and waits until it answers. Throws std::runtime_error.
    void start();
    void stop();

    [[nodiscard]] bool isRunning() const;
    [[nodiscard]] quint16 port() const { return m_port; }
    // "127.0.0.1:<port>", the registry host of image references.
    [[nodiscard]] QString host() const;

    // Pushes the OCI image layout in `layoutFolder` as "<host>/<repositoryAndTag>" with skopeo.
    // Throws std::runtime_error.
    void push(const QString &layoutFolder, const QString &repositoryAndTag) const;

private:
    bool tryStart(QString &failure);

    QTemporaryDir m_folder;
    std::unique_ptr<QProcess> m_process;
    quint16 m_port = 0;
};

} // namespace tavolen::testing
