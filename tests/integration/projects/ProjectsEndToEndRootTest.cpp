// The projects view model as the application composes it, over the real forwarding runtime and
// the real service program on a socket of the test's own, which runs the project's containers
// with the real engine and the test images, all inside a network namespace of the test's own;
// the real hosts helper on a copy of the hosts file and certutil on an NSS database in a
// temporary home folder.
#include "composition/ApplicationComposition.h"

#include "support/Polling.h"
#include "support/PrintTo.h"
#include "support/ProcessTable.h"
#include "support/RunSync.h"
#include "support/RuntimeTestbed.h"
#include "unit/core/RecordPrinters.h"

#include <QCoreApplication>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavolen::composition {

namespace {

using namespace std::chrono_literals;
using core::ProjectState;
using testing::runSync;
using testing::RuntimeTestbed;

// Generous: the tests also run under the sanitizers.
constexpr auto startDeadline = 300s;
constexpr auto pageDeadline = 60s;

// The test runs the service itself, so the application registers nothing.
class RunningService final : public servicelink::TavolenRuntimeServiceRegistering
{
public:
    QCoro::Task<void> registerIfNeeded() override { co_return; }
};

// The view model's last lifecycle failure, for the failure messages.
std::string described(const app::ProjectsViewModel &model)
{
    return model.lifecycleErrorMessage()
        .value_or(QStringLiteral("no lifecycle error"))
        .toStdString();
}

// The mounts at or below `folder` in a mount table (/proc/PID/mountinfo): each mount point
// with its options, "/rootfs/x rw,nodev,relatime".
QStringList mountsBelow(const QString &table, const QString &folder)
{
    QFile file(table);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << table.toStdString();
    QStringList found;
    for (const QByteArray &line : file.readAll().split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() > 5 && fields[4].startsWith(QFile::encodeName(folder) + '/')) {
            found.append(QFile::decodeName(fields[4].mid(folder.size())) + u' '
                         + QString::fromLatin1(fields[5]));
        }
    }
    return found;
}

// The images the service keeps in a runtime directory: root file systems and templates (not the
// installed init file system, which is the user's mark of the resources).
QStringList imagesBelow(const QString &runtime)
{
    QStringList images;
    QDirIterator entries(
        runtime, {QStringLiteral("*.ext4")}, QDir::Files, QDirIterator::Subdirectories);
    while (entries.hasNext()) {
        const QString path = entries.next();
        if (!path.startsWith(runtime + QStringLiteral("/initfs/"))) {
            images.append(path);
        }
    }
    return images;
}

// Mounts `image` at `mountPoint` in this process's mount namespace, which is the host's, as
// earlier versions of the service did: through a loop device that lets go with the mount.
void mountAsEarlierVersion(const QString &image, const QString &mountPoint, bool readOnly)
{
    ASSERT_TRUE(QDir().mkpath(mountPoint));
    QProcess mount;
    mount.setProcessChannelMode(QProcess::MergedChannels);
    mount.start(QStringLiteral("mount"),
                {QStringLiteral("-t"),
                 QStringLiteral("ext4"),
                 QStringLiteral("-o"),
                 readOnly ? QStringLiteral("loop,ro,nodev") : QStringLiteral("loop,nodev"),
                 image,
                 mountPoint});
    ASSERT_TRUE(mount.waitForFinished(30000));
    ASSERT_EQ(mount.exitCode(), 0) << mount.readAll().constData();
}

class ProjectsEndToEndRootTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (const std::optional<QString> reason = RuntimeTestbed::unavailableReason()) {
            GTEST_SKIP() << reason->toStdString();
        }
        if (!QFileInfo(QStringLiteral("/usr/bin/certutil")).isExecutable()) {
            GTEST_SKIP() << "certutil is missing";
        }
        m_testbed.emplace();
        ASSERT_TRUE(m_folder.isValid());
        QFile::copy(QStringLiteral("/etc/hosts"), hostsFile());
        ASSERT_TRUE(QFileInfo::exists(hostsFile()));
        m_originalHosts = readHosts();
        startService();

        ApplicationSettings settings;
        settings.runtimePaths = m_testbed->paths();
        settings.applicationSupportFolder = m_folder.filePath(QStringLiteral("data"));
        settings.serviceSocket = socketPath();
        settings.serviceRegistration = std::make_shared<RunningService>();
        settings.userID = 0;
        settings.runsAsRoot = true;
        settings.projectsFile
            = QUrl::fromLocalFile(m_folder.filePath(QStringLiteral("data/projects.json")));
        settings.environmentDefinitionsFile = QUrl::fromLocalFile(
            m_folder.filePath(QStringLiteral("data/environment-definitions.json")));
        settings.hostsFileMapping.helperProgram = QStringLiteral(TAVOLEN_HOSTS_HELPER);
        settings.hostsFileMapping.hostsFile = hostsFile();
        settings.hostsFileMapping.runsAsRoot = true;
        settings.certificateTrust.homeDirectory = m_folder.filePath(QStringLiteral("home"));
        settings.certificateTrust.certificateWait = 120s;
        settings.directoryRevealer.busAddress = QStringLiteral("unix:path=/nonexistent");
        m_composition.emplace(std::move(settings), nullptr);
    }

    void TearDown() override
    {
        if (m_composition && m_created) {
            // After a failure part way: what still runs or is kept of the project goes.
            const std::shared_ptr<runtime::DevelopmentRuntime> runtime
                = makeForwardingRuntime(m_composition->settings());
            try {
                runSync(runtime->stop(*m_created), 120s);
                runSync(runtime->removeResources(*m_created), 120s);
            } catch (const std::exception &error) {
                ADD_FAILURE() << "tear down: " << error.what();
            }
        }
        m_composition.reset();
        if (m_service.state() != QProcess::NotRunning) {
            m_service.terminate();
            if (!m_service.waitForFinished(30000)) {
                m_service.kill();
                m_service.waitForFinished();
            }
        }
        if (m_testbed) {
            testing::unmountBelow(m_testbed->stateDirectory());
        }
        m_testbed.reset();
    }

    void startService()
    {
        QDir().mkpath(QFileInfo(socketPath()).absolutePath());
        m_service.setProgram(QStringLiteral(TAVOLEN_SERVICE_PROGRAM));
        m_service.setArguments({QStringLiteral("--user"),
                                QString::number(m_testbed->userId()),
                                QStringLiteral("--socket"),
                                socketPath(),
                                QStringLiteral("--runtime-directory"),
                                m_testbed->paths().root,
                                QStringLiteral("--trusted-file-system-anchor"),
                                m_testbed->trustedFolder(),
                                QStringLiteral("--application-folder"),
                                QCoreApplication::applicationDirPath()});
        m_service.setProcessChannelMode(QProcess::ForwardedChannels);
        m_service.start();
        ASSERT_TRUE(m_service.waitForStarted());
        ASSERT_TRUE(testing::pollUntil([this] {
            return testing::unixSocketListens(m_service.processId(), socketPath());
        })) << "the service did not listen";
    }

    [[nodiscard]] QString socketPath() const
    {
        return m_folder.filePath(QStringLiteral("service/runtime.sock"));
    }
    [[nodiscard]] QString hostsFile() const { return m_folder.filePath(QStringLiteral("hosts")); }
    [[nodiscard]] QByteArray readHosts() const
    {
        QFile file(hostsFile());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    [[nodiscard]] app::ProjectsViewModel &model() const
    {
        return m_composition->projectsViewModel();
    }

    [[nodiscard]] core::Project current() const
    {
        for (const core::Project &project : model().projects()) {
            if (project.id == m_created->id) {
                return project;
            }
        }
        ADD_FAILURE() << "the project is gone";
        return {};
    }

    // The certificates certutil lists in the temporary home's shared database.
    [[nodiscard]] QString trustedCertificates() const
    {
        QProcess certutil;
        certutil.start(
            QStringLiteral("/usr/bin/certutil"),
            {QStringLiteral("-L"),
             QStringLiteral("-d"),
             QStringLiteral("sql:") + m_folder.filePath(QStringLiteral("home/.pki/nssdb"))});
        certutil.waitForFinished(30000);
        return QString::fromUtf8(certutil.readAllStandardOutput());
    }

    std::optional<RuntimeTestbed> m_testbed;
    QTemporaryDir m_folder;
    QByteArray m_originalHosts;
    QProcess m_service;
    std::optional<ApplicationComposition> m_composition;
    std::optional<core::Project> m_created;
};

TEST_F(ProjectsEndToEndRootTest, CreatesStartsServesRefreshesStopsAndRemovesAProject)
{
    // Loading an empty list reaches the service: the refresh finds the runtime ready.
    runSync(model().loadProjects(), 60s);
    ASSERT_EQ(model().runtimeStatus()->kind(), core::DevelopmentRuntimeStatus::Case::Ready)
        << model().runtimeStatus()->message().value_or(QString()).toStdString();

    app::ProjectCreationInput input;
    input.name = QStringLiteral("Shop");
    input.directoryURL = m_testbed->project().directoryURL;
    input.localDomain = QString::fromLatin1(RuntimeTestbed::localDomain);
    input.environmentID = QString::fromLatin1(RuntimeTestbed::environmentID);
    runSync(model().createProject(input));
    ASSERT_EQ(model().projects().size(), 1);
    m_created = model().projects().first();
    EXPECT_TRUE(
        QFileInfo(m_testbed->project().directoryURL.toLocalFile() + QStringLiteral("/.tavolen"))
            .isDir());

    runSync(model().startProject(m_created->id), startDeadline);
    const core::Project started = current();
    ASSERT_EQ(started.state, ProjectState::running()) << described(model());
    ASSERT_TRUE(started.runtimeHost.has_value());
    const QString host = *started.runtimeHost;
    const QByteArray line = host.toUtf8() + '\t' + RuntimeTestbed::localDomain + "\t# Tavolen:"
                            + m_created->id.toString(QUuid::WithoutBraces).toLower().toUtf8();
    EXPECT_TRUE(readHosts().contains(line + '\n')) << readHosts().constData();
    EXPECT_TRUE(started.certificateTrustedAt.has_value()) << described(model());
    EXPECT_TRUE(trustedCertificates().contains(QStringLiteral("Tavolen Root CA")))
        << trustedCertificates().toStdString();
    EXPECT_EQ(model().certificateTrustMessage(), qtTrId("project.certificate.success.message"));
    QString failure;
    EXPECT_EQ(m_testbed->waitForHttpsPage(host, "/", pageDeadline, &failure),
              QByteArray(RuntimeTestbed::welcomePage))
        << failure.toStdString();
    // A row of the site's database, written through the site.
    const QByteArray rows = RuntimeTestbed::databaseRowsPath;
    EXPECT_EQ(m_testbed->waitForHttpsPage(host, rows + "?earlier-row", pageDeadline, &failure),
              QByteArray("inserted earlier-row\n"))
        << failure.toStdString();
    EXPECT_EQ(m_testbed->httpsGet(host, rows, &failure), QByteArray("earlier-row\n"))
        << failure.toStdString();

    // The service keeps its mounts to itself: none reaches this process's mount namespace, which
    // the test's main shares with the programs it starts as the host's is. In its own, no loop
    // mount has device nodes, and the init file system no set-id bits either.
    const QString state = m_testbed->stateDirectory();
    EXPECT_EQ(mountsBelow(QStringLiteral("/proc/self/mountinfo"), state), QStringList());
    const QStringList serviceMounts
        = mountsBelow(QStringLiteral("/proc/%1/mountinfo").arg(m_service.processId()), state);
    EXPECT_TRUE(serviceMounts.contains(QStringLiteral("/init ro,nosuid,nodev,relatime")))
        << serviceMounts.join(u'\n').toStdString();
    for (const QString &mount : serviceMounts) {
        EXPECT_TRUE(mount.contains(QStringLiteral(",nodev"))) << mount.toStdString();
    }
    EXPECT_GE(serviceMounts.filter(QStringLiteral("/rootfs/")).size(), 2)
        << serviceMounts.join(u'\n').toStdString();

    runSync(model().refreshRuntimeAndProjectStates(), 60s);
    EXPECT_EQ(current().state, ProjectState::running());
    EXPECT_EQ(current().runtimeHost, host);
    EXPECT_GT(model().projectResourceUsage().value(m_created->id).activeServiceCount, 0);

    runSync(model().stopProject(m_created->id), 120s);
    EXPECT_EQ(current().state, ProjectState::stopped()) << described(model());
    EXPECT_EQ(current().runtimeHost, std::nullopt);

    // As an earlier installation left them after an upgrade: the images are the user's, and
    // the earlier service process left the containers' images and its init file system mounted
    // in the host's mount namespace below its state folder. The new service process undoes
    // those mounts, makes the images root's own again (the database's with its data, the row
    // included) and serves the site as before.
    m_service.terminate();
    ASSERT_TRUE(m_service.waitForFinished(30000));
    const QStringList earlier = imagesBelow(m_testbed->paths().root);
    ASSERT_GE(earlier.size(), 3) << earlier.join(u' ').toStdString();
    for (const QString &image : earlier) {
        const QByteArray path = QFile::encodeName(image);
        ASSERT_EQ(::chown(path.constData(), m_testbed->userId(), m_testbed->userId()), 0);
        ASSERT_EQ(::chmod(path.constData(), 0644), 0);
    }
    const QString containers = m_testbed->paths().root + QStringLiteral("/images/containers/");
    QStringList earlierMounts;
    for (const QString &image : earlier) {
        if (image.startsWith(containers) && image.endsWith(QStringLiteral("/rootfs.ext4"))) {
            earlierMounts.append(state + QStringLiteral("/rootfs/")
                                 + image.mid(containers.size()).section(u'/', 0, 0));
            ASSERT_NO_FATAL_FAILURE(mountAsEarlierVersion(image, earlierMounts.last(), false));
        }
    }
    ASSERT_GE(earlierMounts.size(), 2) << earlier.join(u' ').toStdString();
    ASSERT_NO_FATAL_FAILURE(mountAsEarlierVersion(
        m_testbed->paths().initFileSystemFile(), state + QStringLiteral("/init"), true));
    startService();
    EXPECT_EQ(mountsBelow(QStringLiteral("/proc/self/mountinfo"), state), QStringList());
    runSync(model().startProject(m_created->id), startDeadline);
    ASSERT_EQ(current().state, ProjectState::running()) << described(model());
    EXPECT_EQ(m_testbed->waitForHttpsPage(*current().runtimeHost, "/", pageDeadline, &failure),
              QByteArray(RuntimeTestbed::welcomePage))
        << failure.toStdString();
    EXPECT_EQ(m_testbed->waitForHttpsPage(*current().runtimeHost, rows, pageDeadline, &failure),
              QByteArray("earlier-row\n"))
        << failure.toStdString();
    for (const QString &image : imagesBelow(m_testbed->paths().root)) {
        struct stat made
        {};
        ASSERT_EQ(::stat(QFile::encodeName(image).constData(), &made), 0);
        EXPECT_EQ(made.st_uid, 0U) << image.toStdString();
        EXPECT_EQ(made.st_mode & 07777, 0600U) << image.toStdString();
    }
    runSync(model().stopProject(m_created->id), 120s);

    runSync(model().removeProject(m_created->id), 120s);
    EXPECT_TRUE(model().projects().isEmpty());
    EXPECT_FALSE(readHosts().contains("# Tavolen:")) << readHosts().constData();
    EXPECT_EQ(readHosts(), m_originalHosts);
    m_created.reset();
}

} // namespace

} // namespace tavolen::composition
