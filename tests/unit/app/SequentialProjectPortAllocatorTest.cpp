/*
 * Checks the sequential host, HTTPS and database port allocators through the ProjectPortAllocating
 * interface, one table row per case. Each row builds an allocator of one kind from a first port
 * and expects nextPort over the row's projects to return the first port from there that no project
 * uses. The rows show that ports of every kind block one another and that a missing host port
 * still takes the first host port. They also show that the search ends at 65535 and that the first
 * port comes back when all are taken.
 */
#include "app/SequentialProjectPortAllocator.h"

#include "support/CaseName.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <ostream>

namespace tavolen::app {

namespace {

enum class Kind { Host, HTTPS, Database };

// Builds a project with a fresh identifier and the given ports; any port passed as nullopt stays
// unset.
core::Project project(std::optional<qint64> hostPort,
                      std::optional<qint64> httpsPort,
                      std::optional<qint64> databasePort = std::nullopt)
{
    core::Project project;
    project.id = QUuid::createUuid();
    project.hostPort = hostPort;
    project.httpsPort = httpsPort;
    project.databasePort = databasePort;
    return project;
}

// Returns the allocator behind the common interface so every row runs the same call. The final
// nullptr is reached only for a value outside the three kinds.
std::unique_ptr<ProjectPortAllocating> allocator(Kind kind, qint64 firstPort)
{
    switch (kind) {
    case Kind::Host:
        return std::make_unique<SequentialProjectPortAllocator>(firstPort);
    case Kind::HTTPS:
        return std::make_unique<SequentialProjectHTTPSPortAllocator>(firstPort);
    case Kind::Database:
        return std::make_unique<SequentialProjectDatabasePortAllocator>(firstPort);
    }
    return nullptr;
}

struct PortCase
{
    const char *name;
    Kind kind;
    qint64 firstPort;
    QList<core::Project> projects;
    qint64 expected;

    // Prints only the name, so a failing row is named instead of having its project list dumped.
    friend void PrintTo(const PortCase &c, std::ostream *out) { *out << c.name; }
};

class NextPort : public ::testing::TestWithParam<PortCase>
{};

TEST_P(NextPort, IsTheFirstPortNoProjectUses)
{
    const PortCase &c = GetParam();
    // A fresh allocator for each row, so no state carries over between cases.
    EXPECT_EQ(allocator(c.kind, c.firstPort)->nextPort(c.projects), c.expected);
}

// Two worked rows. In KindsCompareAcrossProjects, the HTTPS search from 8443 meets 8443 as a host
// port, 8444 as an HTTPS port and 8445 as a database port, so it returns 8446. In
// AbsentHostPortBlocksTheFirstHostPort, the unset host port counts as 8080, so the host allocator
// returns 8081.
INSTANTIATE_TEST_SUITE_P(
    Projects,
    NextPort,
    ::testing::Values(
        PortCase{"NoProjectsHost", Kind::Host, 8080, {}, 8080},
        PortCase{"NoProjectsHTTPS", Kind::HTTPS, 8443, {}, 8443},
        PortCase{"NoProjectsDatabase", Kind::Database, 3306, {}, 3306},
        PortCase{"NextHostPort", Kind::Host, 8080, {project(8080, 8443)}, 8081},
        PortCase{"NextHTTPSPort", Kind::HTTPS, 8443, {project(8080, 8443)}, 8444},
        PortCase{"DatabaseUntouchedByWebPorts", Kind::Database, 3306, {project(8080, 8443)}, 3306},
        PortCase{"AbsentHostPortBlocksTheFirstHostPort",
                 Kind::Host,
                 8080,
                 {project(std::nullopt, 8443)},
                 8081},
        PortCase{"AbsentHostPortIsNothingToHTTPS",
                 Kind::HTTPS,
                 8080,
                 {project(std::nullopt, std::nullopt)},
                 8080},
        PortCase{"AbsentHostPortIsNothingToTheDatabase",
                 Kind::Database,
                 8080,
                 {project(std::nullopt, std::nullopt)},
                 8080},
        PortCase{"DatabasePortSkippedByTheHostPort",
                 Kind::Host,
                 8080,
                 {project(8080, 8443, 8081)},
                 8082},
        PortCase{"KindsCompareAcrossProjects",
                 Kind::HTTPS,
                 8443,
                 {project(8443, std::nullopt), project(8080, 8444, 8445)},
                 8446},
        PortCase{"DatabaseSkipsWebPorts",
                 Kind::Database,
                 3306,
                 {project(3306, 3307, 3308), project(8080, 8443, 3309)},
                 3310},
        PortCase{"LastPortFree", Kind::Host, 65534, {project(65534, std::nullopt)}, 65535},
        PortCase{"AllUsedGivesTheFirstPort", Kind::HTTPS, 65534, {project(65534, 65535)}, 65534}),
    testing::CaseName());

} // namespace

} // namespace tavolen::app
