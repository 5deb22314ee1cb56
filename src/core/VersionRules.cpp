/*
 * Holds the rules that accept component versions and environment combinations. Versions are split
 * at dots by versionParts and checked piece by piece. compareDigitRuns compares digit runs by
 * value, and both the integer range check and compareVersionsNumerically use it. The catalogs keep
 * their branches in function-local static lists and match a version's leading pieces against them
 * exactly as written.
 */
#include "core/VersionRules.h"

namespace tavolen::core {

namespace {

bool isAsciiDigit(QChar character)
{
    return character >= u'0' && character <= u'9';
}

// A run of ASCII digits without its leading zeros.
QStringView significantDigits(QStringView digits)
{
    // Stops at one digit so an all-zero run stays "0" rather than empty: "000" gives "0", "0070"
    // gives "70".
    while (digits.size() > 1 && digits.front() == u'0') {
        digits = digits.mid(1);
    }
    return digits;
}

// Compares two runs of ASCII digits by value, whatever their length.
std::weak_ordering compareDigitRuns(QStringView left, QStringView right)
{
    left = significantDigits(left);
    right = significantDigits(right);
    // Without leading zeros a longer run is the larger value, so "10" beats "9" on size alone;
    // runs of equal size fall to digit-by-digit order, which for ASCII digits is numeric.
    if (left.size() != right.size()) {
        return left.size() <=> right.size();
    }
    for (qsizetype index = 0; index < left.size(); ++index) {
        if (left[index] != right[index]) {
            return left[index].unicode() <=> right[index].unicode();
        }
    }
    return std::weak_ordering::equivalent;
}

qsizetype digitRunEnd(QStringView text, qsizetype from)
{
    while (from < text.size() && isAsciiDigit(text[from])) {
        ++from;
    }
    return from;
}

} // namespace

QStringList versionParts(QStringView version)
{
    QStringList parts;
    for (const QStringView part : version.tokenize(u'.', Qt::SkipEmptyParts)) {
        parts.append(part.toString());
    }
    return parts;
}

bool isNumericVersionPart(QStringView part)
{
    bool negative = false;
    // Only the first character may be a sign; "+" alone leaves an empty piece and is refused, as
    // is "--1".
    if (!part.isEmpty() && (part.front() == u'+' || part.front() == u'-')) {
        negative = part.front() == u'-';
        part = part.mid(1);
    }
    if (part.isEmpty() || digitRunEnd(part, 0) != part.size()) {
        return false;
    }
    // The magnitude of the smallest value is one more than that of the largest.
    const QStringView limit
        = negative ? QStringView(u"9223372036854775808") : QStringView(u"9223372036854775807");
    // Runs of equal length compare digit by digit, so "-9223372036854775808" is accepted and
    // "9223372036854775808" is not; leading zeros are dropped first, so "0009" passes.
    return std::is_lteq(compareDigitRuns(part, limit));
}

std::weak_ordering compareVersionsNumerically(QStringView left, QStringView right)
{
    qsizetype leftIndex = 0;
    qsizetype rightIndex = 0;
    while (leftIndex < left.size() && rightIndex < right.size()) {
        // Both sides are at a digit: the whole runs are compared by value and skipped together, so
        // "8.4.10" against "8.4.9" reaches "10" and "9" and is greater on run length.
        if (isAsciiDigit(left[leftIndex]) && isAsciiDigit(right[rightIndex])) {
            const qsizetype leftEnd = digitRunEnd(left, leftIndex);
            const qsizetype rightEnd = digitRunEnd(right, rightIndex);
            const auto order = compareDigitRuns(left.sliced(leftIndex, leftEnd - leftIndex),
                                                right.sliced(rightIndex, rightEnd - rightIndex));
            if (std::is_neq(order)) {
                return order;
            }
            leftIndex = leftEnd;
            rightIndex = rightEnd;
            continue;
        }
        // Otherwise one code unit each; a digit against a letter also compares by code unit, so
        // "1" sorts before "a".
        if (left[leftIndex] != right[rightIndex]) {
            return left[leftIndex].unicode() <=> right[rightIndex].unicode();
        }
        ++leftIndex;
        ++rightIndex;
    }
    // One text ran out: the one with more left is greater, so "8.4" comes before "8.4.1"; when
    // both end together they are equivalent.
    return (left.size() - leftIndex) <=> (right.size() - rightIndex);
}

const QStringList &PHPVersionCatalog::available()
{
    static const QStringList versions{
        QStringLiteral("8.5"),
        QStringLiteral("8.4"),
        QStringLiteral("8.3"),
        QStringLiteral("8.2"),
        QStringLiteral("8.1"),
        QStringLiteral("8.0"),
        QStringLiteral("7.4"),
    };
    return versions;
}

const QSet<QString> &PHPVersionCatalog::openLiteSpeed()
{
    // A function-local static: built once, on first use, safely from any thread.
    static const QSet<QString> branches{
        QStringLiteral("8.5"),
        QStringLiteral("8.4"),
        QStringLiteral("8.3"),
        QStringLiteral("8.2"),
    };
    return branches;
}

std::optional<QString> PHPVersionCatalog::branch(QStringView version)
{
    // Pieces keep their text, so "08.4" yields branch "08.4" and "+8.4" yields "+8.4", neither of
    // which matches a listed branch.
    const QStringList parts = versionParts(version);
    if (parts.size() < 2 || !isNumericVersionPart(parts[0]) || !isNumericVersionPart(parts[1])) {
        return std::nullopt;
    }
    return parts[0] + u'.' + parts[1];
}

bool PHPVersionCatalog::supports(QStringView version)
{
    const std::optional<QString> versionBranch = branch(version);
    if (!versionBranch || !available().contains(*versionBranch)) {
        return false;
    }
    const qsizetype partCount = versionParts(version).size();
    return partCount == 2 || partCount == 3;
}

const QStringList &DatabaseVersionCatalog::mysql()
{
    static const QStringList versions{QStringLiteral("8.4")};
    return versions;
}

const QStringList &DatabaseVersionCatalog::mariaDB()
{
    static const QStringList versions{QStringLiteral("11.8")};
    return versions;
}

const QStringList &DatabaseVersionCatalog::postgreSQL()
{
    static const QStringList versions{
        QStringLiteral("18"),
        QStringLiteral("17"),
        QStringLiteral("16"),
    };
    return versions;
}

bool DatabaseVersionCatalog::supports(QStringView componentID, QStringView version)
{
    const QStringList parts = versionParts(version);
    // Every piece must be numeric, not just the branch; an empty version has no pieces, passes
    // here and then fails every count below.
    for (const QString &part : parts) {
        if (!isNumericVersionPart(part)) {
            return false;
        }
    }
    const auto branchIsIn = [&parts](const QStringList &branches) {
        return (parts.size() == 2 || parts.size() == 3)
               && branches.contains(parts[0] + u'.' + parts[1]);
    };
    if (componentID == u"mysql") {
        return branchIsIn(mysql());
    }
    if (componentID == u"mariadb") {
        return branchIsIn(mariaDB());
    }
    if (componentID == u"postgresql") {
        // PostgreSQL branches are one piece: "17" and "17.2" pass, "17.2.1" does not.
        return (parts.size() == 1 || parts.size() == 2) && postgreSQL().contains(parts[0]);
    }
    return false;
}

bool EnvironmentComponentVersionCatalog::supports(QStringView componentID, QStringView version)
{
    if (componentID == u"php") {
        return PHPVersionCatalog::supports(version);
    }
    if (componentID == u"mysql" || componentID == u"mariadb" || componentID == u"postgresql") {
        return DatabaseVersionCatalog::supports(componentID, version);
    }
    if (componentID == u"node") {
        // Only the exact text "24": "24.0" and "v24" are refused.
        return version == u"24";
    }
    return false;
}

const QStringList &EnvironmentCompatibilityCatalog::webServerIDs()
{
    static const QStringList identifiers{
        QStringLiteral("apache"),
        QStringLiteral("nginx"),
        QStringLiteral("openlitespeed"),
    };
    return identifiers;
}

bool EnvironmentCompatibilityCatalog::supports(
    QStringView webServerID,
    QStringView phpVersion,
    const std::optional<EnvironmentComponentSelection> &database)
{
    if (!webServerIDs().contains(webServerID) || !PHPVersionCatalog::supports(phpVersion)) {
        return false;
    }
    // A database chosen without a version is refused, not taken as any version.
    if (database
        && (!database->version
            || !DatabaseVersionCatalog::supports(database->componentID, *database->version))) {
        return false;
    }
    if (webServerID != u"openlitespeed") {
        return true;
    }
    // OpenLiteSpeed narrows PHP to its own branch set and takes no PostgreSQL database; other
    // servers accept every combination that passed the checks above.
    const std::optional<QString> phpBranch = PHPVersionCatalog::branch(phpVersion);
    if (!phpBranch || !PHPVersionCatalog::openLiteSpeed().contains(*phpBranch)) {
        return false;
    }
    return !database || database->componentID != u"postgresql";
}

} // namespace tavolen::core
