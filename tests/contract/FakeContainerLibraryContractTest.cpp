// The container library contract, run against the fake the engine's unit tests use.
#include "ContainerLibraryContract.h"
#include "support/FakeContainerLibrary.h"
#include "support/TemporaryFolder.h"

namespace tavolen::testing {

namespace {

class FakeEnvironment : public ContainerLibraryEnvironment
{
public:
    FakeEnvironment()
        : m_library(m_folder.path())
    {
        m_library.state()->unpullable.insert(missingReference());
        // As a real container's first process can, before it has set up its handlers.
        m_library.state()->signalsLostAfterStart = 1;
    }

    runtime::ContainerLibrary &library() override { return m_library; }
    [[nodiscard]] QString runtimeRoot() const override { return m_folder.path(); }
    [[nodiscard]] QString kernelFile() const override
    {
        return m_folder.filePath(QStringLiteral("kernels/runc"));
    }
    [[nodiscard]] QString pullableImage() const override
    {
        return QStringLiteral("docker.io/tests/web:1");
    }
    [[nodiscard]] QString missingImage() const override { return missingReference(); }

private:
    static QString missingReference() { return QStringLiteral("docker.io/tests/none:1"); }

    TemporaryFolder m_folder;
    FakeContainerLibrary m_library;
};

} // namespace

ContainerLibraryEnvironmentOrReason makeContainerLibraryEnvironment()
{
    return {std::make_unique<FakeEnvironment>(), {}};
}

} // namespace tavolen::testing
