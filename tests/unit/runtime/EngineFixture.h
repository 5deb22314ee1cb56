/*
 * A test fixture that builds a TavolenSingleContainerEngine over a FakeContainerLibrary rooted in
 * a fresh temporary folder. The engine's clock returns m_now, so tests control the timestamps it
 * records. restartEngine builds a new engine over the same library and state, much as a service
 * restart would. Helpers build container specifications (a legacy one with no environment, and an
 * environment's database and application) and give the paths of root file systems, package
 * templates and legacy templates, next to small file helpers.
 */
#pragma once

#include "core/Files.h"
#include "runtime/TavolenSingleContainerEngine.h"

#include "support/FakeContainerLibrary.h"
#include "support/PrintTo.h"
#include "support/RunSync.h"
#include "support/TemporaryFolder.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <memory>

namespace tavolen::runtime {

// An engine over a fake container library in a fresh runtime directory, with a clock the test
// sets and a way to make the engine anew as a restart of the service does.
class EngineFixture : public ::testing::Test
{
public:
    // The image of every plain and application container; database overrides it with mysqlImage.
    static constexpr const char *phpImage = "registry.test/library/php:8.4-apache";
    static constexpr const char *mysqlImage = "registry.test/library/mysql:8.4";

    EngineFixture()
        : m_library(std::make_shared<testing::FakeContainerLibrary>(m_folder.filePath("Runtime")))
        , m_state(m_library->state())
        , m_engine(makeEngine())
    {}

    // The environment's id, php-stack, names the package directory that packageDirectory and
    // templateFile use. Passing another PHP version gives a different definition for the same id.
    static core::EnvironmentDefinition definition(const QString &phpVersion = QStringLiteral("8.4"))
    {
        core::EnvironmentDefinition result;
        result.id = QStringLiteral("php-stack");
        result.nameLocalizationKey = QStringLiteral("environment.php-stack");
        result.components = {
            core::EnvironmentComponentSelection{
                QStringLiteral("apache"), QStringLiteral("2.4"), true},
            core::EnvironmentComponentSelection{QStringLiteral("php"), phpVersion, true},
            core::EnvironmentComponentSelection{
                QStringLiteral("mysql"), QStringLiteral("8.4"), true},
        };
        return result;
    }

    static QByteArray contentOf(const QString &path)
    {
        QFile file(path);
        // A missing or unreadable file gives empty bytes, so tests compare against empty rather
        // than failing here.
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    static void writeTo(const QString &path, const QByteArray &bytes, bool append = false)
    {
        // Parent folders are made first, so templates can be written before any package directory
        // exists.
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        // ASSERT in a void helper only returns from the helper; the calling test goes on, but the
        // failure is recorded.
        ASSERT_TRUE(
            file.open(append ? QIODevice::Append : QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
    }
    // An image as the service makes it: one nobody else can read or write.
    static void writeImage(const QString &path, const QByteArray &bytes)
    {
        writeTo(path, bytes);
        // This leaves mode 0600, which is the mode the trust tests expect of an engine-made image.
        ASSERT_TRUE(QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    }
    // Every entry of a folder, hidden ones included.
    static QStringList entries(const QString &path)
    {
        // Sorted by name, so tests can compare against literal lists.
        return QDir(path).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
                                    QDir::Name);
    }

protected:
    std::unique_ptr<TavolenSingleContainerEngine> makeEngine()
    {
        // The lambda captures this, so each call reads the current m_now and a test that moves the
        // clock is seen by an engine already built.
        return std::make_unique<TavolenSingleContainerEngine>(
            std::make_shared<testing::FakeContainerManagerSource>(m_library),
            m_library,
            std::chrono::milliseconds(3000),
            [this] { return m_now; });
    }
    // Files under the runtime root and the fake's recorded state survive; whatever the old engine
    // kept in memory does not.
    void restartEngine() { m_engine = makeEngine(); }

    template<typename T>
    T run(QCoro::Task<T> task)
    {
        // Drives the task to its result on the calling thread; its exceptions reach the test,
        // which EXPECT_THROW relies on.
        return testing::runSync(std::move(task));
    }

    [[nodiscard]] core::TavolenRuntimePaths paths() const
    {
        // The same root as the fake library, so engine paths and fake paths agree.
        return core::TavolenRuntimePaths{m_state->runtimeRoot};
    }

    // A container without an environment package: its template is a legacy one.
    static TavolenContainerSpecification plain(const QString &id,
                                               const QString &image = QString::fromLatin1(phpImage))
    {
        TavolenContainerSpecification specification;
        specification.id = id;
        specification.imageReference = image;
        specification.environment = {{QStringLiteral("APP_ENV"), QStringLiteral("local")}};
        specification.guestDirectory = QStringLiteral("/var/www/html");
        specification.cpus = 2;
        // 1073741824 bytes is 1 GiB of memory, and the root file system below is 2147483648 bytes,
        // 2 GiB.
        specification.memoryInBytes = 1073741824;
        specification.rootFileSystemSizeInBytes = 2147483648;
        specification.networking = true;
        // With no environment definition this key alone picks the template, stored under its
        // hashed legacy file name.
        specification.templateKey = QStringLiteral("php-8.4-apache");
        // When true, a start alone saves no template; one is taken only at a stop marked by
        // prepareReusableTemplate.
        specification.requiresPreparation = true;
        return specification;
    }

    // The database container of an environment.
    static TavolenContainerSpecification database(const QString &id,
                                                  const QString &phpVersion = QStringLiteral("8.4"))
    {
        TavolenContainerSpecification specification = plain(id, QString::fromLatin1(mysqlImage));
        specification.environment = {{QStringLiteral("MYSQL_DATABASE"), QStringLiteral("tavolen")}};
        // 536870912 bytes is 512 MiB, half the plain container's memory.
        specification.memoryInBytes = 536870912;
        specification.templateKey = QStringLiteral("mysql-8.4-environment");
        specification.environmentDefinition = definition(phpVersion);
        // The role decides the file the template takes in the package, database.ext4 rather than
        // application.ext4.
        specification.environmentComponentRole = core::StoredEnvironmentComponentRole::Database;
        return specification;
    }

    // The application container of an environment.
    static TavolenContainerSpecification application(const QString &id)
    {
        TavolenContainerSpecification specification = plain(id);
        specification.environmentDefinition = definition();
        specification.environmentComponentRole = core::StoredEnvironmentComponentRole::Application;
        return specification;
    }

    [[nodiscard]] QString rootFileSystem(const QString &id) const
    {
        return m_state->rootFileSystemFile(id);
    }
    [[nodiscard]] QString packageDirectory() const
    {
        return core::StoredEnvironmentPackage::package(QStringLiteral("php-stack"), paths())
            .directoryPath();
    }
    [[nodiscard]] QString templateFile(core::StoredEnvironmentComponentRole role) const
    {
        return core::StoredEnvironmentPackage::package(QStringLiteral("php-stack"), paths())
            .templateFile(role);
    }
    [[nodiscard]] QString legacyTemplate(const QString &key) const
    {
        // The legacy file name is derived from the key alone, in the shared templates directory.
        return QDir(paths().templatesDirectory())
            .filePath(TavolenSingleContainerEngine::legacyTemplateFileName(key));
    }

    // Members are set up in declaration order, not in the order of the constructor's list: the
    // folder must exist before the library, and m_now and m_library before makeEngine runs.
    testing::TemporaryFolder m_folder;
    QDateTime m_now = QDateTime(QDate(2025, 3, 1), QTime(9, 30), Qt::UTC);
    std::shared_ptr<testing::FakeContainerLibrary> m_library;
    std::shared_ptr<testing::FakeContainerLibraryState> m_state;
    std::unique_ptr<TavolenSingleContainerEngine> m_engine;
};

} // namespace tavolen::runtime
