/*
 * Runs a docker-registry process for tests. start() tries tryStart() up to startAttempts times,
 * and each try picks a free loopback port and writes a config that keeps storage in the temporary
 * folder. The try then launches the registry with its merged output in registry.log and polls GET
 * /v2/ until it answers 200 or exits. stop() runs before each retry and on destruction: it
 * terminates, then kills, and drops the process. push() copies an OCI layout into the running
 * registry with skopeo.
 */
#include "support/LocalRegistry.h"

#include "support/Polling.h"

#include <QDir>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>

#include <csignal>
#include <stdexcept>
#include <sys/prctl.h>

namespace tavolen::testing {

namespace {

constexpr int startAttempts = 3;

quint16 freeLoopbackPort()
{
    // Port 0 lets the kernel choose. The probe closes on return, so the registry can bind the
    // port.
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0)) {
        throw std::runtime_error("LocalRegistry: no free loopback port");
    }
    return probe.serverPort();
}

// Whether GET /v2/ answers 200 on the port.
bool answers(quint16 port)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(500)) {
        return false;
    }
    socket.write("GET /v2/ HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    QByteArray answer;
    // Patient: a registry that starts under load answers late, and each attempt waits anew.
    while (answer.indexOf("\r\n") < 0 && socket.waitForReadyRead(5000)) {
        answer += socket.readAll();
    }
    // Anything but a 200 status counts as not answering, including an empty answer after the read
    // timeout.
    return answer.startsWith("HTTP/1.1 200");
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

LocalRegistry::LocalRegistry() = default;

LocalRegistry::~LocalRegistry()
{
    stop();
}

QString LocalRegistry::host() const
{
    return QStringLiteral("127.0.0.1:%1").arg(m_port);
}

bool LocalRegistry::isRunning() const
{
    return m_process && m_process->state() == QProcess::Running;
}

void LocalRegistry::start()
{
    // Without the temporary folder there is nowhere for the config, the log and the storage.
    if (!m_folder.isValid()) {
        throw std::runtime_error("LocalRegistry: no temporary folder");
    }
    QString failure;
    // The port is free when probed but may be taken before the registry binds it: try again.
    for (int attempt = 0; attempt < startAttempts; ++attempt) {
        if (tryStart(failure)) {
            return;
        }
        stop();
    }
    throw std::runtime_error(
        ("LocalRegistry: docker-registry did not start: " + failure).toStdString());
}

bool LocalRegistry::tryStart(QString &failure)
{
    // Each attempt gets a fresh port. The storage folder is reused across attempts, because mkpath
    // leaves an existing one alone.
    m_port = freeLoopbackPort();
    const QString storage = m_folder.filePath(QStringLiteral("storage"));
    QDir().mkpath(storage);
    const QString config = m_folder.filePath(QStringLiteral("config.yml"));
    const QString log = m_folder.filePath(QStringLiteral("registry.log"));
    QFile file(config);
    // Truncated, so a retry replaces the previous attempt's config and its port.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        failure = file.errorString();
        return false;
    }
    file.write(QStringLiteral("version: 0.1\n"
                              "log:\n"
                              "  level: error\n"
                              "  accesslog:\n"
                              "    disabled: true\n"
                              "storage:\n"
                              "  filesystem:\n"
                              "    rootdirectory: %1\n"
                              "  delete:\n"
                              "    enabled: true\n"
                              "http:\n"
                              "  addr: 127.0.0.1:%2\n")
                   .arg(storage)
                   .arg(m_port)
                   .toUtf8());
    file.close();

    m_process = std::make_unique<QProcess>();
    m_process->setProcessChannelMode(QProcess::MergedChannels);
    // Both output channels go into the log file, which is read back as the failure reason.
    m_process->setStandardOutputFile(log);
    // Ends with the test process, whatever way that ends.
    m_process->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    m_process->start(QStringLiteral("docker-registry"), {QStringLiteral("serve"), config});
    if (!m_process->waitForStarted(int(generousDeadline.count()))) {
        failure = m_process->errorString();
        return false;
    }
    const bool answered
        = pollUntil([this] { return answers(m_port) || m_process->state() != QProcess::Running; },
                    generousDeadline,
                    std::chrono::milliseconds(50));
    // The process must still be running. The poll may have ended because it exited, or because the
    // deadline passed.
    if (answered && m_process->state() == QProcess::Running) {
        return true;
    }
    // The registry logs at error level, so this holds why it failed. It is empty when the log
    // cannot be read.
    failure = QString::fromLocal8Bit(readFile(log));
    return false;
}

void LocalRegistry::stop()
{
    if (!m_process) {
        return;
    }
    // terminate() sends SIGTERM and allows 5 s before SIGKILL; then up to 5 s more for the process
    // to end.
    if (m_process->state() != QProcess::NotRunning) {
        m_process->terminate();
        if (!m_process->waitForFinished(5000)) {
            m_process->kill();
            m_process->waitForFinished(5000);
        }
    }
    // Dropping the QProcess makes isRunning() false and lets a retry start afresh.
    m_process.reset();
}

void LocalRegistry::push(const QString &layoutFolder, const QString &repositoryAndTag) const
{
    if (!isRunning()) {
        throw std::runtime_error("LocalRegistry: push while the registry is not running");
    }
    QProcess skopeo;
    skopeo.setProcessChannelMode(QProcess::MergedChannels);
    // The registry config sets no TLS, so skopeo is told not to verify it on the destination side.
    skopeo.start(QStringLiteral("skopeo"),
                 {QStringLiteral("copy"),
                  QStringLiteral("--quiet"),
                  QStringLiteral("--dest-tls-verify=false"),
                  QStringLiteral("oci:") + layoutFolder,
                  QStringLiteral("docker://%1/%2").arg(host(), repositoryAndTag)});
    // The copy gets 120 s. A timeout, a crash or a nonzero exit throws with skopeo's merged
    // output.
    if (!skopeo.waitForFinished(120000) || skopeo.exitStatus() != QProcess::NormalExit
        || skopeo.exitCode() != 0) {
        throw std::runtime_error(
            ("LocalRegistry: skopeo copy failed: " + QString::fromLocal8Bit(skopeo.readAll()))
                .toStdString());
    }
}

} // namespace tavolen::testing
