/*
 * Tests reading and extending a subordinate id file of name-or-number:start:count lines, and
 * building and checking the container id mapping from a user file and a group file.
 * SubordinateRange cases give a file or none, a user and the expected range, then ask twice under
 * an AccountFilesLock to show that the answer stays the same and the file is written at most once,
 * with the earlier text kept as subuid-. SubordinateRangeRefused cases must throw a
 * SubordinateIdError with a given reason and leave the file as it was. RecordedRange checks a
 * range against file text without writing, and the IdMapping tests cover both files together and
 * the translation of container ids to host ids.
 */
#include "containers/SubordinateIds.h"

#include "support/CaseName.h"
#include "support/TemporaryFolder.h"

#include <QFile>

#include <gtest/gtest.h>

#include <optional>

namespace tavolen::containers {

namespace {

// The number of ids each range must hold; the TooSmallByNumber message shows it is 65535.
constexpr quint32 needed = IdMapping::subordinateIds;

struct RangeCase
{
    std::string name;
    std::optional<QByteArray> file; // none: no file yet
    QString userName;
    quint32 userId = 0;
    // Start and count of the range the call must return.
    IdRange expected;
    // The file afterwards; none: as it was.
    std::optional<QByteArray> written;
};

class SubordinateRange : public ::testing::TestWithParam<RangeCase>
{};

TEST_P(SubordinateRange, IsTakenFromTheFileOrAddedToIt)
{
    const RangeCase &test = GetParam();
    // A fresh temporary folder per run, so no case sees another's subuid or subuid- file.
    const testing::TemporaryFolder folder;
    const QString path = folder.filePath(QStringLiteral("subuid"));
    if (test.file) {
        folder.write(QStringLiteral("subuid"), *test.file);
    }
    const SubordinateIdFile file(path);
    const auto rangeFor = [&] {
        // rangeFor takes the lock as an argument, so it cannot be called without holding the
        // account files lock on this path.
        const core::AccountFilesLock lock({path});
        return file.rangeFor(lock, test.userName, test.userId, needed);
    };
    EXPECT_EQ(rangeFor(), test.expected);
    // Where no line is expected, the file must still hold exactly what was planted.
    EXPECT_EQ(folder.read(QStringLiteral("subuid")), test.written.value_or(test.file.value_or("")));
    // The file before a line was added stays beside it, as the system's tools keep it.
    if (test.file && test.written) {
        EXPECT_EQ(folder.read(QStringLiteral("subuid-")), *test.file);
    }
    // Asked again, the same range, and the file stays.
    const QByteArray after = folder.read(QStringLiteral("subuid"));
    // The second call must find the line the first one added: same range, nothing appended.
    EXPECT_EQ(rangeFor(), test.expected);
    EXPECT_EQ(folder.read(QStringLiteral("subuid")), after);
}

// Traces: alice's 100000 plus 65536 makes bob start at 165536; a 10-id line is passed over for the
// next with at least 65535; bob:1000:65536 holds id 1001 and is skipped; a new range starts after
// the highest end, carol's 400000 + 65536 = 465536, and bobby is not bob; with nothing usable it
// starts at 100000, or at 120001 for user 120000 so the range never holds the user's own id; a
// user without a name is written as the number.
INSTANTIATE_TEST_SUITE_P(
    Cases,
    SubordinateRange,
    ::testing::Values(
        RangeCase{"FoundByName",
                  "alice:100000:65536\nbob:165536:65536\n",
                  QStringLiteral("bob"),
                  1001,
                  {165536, 65536},
                  std::nullopt},
        RangeCase{"FoundByNumber",
                  "alice:100000:65536\n1001:300000:70000\n",
                  QStringLiteral("bob"),
                  1001,
                  {300000, 70000},
                  std::nullopt},
        RangeCase{"TheFirstRangeLargeEnough",
                  "bob:100000:10\nbob:200000:65536\nbob:300000:65536\n",
                  QStringLiteral("bob"),
                  1001,
                  {200000, 65536},
                  std::nullopt},
        RangeCase{"NotARangeHoldingTheUsersOwnId",
                  "bob:1000:65536\nbob:300000:65536\n",
                  QStringLiteral("bob"),
                  1001,
                  {300000, 65536},
                  std::nullopt},
        RangeCase{"AddedWhenTheFileIsMissing",
                  std::nullopt,
                  QStringLiteral("bob"),
                  1001,
                  {100000, 65536},
                  "bob:100000:65536\n"},
        RangeCase{"AddedAfterEveryOtherRangeKeepingTheirLines",
                  "alice:100000:65536\n# kept as it is\n\ncarol:400000:65536\nbobby:165536:65536",
                  QStringLiteral("bob"),
                  1001,
                  {465536, 65536},
                  "alice:100000:65536\n# kept as it is\n\ncarol:400000:65536\nbobby:165536:65536\n"
                  "bob:465536:65536\n"},
        RangeCase{"MalformedLinesAreKeptButNotCounted",
                  "alice:x:65536\nbob:100000\n:5000000:1\n",
                  QStringLiteral("bob"),
                  1001,
                  {100000, 65536},
                  "alice:x:65536\nbob:100000\n:5000000:1\nbob:100000:65536\n"},
        RangeCase{"NeverHoldingTheUsersOwnId",
                  std::nullopt,
                  QStringLiteral("bob"),
                  120000,
                  {120001, 65536},
                  "bob:120001:65536\n"},
        RangeCase{"AUserWithoutANameByNumber",
                  "alice:100000:65536\n",
                  QString(),
                  4242,
                  {165536, 65536},
                  "alice:100000:65536\n4242:165536:65536\n"}),
    testing::CaseName());

struct RefusedCase
{
    std::string name;
    QByteArray file;
    SubordinateIdError::Reason reason;
    const char *message; // a part of the description
};

class SubordinateRangeRefused : public ::testing::TestWithParam<RefusedCase>
{};

TEST_P(SubordinateRangeRefused, WithAClearErrorAndTheFileUntouched)
{
    const RefusedCase &test = GetParam();
    const testing::TemporaryFolder folder;
    folder.write(QStringLiteral("subuid"), test.file);
    const SubordinateIdFile file(folder.filePath(QStringLiteral("subuid")));
    // The lock belongs to the try block, so it is released before the file is read back.
    try {
        const core::AccountFilesLock lock({file.path()});
        (void)file.rangeFor(lock, QStringLiteral("bob"), 1001, needed);
        ADD_FAILURE() << "no error";
    } catch (const SubordinateIdError &error) {
        EXPECT_EQ(error.reason(), test.reason);
        EXPECT_EQ(error.file(), file.path());
        EXPECT_TRUE(error.description().contains(QLatin1String(test.message)))
            << error.description().toStdString();
    }
    EXPECT_EQ(folder.read(QStringLiteral("subuid")), test.file);
}

// NoRoomLeft: alice ends at 4294900000 + 60000 = 4294960000, and 65535 more ids would run past
// 4294967295, the largest 32-bit id, so nothing can be appended.
INSTANTIATE_TEST_SUITE_P(Cases,
                         SubordinateRangeRefused,
                         ::testing::Values(RefusedCase{"TooSmall",
                                                       "alice:100000:65536\nbob:165536:1000\n",
                                                       SubordinateIdError::Reason::TooSmall,
                                                       "user bob"},
                                           RefusedCase{
                                               "TooSmallByNumber",
                                               "1001:165536:65534\n",
                                               SubordinateIdError::Reason::TooSmall,
                                               "holds 65534 ids, and containers need 65535"},
                                           RefusedCase{"HoldingTheUsersOwnId",
                                                       "bob:1000:65536\n",
                                                       SubordinateIdError::Reason::HoldsTheUser,
                                                       "own id 1001"},
                                           RefusedCase{"NoRoomLeft",
                                                       "alice:4294900000:60000\n",
                                                       SubordinateIdError::Reason::Exhausted,
                                                       "no room"}),
                         testing::CaseName());

struct RecordedCase
{
    std::string name;
    QByteArray file;
    std::optional<SubordinateIdError::Reason> refused;
    const char *message = ""; // a part of the description
};

class RecordedRange : public ::testing::TestWithParam<RecordedCase>
{};

// Containers of bob (1001) run on the ids 100000 to 165534 only where a line of bob's holds
// them all and no other line holds any of them; a refusal names the file and the lines.
TEST_P(RecordedRange, IsTheUsersAlone)
{
    const RecordedCase &test = GetParam();
    // Works on the text passed in, not on a file; the path given is the one a refusal reports as
    // its file.
    const auto check = [&test] {
        SubordinateIdFile::checkRecorded(test.file,
                                         QStringLiteral("bob"),
                                         1001,
                                         {100000, needed},
                                         QStringLiteral("/etc/subuid"));
    };
    if (!test.refused) {
        EXPECT_NO_THROW(check());
        return;
    }
    try {
        check();
        ADD_FAILURE() << "not refused";
    } catch (const SubordinateIdError &error) {
        EXPECT_EQ(error.reason(), *test.refused);
        EXPECT_EQ(error.file(), QStringLiteral("/etc/subuid"));
        EXPECT_TRUE(error.description().contains(QLatin1String(test.message)))
            << error.description().toStdString();
        // 100000 to 165534 is the checked range inclusive: 100000 + 65535 - 1.
        EXPECT_TRUE(error.description().contains(QStringLiteral("100000 to 165534")))
            << error.description().toStdString();
    }
}

// OnTheUsersLine: alice's last id is 34465 + 65535 - 1 = 99999 and carol starts at 165535, both
// just outside the range. WithinALargerLineByNumber: 50000 to 249999 holds it all under the number
// 1001. RecordedInPart: bob's 65000 ids stop at 164999. AnotherUsersToo: carol from 165534 shares
// the last id. AnotherNumbersToo: 90000 + 10001 - 1 = 100000 shares the first.
INSTANTIATE_TEST_SUITE_P(
    Cases,
    RecordedRange,
    ::testing::Values(
        RecordedCase{"OnTheUsersLine",
                     "alice:34465:65535\nbob:100000:65536\ncarol:165535:1\n",
                     std::nullopt},
        RecordedCase{"WithinALargerLineByNumber", "1001:50000:200000\n", std::nullopt},
        RecordedCase{"NotRecorded",
                     "alice:100000:65536\n",
                     SubordinateIdError::Reason::NotRecorded,
                     "/etc/subuid records no range of user bob"},
        RecordedCase{"RecordedInPart",
                     "bob:100000:65000\nbob:300000:65536\n",
                     SubordinateIdError::Reason::NotRecorded,
                     "(the user's lines there: bob:100000:65000, bob:300000:65536)"},
        RecordedCase{"AnotherUsersToo",
                     "bob:100000:65536\ncarol:165534:65536\n",
                     SubordinateIdError::Reason::Overlapping,
                     "in /etc/subuid are given to others there too: carol:165534:65536."},
        RecordedCase{"AnotherNumbersToo",
                     "2000:90000:10001\nbob:100000:65536\n",
                     SubordinateIdError::Reason::Overlapping,
                     "2000:90000:10001"}),
    testing::CaseName());

TEST(IdMapping, IsAddedToBothFilesAndRefusedWhenAnotherUserHoldsItsIds)
{
    const testing::TemporaryFolder folder;
    const SubordinateIdFile userIds(folder.filePath(QStringLiteral("subuid")));
    const SubordinateIdFile groupIds(
        folder.write(QStringLiteral("subgid"), "alice:100000:65536\n"));
    // subuid is missing, so bob's user range starts at 100000; in subgid alice ends at 165536, so
    // bob's group range starts there.
    const IdMapping mapping = idMappingFor(QStringLiteral("bob"), 1001, 1002, userIds, groupIds);
    EXPECT_EQ(mapping, (IdMapping{1001, 1002, 100000, 165536}));
    EXPECT_EQ(folder.read(QStringLiteral("subuid")), QByteArray("bob:100000:65536\n"));
    EXPECT_EQ(folder.read(QStringLiteral("subgid")),
              QByteArray("alice:100000:65536\nbob:165536:65536\n"));
    // Run against the same two files the mapping was just made from, it passes.
    EXPECT_NO_THROW(checkIdMapping(mapping, QStringLiteral("bob"), userIds, groupIds));

    // An administrator gives carol some of bob's group ids.
    folder.write(QStringLiteral("subgid"),
                 "alice:100000:65536\nbob:165536:65536\ncarol:200000:65536\n");
    // carol's 200000 lies inside bob's 165536 to 231070, so asking again is refused as
    // overlapping, naming the group file.
    try {
        (void)idMappingFor(QStringLiteral("bob"), 1001, 1002, userIds, groupIds);
        ADD_FAILURE() << "not refused";
    } catch (const SubordinateIdError &error) {
        EXPECT_EQ(error.reason(), SubordinateIdError::Reason::Overlapping);
        EXPECT_EQ(error.file(), groupIds.path());
    }
    // A mapping made earlier is checked against the files as they are now, so the same overlap
    // fails it too.
    EXPECT_THROW(checkIdMapping(mapping, QStringLiteral("bob"), userIds, groupIds),
                 SubordinateIdError);
}

TEST(IdMapping, GivesTheContainersIdsTheirHostIds)
{
    // Container id 0 maps to the user's or group's own host id, id n from 1 to 65535 to start + n
    // - 1: group 33 gives 200000 + 32 = 200032, user 65535 gives 165534.
    const IdMapping mapping{1000, 1001, 100000, 200000};
    EXPECT_EQ(mapping.hostUserId(0), 1000U);
    EXPECT_EQ(mapping.hostGroupId(0), 1001U);
    EXPECT_EQ(mapping.hostUserId(1), 100000U);
    EXPECT_EQ(mapping.hostGroupId(33), 200032U);
    EXPECT_EQ(mapping.hostUserId(65535), 165534U);
    // Outside what a container has: its root.
    EXPECT_EQ(mapping.hostUserId(65536), 1000U);
    EXPECT_EQ(mapping.hostGroupId(70000), 1001U);
}

} // namespace

} // namespace tavolen::containers
