/*
 * Checks MAC address parsing against a table of cases. Each valid case must print back in lower
 * case, report the unicast and locally administered bits of its first octet, and parse again to an
 * equal value. Invalid cases only check that parsing yields no value.
 */
#include "containers/MacAddress.h"

#include "support/PrintTo.h"

#include <gtest/gtest.h>

namespace tavolen::containers {

namespace {

// One table row; formatted, unicast and local are read only when valid is true, so rejected rows
// give just text and valid.
struct MacCase
{
    const char *text;
    bool valid;
    const char *formatted = "";
    bool unicast = false;
    bool local = false;
};

// Lets gtest name a failing case by its quoted input text instead of printing the struct's raw
// bytes.
void PrintTo(const MacCase &value, std::ostream *out)
{
    *out << '"' << value.text << '"';
}

class MacAddressParsing : public ::testing::TestWithParam<MacCase>
{};

TEST_P(MacAddressParsing, ParsesFormatsAndClassifies)
{
    const MacCase &c = GetParam();
    const auto parsed = MacAddress::parse(QString::fromLatin1(c.text));
    ASSERT_EQ(parsed.has_value(), c.valid);
    if (!c.valid) {
        return;
    }
    EXPECT_EQ(parsed->toString(), QString::fromLatin1(c.formatted));
    EXPECT_EQ(parsed->isUnicast(), c.unicast);
    EXPECT_EQ(parsed->isLocallyAdministered(), c.local);
    // The combined flag must equal the conjunction of the two bits; for example, 00:1a:2b:3c:4d:5e
    // is unicast but globally administered, so it is false.
    EXPECT_EQ(parsed->isLocallyAdministeredUnicast(), c.unicast && c.local);
    // Round trip: the printed form must parse to the same address, so toString and parse agree on
    // one format.
    EXPECT_EQ(MacAddress::parse(parsed->toString()), parsed);
}

// First octet 0x66 has the low bit clear (unicast) and the next bit set (local); 0x01 sets only
// the low bit (multicast, global); 0x03 sets both; 0xfe is unicast and local. Invalid rows cover a
// missing or extra octet, dash separators, a non-hex digit, misplaced colons and surrounding
// spaces.
INSTANTIATE_TEST_SUITE_P(
    Table,
    MacAddressParsing,
    ::testing::Values(MacCase{"66:2d:76:e2:85:a9", true, "66:2d:76:e2:85:a9", true, true},
                      MacCase{"66:2D:76:E2:83:F6", true, "66:2d:76:e2:83:f6", true, true},
                      MacCase{"00:1a:2b:3c:4d:5e", true, "00:1a:2b:3c:4d:5e", true, false},
                      MacCase{"01:00:5e:00:00:01", true, "01:00:5e:00:00:01", false, false},
                      MacCase{"03:00:00:00:00:01", true, "03:00:00:00:00:01", false, true},
                      MacCase{"fe:ff:ff:ff:ff:ff", true, "fe:ff:ff:ff:ff:ff", true, true},
                      MacCase{"", false},
                      MacCase{"66:2d:76:e2:85", false},
                      MacCase{"66:2d:76:e2:85:a9:00", false},
                      MacCase{"66-2d-76-e2-85-a9", false},
                      MacCase{"66:2d:76:e2:85:g9", false},
                      MacCase{"662:d7:6e:28:5a:9:", false},
                      MacCase{" 66:2d:76:e2:85:a", false},
                      MacCase{"66:2d:76:e2:85:a9 ", false}));

} // namespace

} // namespace tavolen::containers
