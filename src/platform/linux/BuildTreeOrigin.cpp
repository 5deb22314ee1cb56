/*
 * Decides whether this application runs from inside the tree it was compiled for, by comparing the
 * canonical paths of its executable and of the compile-time TAVOLEN_BUILD_TREE.
 */
#include "platform/linux/BuildTreeOrigin.h"

#include <QCoreApplication>
#include <QFileInfo>

namespace tavolen::platform {

BuildTreeOrigin::BuildTreeOrigin(QString applicationExecutable, QString buildTree)
    : m_applicationExecutable(std::move(applicationExecutable))
    , m_buildTree(std::move(buildTree))
{}

BuildTreeOrigin BuildTreeOrigin::ofThisApplication()
{
    return BuildTreeOrigin(QCoreApplication::applicationFilePath(),
                           QStringLiteral(TAVOLEN_BUILD_TREE));
}

bool BuildTreeOrigin::isLocallySignedBuild() const
{
    // An unset build tree or an unknown executable never counts as a development build.
    if (m_buildTree.isEmpty() || m_applicationExecutable.isEmpty()) {
        return false;
    }
    // Compared after resolving links and dot segments on both sides.
    const QString executable = QFileInfo(m_applicationExecutable).canonicalFilePath();
    const QString tree = QFileInfo(m_buildTree).canonicalFilePath();
    // canonicalFilePath is empty for a path that does not exist, so a removed tree gives false.
    if (executable.isEmpty() || tree.isEmpty()) {
        return false;
    }
    // The added slash stops a sibling from matching: /src/build2/app does not start with
    // "/src/build/". A tree of "/" already ends in one.
    return executable.startsWith(tree == QLatin1String("/") ? tree : tree + QLatin1Char('/'));
}

} // namespace tavolen::platform
