/*
 * Path-token access grants every folder at once and holds nothing. The scoped holder starts access
 * on construction and remembers the answer, so its destructor stops only access that was granted.
 */
#include "app/ProjectDirectoryAccessing.h"

namespace tavolen::app {

bool PathTokenProjectDirectoryAccess::startAccessing(const QUrl &)
{
    return true;
}

void PathTokenProjectDirectoryAccess::stopAccessing(const QUrl &) {}

ScopedProjectDirectoryAccess::ScopedProjectDirectoryAccess(
    std::shared_ptr<ProjectDirectoryAccessing> access, QUrl directoryURL)
    : m_access(std::move(access))
    , m_directoryURL(std::move(directoryURL))
{
    m_granted = m_access->startAccessing(m_directoryURL);
}

ScopedProjectDirectoryAccess::~ScopedProjectDirectoryAccess()
{
    if (m_granted) {
        m_access->stopAccessing(m_directoryURL);
    }
}

} // namespace tavolen::app
