/*
 * Checks that an Error returns its message unchanged as a QString description and, encoded as
 * UTF-8, from what().
 */
#include "core/Error.h"

#include <gtest/gtest.h>

namespace tavolen::core {

TEST(Error, CarriesItsDescriptionAsTextAndUtf8)
{
    const Error error(QStringLiteral("Tavolen Runtime is not ready — try again."));
    EXPECT_EQ(error.description(), QStringLiteral("Tavolen Runtime is not ready — try again."));
    EXPECT_STREQ(error.what(), "Tavolen Runtime is not ready — try again.");
}

} // namespace tavolen::core
