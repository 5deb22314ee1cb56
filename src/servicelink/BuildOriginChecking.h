#pragma once

namespace tavolen::servicelink {

// Tells a development build from an installed one.
class BuildOriginChecking
{
public:
    virtual ~BuildOriginChecking() = default;

    // True when the application runs from the tree it was built in, not from an installation.
    [[nodiscard]] virtual bool isLocallySignedBuild() const = 0;

protected:
    BuildOriginChecking() = default;
    BuildOriginChecking(const BuildOriginChecking &) = default;
    BuildOriginChecking &operator=(const BuildOriginChecking &) = default;
};

} // namespace tavolen::servicelink
