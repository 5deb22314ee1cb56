#pragma once

#include <QUrl>

#include <memory>

namespace tavolen::app {

// Access to a project folder held around every runtime operation on the project and every write
// into the folder. A folder token needs no grant: the default access grants at once and holds
// nothing.
class ProjectDirectoryAccessing
{
public:
    virtual ~ProjectDirectoryAccessing() = default;

    // Whether access was granted; only a granted access is stopped again.
    [[nodiscard]] virtual bool startAccessing(const QUrl &directoryURL) = 0;
    virtual void stopAccessing(const QUrl &directoryURL) = 0;

protected:
    ProjectDirectoryAccessing() = default;
    ProjectDirectoryAccessing(const ProjectDirectoryAccessing &) = default;
    ProjectDirectoryAccessing &operator=(const ProjectDirectoryAccessing &) = default;
};

// Access to folders named by path tokens: always granted, nothing to hold.
class PathTokenProjectDirectoryAccess final : public ProjectDirectoryAccessing
{
public:
    [[nodiscard]] bool startAccessing(const QUrl &directoryURL) override;
    void stopAccessing(const QUrl &directoryURL) override;
};

// Holds access to one folder for its lifetime, stopping it on every path out of a scope.
class ScopedProjectDirectoryAccess
{
public:
    ScopedProjectDirectoryAccess(std::shared_ptr<ProjectDirectoryAccessing> access,
                                 QUrl directoryURL);
    ScopedProjectDirectoryAccess(const ScopedProjectDirectoryAccess &) = delete;
    ScopedProjectDirectoryAccess &operator=(const ScopedProjectDirectoryAccess &) = delete;
    ~ScopedProjectDirectoryAccess();

private:
    std::shared_ptr<ProjectDirectoryAccessing> m_access;
    QUrl m_directoryURL;
    bool m_granted = false;
};

} // namespace tavolen::app
