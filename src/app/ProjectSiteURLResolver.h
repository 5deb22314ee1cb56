#pragma once

#include "app/ProjectPortAllocating.h"

namespace tavolen::app {

// Opens a running project's site at "https://" and its local domain.
class ProjectSiteURLResolver final : public ProjectSiteURLResolving
{
public:
    // None while the project has no runtime host, or when its domain makes no URL.
    [[nodiscard]] std::optional<QUrl> url(const core::Project &project) const override;
};

} // namespace tavolen::app
