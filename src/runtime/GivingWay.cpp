/*
 * Calls the stored handler with the reason, and skips the call when no handler is set.
 */
#include "runtime/GivingWay.h"

namespace tavolen::runtime {

void GivingWay::report(const QString &reason) const
{
    if (m_handler) {
        m_handler(reason);
    }
}

} // namespace tavolen::runtime
