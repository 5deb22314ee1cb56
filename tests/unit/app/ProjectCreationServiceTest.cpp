/*
 * Tests how ProjectCreationService chooses the environment for a new project, backed by the
 * built-in environment and component catalogs and a real workspace generator. The fixture creates
 * a real site folder and points a stopped-default project at it with environment nginx-php-8.4. A
 * project's custom definition is preferred when it resolves; otherwise the service falls back to
 * the environment id. An unknown id throws before anything is written in the folder. A separate
 * test checks that both runtime routers return their single runtime for any id.
 */
#include "app/DevelopmentRuntimeRouting.h"
#include "app/ProjectCreationService.h"
#include "core/ComponentCatalog.h"
#include "core/EnvironmentDefinitionCatalog.h"

#include "support/FakeDevelopmentRuntime.h"
#include "support/PrintTo.h"
#include "support/TemporaryFolder.h"

#include <QDir>
#include <QFileInfo>

#include <gtest/gtest.h>

namespace tavolen::app {

namespace {

class ProjectCreationServiceTest : public ::testing::Test
{
protected:
    // The site folder is made before the project's URL points at it; the project gets no domain or
    // ports.
    ProjectCreationServiceTest()
    {
        QDir().mkpath(m_folder.filePath(QStringLiteral("site")));
        m_project.id = QUuid::createUuid();
        m_project.name = QStringLiteral("Site");
        m_project.directoryURL = QUrl::fromLocalFile(m_folder.filePath(QStringLiteral("site")));
        m_project.environmentID = QStringLiteral("nginx-php-8.4");
    }

    // Positional fields in order: id, name key, category, the two components, then two flags.
    [[nodiscard]] static core::EnvironmentDefinition custom(const QString &phpVersion)
    {
        return {QStringLiteral("custom-apache-php"),
                QStringLiteral("environment.custom.name"),
                core::Environment::Category::Web,
                {{QStringLiteral("apache"), std::nullopt, true},
                 {QStringLiteral("php"), phpVersion, true}},
                true,
                false};
    }

    testing::TemporaryFolder m_folder;
    core::Project m_project;
    // Only what the built-in catalogs define can resolve; the workspace generator writes into the
    // project's folder.
    ProjectCreationService m_service{
        std::make_shared<core::BuiltInEnvironmentCatalog>(core::BuiltInEnvironmentDefinitionCatalog(),
                                                          core::BuiltInComponentCatalog()),
        std::make_shared<ProjectWorkspaceGenerator>()};
};

TEST_F(ProjectCreationServiceTest, ACustomDefinitionWinsOverAnUnknownIdentifier)
{
    m_project.environmentID = QStringLiteral("custom-apache-php");
    m_project.customEnvironmentDefinition = custom(QStringLiteral("8.3"));

    const core::ProjectCreationResult result = m_service.create(m_project);
    // The result carries the project unchanged, including its custom definition.
    EXPECT_EQ(result.project, m_project);
    EXPECT_EQ(result.environment.id, QStringLiteral("custom-apache-php"));
    // The workspace step ran and created the entry file in the site folder.
    EXPECT_EQ(result.workspace.entryFileStatus, core::ProjectWorkspaceGenerationResult::FileStatus::Created);
}

TEST_F(ProjectCreationServiceTest, AnUnresolvableDefinitionFallsBackToTheIdentifier)
{
    // The id stays nginx-php-8.4. With PHP 5.6 the custom definition is expected not to resolve,
    // so the service uses the id instead of failing.
    m_project.customEnvironmentDefinition = custom(QStringLiteral("5.6"));
    EXPECT_EQ(m_service.create(m_project).environment.id, QStringLiteral("nginx-php-8.4"));
}

TEST_F(ProjectCreationServiceTest, AnUnknownEnvironmentTouchesNoFolder)
{
    m_project.environmentID = QStringLiteral("nowhere");
    try {
        (void)m_service.create(m_project);
        ADD_FAILURE() << "created";
    } catch (const ProjectCreationService::Error &error) {
        EXPECT_EQ(error.kind(), ProjectCreationService::Error::Case::EnvironmentNotFound);
    }
    // The lookup fails before any workspace step, so no .tavolen folder appears in the site
    // folder.
    EXPECT_FALSE(QFileInfo::exists(m_folder.filePath(QStringLiteral("site/.tavolen"))));
}

TEST(DevelopmentRuntimeRouters, AnswerTheirOneRuntimeForAnyIdentifier)
{
    auto runtime = std::make_shared<testing::FakeDevelopmentRuntime>();
    const FixedDevelopmentRuntimeRouter fixed(runtime);
    const BuiltInDevelopmentRuntimeRouter builtIn(runtime);
    // The built-in runtime id and an arbitrary id; both routers must answer with the one runtime
    // they were given.
    for (const core::DevelopmentRuntimeID &id :
         {core::DevelopmentRuntimeID::tavolenRuntime(), core::DevelopmentRuntimeID{QStringLiteral("x")}}) {
        EXPECT_EQ(fixed.runtime(id), runtime);
        EXPECT_EQ(builtIn.runtime(id), runtime);
    }
}

} // namespace

} // namespace tavolen::app
