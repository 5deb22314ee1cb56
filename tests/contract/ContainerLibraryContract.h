#pragma once

#include "runtime/ContainerLibrary.h"

#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <memory>

namespace tavolen::testing {

// The root file system size of every container the contract suites create.
inline constexpr quint64 contractRootFileSystemSize = quint64{32} * 1024 * 1024;

// Where one implementation of the container library runs for the contract suite: its runtime
// directory with the runtime resources, one image a registry can give and one it cannot.
class ContainerLibraryEnvironment
{
public:
    virtual ~ContainerLibraryEnvironment() = default;

    [[nodiscard]] virtual runtime::ContainerLibrary &library() = 0;
    [[nodiscard]] virtual QString runtimeRoot() const = 0;
    [[nodiscard]] virtual QString kernelFile() const = 0;
    // Not in the local store yet; a pull fetches it. Its process serves until SIGTERM.
    [[nodiscard]] virtual QString pullableImage() const = 0;
    // Neither in the store nor in the registry.
    [[nodiscard]] virtual QString missingImage() const = 0;
};

// Each contract executable provides its environment; a reason instead means "skip".
struct ContainerLibraryEnvironmentOrReason
{
    std::unique_ptr<ContainerLibraryEnvironment> environment;
    QString skipReason;
};
ContainerLibraryEnvironmentOrReason makeContainerLibraryEnvironment();

// The contract of the container library as the engine relies on it, run against the fake and
// the product's library alike. Containers the tests made are deleted at tear down.
class ContainerLibraryContract : public ::testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;

    // A container identifier unique to this process, deleted at tear down.
    QString newId(const char *name);
    [[nodiscard]] QString containerDirectory(const QString &id) const;
    runtime::ContainerManaging &manager();

    std::unique_ptr<ContainerLibraryEnvironment> m_environment;
    std::shared_ptr<runtime::ContainerManaging> m_manager;
    QStringList m_ids;
};

} // namespace tavolen::testing
