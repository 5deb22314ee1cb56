#pragma once

#include "app/RuntimeEnvironmentImage.h"
#include "core/Environment.h"

#include <QString>

namespace tavolen::ui {

// The texts and symbols with which the environments page shows an environment, in the interface
// language.
struct EnvironmentPresentation
{
    EnvironmentPresentation() = delete;

    // Each service's name, with its version after a blank when it has one, joined by " · ".
    [[nodiscard]] static QString serviceSummary(const core::Environment &environment);
    // A custom environment ("custom-…") is titled with its service summary, a built-in one
    // with its name.
    [[nodiscard]] static QString title(const core::Environment &environment);
    // The title of a disk image's card: the application, the environment's first database
    // service (or the generic database text) or Node.js.
    [[nodiscard]] static QString roleTitle(core::StoredEnvironmentComponentRole role,
                                           const core::Environment &environment);
    [[nodiscard]] static QString stateText(bool isCreating);
    [[nodiscard]] static QString kindSymbol(core::EnvironmentService::Kind kind);

    // The sums over all disk images, in bytes.
    [[nodiscard]] static qint64 allocatedSize(const app::RuntimeEnvironmentImage &image);
    [[nodiscard]] static qint64 virtualCapacity(const app::RuntimeEnvironmentImage &image);
};

} // namespace tavolen::ui
