#pragma once

#include "servicelink/BuildOriginChecking.h"

#include <QString>

namespace tavolen::platform {

// A development build is one that runs from the tree it was built in: the application's
// executable lies inside that build tree.
class BuildTreeOrigin final : public servicelink::BuildOriginChecking
{
public:
    BuildTreeOrigin(QString applicationExecutable, QString buildTree);

    // This process's executable and the build tree this program was compiled for.
    [[nodiscard]] static BuildTreeOrigin ofThisApplication();

    [[nodiscard]] bool isLocallySignedBuild() const override;

private:
    QString m_applicationExecutable;
    QString m_buildTree;
};

} // namespace tavolen::platform
