/*
 * Tests the image reference parser with table-driven cases. Each valid text must split into
 * registry, repository, optional tag and optional digest. It must also print a canonical form that
 * parses back to an equal reference, and report its API host and whether its registry is loopback.
 * Each invalid text must throw InvalidImageReferenceError carrying the refused text and a
 * description with a fixed opening that names the part at fault. Further tests build references
 * from a separate host, repository and tag through onRegistry. Others check that sameImage ignores
 * the registry and compares repository with tag or digest, whichever argument comes first.
 */
#include "core/ImageReference.h"

#include "support/CaseName.h"
#include "support/PrintTo.h"

#include <gtest/gtest.h>

#include <ostream>

namespace tavolen::core {

namespace {

// A full sha256 digest in the accepted form. It is shared by every digest case and is the manifest
// reference expected whenever a case has a digest.
const QString digestText
    = QStringLiteral("sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

// One valid reference text and every part the parser must derive from it. For a text without a
// tag, the canonical form includes the default tag the parser fills in.
struct ValidCase
{
    const char *name;
    QString text;
    QString registry;
    QString repository;
    QString tag; // empty: none
    bool hasDigest;
    QString canonical;
    // The host the registry API is reached at, which can differ from the registry written in the
    // text, as the public-registry cases show.
    QString apiHost;
    // Whether isLoopback must hold: the cases count any host in the 127 network, localhost and the
    // bracketed IPv6 loopback, but not a longer name that merely starts with loopback digits.
    bool loopback;
};

// Prints only the case name for this parameter in gtest messages.
void PrintTo(const ValidCase &testCase, std::ostream *out)
{
    *out << testCase.name;
}

class ValidReference : public ::testing::TestWithParam<ValidCase>
{};

// A text the parser must refuse, and a fragment its error description must contain. The fragment
// names the part at fault, such as tag, digest or repository, rather than quoting the whole
// message.
struct InvalidCase
{
    const char *name;
    QString text;
    QString reasonPart;
};

// Prints only the case name for this parameter in gtest messages.
void PrintTo(const InvalidCase &testCase, std::ostream *out)
{
    *out << testCase.name;
}

class InvalidReference : public ::testing::TestWithParam<InvalidCase>
{};

} // namespace

TEST_P(ValidReference, ParsesIntoItsParts)
{
    const ValidCase &c = GetParam();
    const ImageReference reference = ImageReference::parse(c.text);
    EXPECT_EQ(reference.registry(), c.registry);
    EXPECT_EQ(reference.repository(), c.repository);
    // A missing tag compares as an empty string, matching the table's convention for digest-only
    // references.
    EXPECT_EQ(reference.tag().value_or(QString()), c.tag);
    EXPECT_EQ(reference.digest().has_value(), c.hasDigest);
    EXPECT_EQ(reference.toString(), c.canonical);
    EXPECT_EQ(reference.apiHost(), c.apiHost);
    EXPECT_EQ(reference.isLoopback(), c.loopback);
    // With a digest present the manifest is asked for by digest even when a tag is also given, as
    // the tagAndDigest case checks; otherwise it is asked for by tag.
    EXPECT_EQ(reference.manifestReference(), c.hasDigest ? digestText : c.tag);
    // The canonical text reads back as the same reference.
    EXPECT_EQ(ImageReference::parse(reference.toString()), reference);
}

// The cases cover normalisation. A public-registry name without a namespace gains library and the
// default tag latest, and the legacy index host is rewritten to the registry's own name. The host
// is lower-cased while the tag keeps its case, and a digest-only reference keeps no tag.
INSTANTIATE_TEST_SUITE_P(
    Cases,
    ValidReference,
    ::testing::Values(
        ValidCase{"publicRegistry",
                  QStringLiteral("docker.io/library/php:8.4-apache"),
                  QStringLiteral("docker.io"),
                  QStringLiteral("library/php"),
                  QStringLiteral("8.4-apache"),
                  false,
                  QStringLiteral("docker.io/library/php:8.4-apache"),
                  QStringLiteral("registry-1.docker.io"),
                  false},
        ValidCase{"officialImageWithoutLibraryOrTag",
                  QStringLiteral("docker.io/caddy"),
                  QStringLiteral("docker.io"),
                  QStringLiteral("library/caddy"),
                  QStringLiteral("latest"),
                  false,
                  QStringLiteral("docker.io/library/caddy:latest"),
                  QStringLiteral("registry-1.docker.io"),
                  false},
        ValidCase{"legacyIndexHost",
                  QStringLiteral("index.docker.io/litespeedtech/openlitespeed:1.9.1-lsphp84"),
                  QStringLiteral("docker.io"),
                  QStringLiteral("litespeedtech/openlitespeed"),
                  QStringLiteral("1.9.1-lsphp84"),
                  false,
                  QStringLiteral("docker.io/litespeedtech/openlitespeed:1.9.1-lsphp84"),
                  QStringLiteral("registry-1.docker.io"),
                  false},
        ValidCase{"loopbackWithPort",
                  QStringLiteral("127.0.0.1:5000/tests/tiny:1"),
                  QStringLiteral("127.0.0.1:5000"),
                  QStringLiteral("tests/tiny"),
                  QStringLiteral("1"),
                  false,
                  QStringLiteral("127.0.0.1:5000/tests/tiny:1"),
                  QStringLiteral("127.0.0.1:5000"),
                  true},
        ValidCase{"wholeLoopbackNetwork",
                  QStringLiteral("127.8.9.10/x"),
                  QStringLiteral("127.8.9.10"),
                  QStringLiteral("x"),
                  QStringLiteral("latest"),
                  false,
                  QStringLiteral("127.8.9.10/x:latest"),
                  QStringLiteral("127.8.9.10"),
                  true},
        ValidCase{"localhost",
                  QStringLiteral("localhost/app"),
                  QStringLiteral("localhost"),
                  QStringLiteral("app"),
                  QStringLiteral("latest"),
                  false,
                  QStringLiteral("localhost/app:latest"),
                  QStringLiteral("localhost"),
                  true},
        ValidCase{"ipv6LoopbackByDigest",
                  QStringLiteral("[::1]:5000/a/b@") + digestText,
                  QStringLiteral("[::1]:5000"),
                  QStringLiteral("a/b"),
                  QString(),
                  true,
                  QStringLiteral("[::1]:5000/a/b@") + digestText,
                  QStringLiteral("[::1]:5000"),
                  true},
        ValidCase{"hostInUpperCase",
                  QStringLiteral("Registry.Example.org:443/team/app:v1.2_rc-3"),
                  QStringLiteral("registry.example.org:443"),
                  QStringLiteral("team/app"),
                  QStringLiteral("v1.2_rc-3"),
                  false,
                  QStringLiteral("registry.example.org:443/team/app:v1.2_rc-3"),
                  QStringLiteral("registry.example.org:443"),
                  false},
        ValidCase{"tagAndDigest",
                  QStringLiteral("ghcr.io/a-b/c__d.e:1@") + digestText,
                  QStringLiteral("ghcr.io"),
                  QStringLiteral("a-b/c__d.e"),
                  QStringLiteral("1"),
                  true,
                  QStringLiteral("ghcr.io/a-b/c__d.e:1@") + digestText,
                  QStringLiteral("ghcr.io"),
                  false},
        ValidCase{"loopbackLookalike",
                  QStringLiteral("127.0.0.1.example.org/x:1"),
                  QStringLiteral("127.0.0.1.example.org"),
                  QStringLiteral("x"),
                  QStringLiteral("1"),
                  false,
                  QStringLiteral("127.0.0.1.example.org/x:1"),
                  QStringLiteral("127.0.0.1.example.org"),
                  false}),
    testing::CaseName());

// The expected opening quotes the exact refused text, so an error raised for one reference cannot
// satisfy the check for another.
TEST_P(InvalidReference, IsRefusedWithItsReason)
{
    const InvalidCase &c = GetParam();
    try {
        (void)ImageReference::parse(c.text);
        // Reached only if parse returns normally, which fails the case because every text in this
        // table must be refused.
        FAIL() << "parsed " << c.text.toStdString();
    } catch (const InvalidImageReferenceError &error) {
        EXPECT_EQ(error.reference(), c.text);
        EXPECT_TRUE(error.description().startsWith(
            QStringLiteral("The image reference \"%1\" is invalid: ").arg(c.text)))
            << error.what();
        // Only the fragment naming the failing part is checked, so the rest of the wording can
        // change without breaking these cases.
        EXPECT_TRUE(error.description().contains(c.reasonPart)) << error.what();
    }
}

// Refused are texts with no registry host before the first slash, upper case or empty or dot-dot
// components in the repository, an empty tag, a tag starting with a dash, and white space or a
// line break after the tag. Also refused are a short digest, a port past the valid range and a
// host starting with a dash. The tooLong text is 10 + 250 = 260 characters, past the 255 limit.
INSTANTIATE_TEST_SUITE_P(
    Cases,
    InvalidReference,
    ::testing::Values(
        InvalidCase{"empty", QString(), QStringLiteral("empty")},
        InvalidCase{
            "noHost", QStringLiteral("library/php:8.4"), QStringLiteral("no registry host")},
        InvalidCase{"bareName", QStringLiteral("ubuntu"), QStringLiteral("no registry host")},
        InvalidCase{"upperCaseRepository",
                    QStringLiteral("docker.io/Library/php"),
                    QStringLiteral("repository")},
        InvalidCase{"emptyComponent",
                    QStringLiteral("docker.io/library//php"),
                    QStringLiteral("repository")},
        InvalidCase{"emptyRepository", QStringLiteral("docker.io/"), QStringLiteral("repository")},
        InvalidCase{"emptyTag", QStringLiteral("docker.io/library/php:"), QStringLiteral("tag")},
        InvalidCase{
            "tagStartsWithDash", QStringLiteral("docker.io/library/php:-x"), QStringLiteral("tag")},
        InvalidCase{"space", QStringLiteral("docker.io/library/php:8.4 "), QStringLiteral("tag")},
        InvalidCase{"lineBreakAfterTag",
                    QStringLiteral("docker.io/library/php:8.4\n"),
                    QStringLiteral("tag")},
        InvalidCase{"shortDigest",
                    QStringLiteral("docker.io/library/php@sha256:abc"),
                    QStringLiteral("digest")},
        InvalidCase{"portOutOfRange",
                    QStringLiteral("registry.local:99999/x"),
                    QStringLiteral("registry host")},
        InvalidCase{"hostStartsWithDash",
                    QStringLiteral("-bad.example.org/x"),
                    QStringLiteral("registry host")},
        InvalidCase{"pathTraversal",
                    QStringLiteral("docker.io/../etc/passwd"),
                    QStringLiteral("repository")},
        InvalidCase{"tooLong",
                    QStringLiteral("docker.io/") + QString(250, QLatin1Char('a')),
                    QStringLiteral("longer than 255")}),
    testing::CaseName());

// onRegistry joins a configured host, repository and tag into one reference and validates it the
// same way parse does.
TEST(ImageReference, IsMadeOnTheConfiguredRegistry)
{
    EXPECT_EQ(ImageReference::onRegistry(QStringLiteral("127.0.0.1:5000"),
                                         QStringLiteral("library/caddy"),
                                         QStringLiteral("2-alpine"))
                  .toString(),
              QStringLiteral("127.0.0.1:5000/library/caddy:2-alpine"));
    // Passing the public registry's own canonical text back in gives the same API host that
    // parsing a public reference gives.
    EXPECT_EQ(ImageReference::onRegistry(ImageReference::publicRegistry.toString(),
                                         QStringLiteral("library/node"),
                                         QStringLiteral("24-alpine"))
                  .apiHost(),
              QStringLiteral("registry-1.docker.io"));
    // A host without a dot or port is taken as given, not mistaken for a repository.
    EXPECT_EQ(ImageReference::onRegistry(
                  QStringLiteral("mirror"), QStringLiteral("library/php"), QStringLiteral("8.4"))
                  .toString(),
              QStringLiteral("mirror/library/php:8.4"));
    // A host that reaches into the path, or a tag that ends in a line break.
    const std::pair<QString, QString> badParts[] = {
        {QStringLiteral("host/with/path"), QStringLiteral("8.4")},
        {QStringLiteral("docker.io"), QStringLiteral("8.4\n")},
    };
    // Each pair must throw InvalidImageReferenceError; the streamed host and tag show which pair
    // failed.
    for (const auto &[host, tag] : badParts) {
        EXPECT_THROW((void)ImageReference::onRegistry(host, QStringLiteral("library/php"), tag),
                     InvalidImageReferenceError)
            << host.toStdString() << ' ' << tag.toStdString();
    }
}

// Two texts and whether sameImage must treat them as one image.
struct SameImageCase
{
    const char *name;
    QString first;
    QString second;
    bool same;
};

// Prints only the case name for this parameter in gtest messages.
void PrintTo(const SameImageCase &testCase, std::ostream *out)
{
    *out << testCase.name;
}

class SameImage : public ::testing::TestWithParam<SameImageCase>
{};

// Both argument orders are checked, so sameImage must give the same answer either way round.
TEST_P(SameImage, ComparesRepositoryAndTagOrDigestWhateverTheRegistry)
{
    EXPECT_EQ(ImageReference::sameImage(GetParam().first, GetParam().second), GetParam().same);
    EXPECT_EQ(ImageReference::sameImage(GetParam().second, GetParam().first), GetParam().same);
}

// Texts that are not references, like the initialized-image names, still compare equal when
// identical and differ otherwise. A tag beside a digest makes a reference differ from the same
// digest alone. Spellings that normalise alike, such as the legacy index host without library or
// tag, count as the same image.
INSTANTIATE_TEST_SUITE_P(
    Cases,
    SameImage,
    ::testing::Values(SameImageCase{"mirror",
                                    QStringLiteral("docker.io/library/mysql:8.4"),
                                    QStringLiteral("mirror.test:5000/library/mysql:8.4"),
                                    true},
                      SameImageCase{"otherTag",
                                    QStringLiteral("docker.io/library/mysql:8.4"),
                                    QStringLiteral("mirror.test:5000/library/mysql:9.0"),
                                    false},
                      SameImageCase{"otherRepository",
                                    QStringLiteral("docker.io/library/mysql:8.4"),
                                    QStringLiteral("docker.io/library/mariadb:8.4"),
                                    false},
                      SameImageCase{"byDigest",
                                    QStringLiteral("docker.io/a/b@") + digestText,
                                    QStringLiteral("127.0.0.1:5000/a/b@") + digestText,
                                    true},
                      SameImageCase{"tagBesideDigest",
                                    QStringLiteral("docker.io/a/b@") + digestText,
                                    QStringLiteral("docker.io/a/b:1@") + digestText,
                                    false},
                      SameImageCase{"spelledDifferently",
                                    QStringLiteral("index.docker.io/caddy"),
                                    QStringLiteral("docker.io/library/caddy:latest"),
                                    true},
                      SameImageCase{"notReferences",
                                    QStringLiteral("mysql-8.4-initialized"),
                                    QStringLiteral("mysql-8.4-initialized"),
                                    true},
                      SameImageCase{"otherTexts",
                                    QStringLiteral("mysql-8.4-initialized"),
                                    QStringLiteral("mysql-9.0-initialized"),
                                    false}),
    testing::CaseName());

} // namespace tavolen::core
