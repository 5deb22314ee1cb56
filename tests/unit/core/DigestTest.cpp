/*
 * Checks the text form and the hashing of Digest. A parameterized suite feeds each string to both
 * isValid and parse and expects them to agree, with parse throwing an InvalidDigestError that
 * names the expected prefix and keeps the refused text. A second test hashes one buffer three
 * ways: in chunks, as whole bytes and from a file on disk. It expects one result from all three.
 */
#include "core/Digest.h"

#include "support/CaseName.h"
#include "support/PrintTo.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <ostream>

namespace tavolen::core {

namespace {

const QString emptyHex
    = QStringLiteral("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

struct DigestCase
{
    const char *name;
    QString text;
    bool valid;
};

// gtest calls this to label each case by its short name rather than printing the whole struct.
void PrintTo(const DigestCase &testCase, std::ostream *out)
{
    *out << testCase.name;
}

class DigestParse : public ::testing::TestWithParam<DigestCase>
{};

} // namespace

TEST_P(DigestParse, AcceptsOnlyLowerCaseSha256)
{
    const DigestCase &c = GetParam();
    EXPECT_EQ(Digest::isValid(c.text), c.valid);
    if (c.valid) {
        EXPECT_EQ(Digest::parse(c.text).toString(), c.text);
    } else {
        // Only InvalidDigestError is caught here, so any other exception escapes and fails the
        // test.
        try {
            (void)Digest::parse(c.text);
            FAIL() << "parsed " << c.text.toStdString();
        } catch (const InvalidDigestError &error) {
            EXPECT_TRUE(error.description().contains(QStringLiteral("sha256:")));
            EXPECT_EQ(error.text(), c.text);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases,
    DigestParse,
    ::testing::Values(
        DigestCase{"valid", QStringLiteral("sha256:") + emptyHex, true},
        DigestCase{"upperCase", QStringLiteral("sha256:") + emptyHex.toUpper(), false},
        DigestCase{"short", QStringLiteral("sha256:") + emptyHex.left(63), false},
        DigestCase{"long", QStringLiteral("sha256:") + emptyHex + QLatin1Char('0'), false},
        DigestCase{"otherAlgorithm", QStringLiteral("sha512:") + emptyHex, false},
        DigestCase{"noAlgorithm", emptyHex, false},
        DigestCase{
            "trailingNewline", QStringLiteral("sha256:") + emptyHex + QLatin1Char('\n'), false},
        DigestCase{
            "notHex", QStringLiteral("sha256:") + emptyHex.left(63) + QLatin1Char('g'), false},
        DigestCase{"empty", QString(), false}),
    testing::CaseName());

TEST(Digest, PiecesFilesAndWholeBytesHashAlike)
{
    EXPECT_EQ(Digest::of(QByteArray()).hex(), emptyHex);

    // 3 MiB is exactly 48 chunks of 65536, so the extra 17 bytes leave a short 49th chunk for the
    // hasher to handle.
    QByteArray bytes(qsizetype{3} * 1024 * 1024 + 17, '\0');
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        // Fills with a non-constant pattern, e.g. i = 1 gives 7919 % 251 = 138.
        bytes[i] = static_cast<char>((i * 7919) % 251);
    }
    DigestHasher hasher;
    for (qsizetype offset = 0; offset < bytes.size(); offset += 65536) {
        hasher.addData(
            QByteArrayView(bytes).sliced(offset, qMin<qsizetype>(65536, bytes.size() - offset)));
    }
    testing::TemporaryFolder folder;
    const QString path = folder.write(QStringLiteral("blob"), bytes);
    EXPECT_EQ(hasher.result(), Digest::of(bytes));
    EXPECT_EQ(Digest::ofFile(path), Digest::of(bytes));
    // A missing file must raise the base Error type.
    EXPECT_THROW((void)Digest::ofFile(folder.filePath(QStringLiteral("missing"))), Error);
}

} // namespace tavolen::core
