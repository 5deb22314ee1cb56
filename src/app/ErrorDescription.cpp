#include "app/ErrorDescription.h"

#include "core/Error.h"

namespace tavolen::app {

QString errorDescription(const std::exception &error)
{
    if (const auto *own = dynamic_cast<const core::Error *>(&error)) {
        return own->description();
    }
    return QString::fromLocal8Bit(error.what());
}

} // namespace tavolen::app
