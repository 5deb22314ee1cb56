#pragma once

#include <utility>

namespace tavolen::app {

// Stores `value` in `member` and says whether it differs from what was there, so that a view
// model notifies only of real changes.
template<typename T>
bool storeChange(T &member, T value)
{
    const bool changed = !(member == value);
    member = std::move(value);
    return changed;
}

} // namespace tavolen::app
