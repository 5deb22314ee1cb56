/*
 * Keeps a user-facing description with a UTF-8 copy for what(), and turns errno values into text.
 */
#include "core/Error.h"

#include "core/SystemReason.h"

namespace tavolen::core {

Error::Error(QString description)
    : m_description(std::move(description))
    , m_utf8(m_description.toUtf8())
{}

QString systemReason(int error)
{
    return QString::fromLocal8Bit(systemReasonText(error).c_str());
}

} // namespace tavolen::core
