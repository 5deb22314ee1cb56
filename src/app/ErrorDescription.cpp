/*
 * Turns failures into user text. The system's own errors give their description, and other
 * standard exceptions give their what() decoded in the local 8-bit encoding. The pointer form
 * rethrows the failure to reach that same path.
 */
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

QString errorDescription(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception &error) {
        return errorDescription(error);
    } catch (...) {
        return QStringLiteral("An unknown error occurred.");
    }
}

} // namespace tavolen::app
