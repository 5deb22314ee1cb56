/*
 * Turns an identifier into its canonical text, without braces and in upper case.
 */
#include "core/UuidString.h"

namespace tavolen::core {

QString uuidString(const QUuid &id)
{
    return id.toString(QUuid::WithoutBraces).toUpper();
}

} // namespace tavolen::core
