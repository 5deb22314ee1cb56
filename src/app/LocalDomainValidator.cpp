#include "app/LocalDomainValidator.h"

#include "app/LocalDomainRule.h"

#include <QTextBoundaryFinder>

#include <memory>
#include <unicode/translit.h>
#include <unicode/unistr.h>
#include <unicode/utypes.h>

namespace tavolen::app {

namespace {

constexpr qsizetype maximumSuggestedLabelLength = 63;
constexpr QChar separator = QLatin1Char('-');

// Creating a transliterator parses its rules, so each thread keeps the one it made. Null when
// ICU cannot make it.
const icu::Transliterator *latinTransliterator()
{
    thread_local const std::unique_ptr<icu::Transliterator> transliterator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::Transliterator> created(icu::Transliterator::createInstance(
            icu::UnicodeString::fromUTF8("Any-Latin; Latin-ASCII; Lower"), UTRANS_FORWARD, status));
        return U_SUCCESS(status) ? std::move(created) : nullptr;
    }();
    return transliterator.get();
}

QString transliteratedToLatin(const QString &name)
{
    const icu::Transliterator *transliterator = latinTransliterator();
    if (transliterator == nullptr) {
        return name;
    }
    const QStringView view(name);
    icu::UnicodeString text(view.utf16(), static_cast<int32_t>(view.size()));
    transliterator->transliterate(text);
    if (text.isEmpty()) {
        return name;
    }
    return QString::fromUtf16(text.getBuffer(), text.length());
}

// Case- and diacritic-insensitive folding: decomposed, combining marks dropped, lower case.
QString folded(const QString &text)
{
    const QString decomposed = text.normalized(QString::NormalizationForm_D);
    QString result;
    result.reserve(decomposed.size());
    for (const QChar character : decomposed) {
        if (character.category() != QChar::Mark_NonSpacing) {
            result.append(character);
        }
    }
    return result.toCaseFolded().toLower();
}

bool isAsciiLetterOrDigit(QStringView character)
{
    if (character.size() != 1) {
        return false;
    }
    const char16_t unit = character.front().unicode();
    return (unit >= u'a' && unit <= u'z') || (unit >= u'A' && unit <= u'Z')
           || (unit >= u'0' && unit <= u'9');
}

// Each user-perceived character that is an ASCII letter or digit stays; every other one becomes
// "-", and a "-" never follows another.
QString mappedToLabel(const QString &text)
{
    QString label;
    label.reserve(text.size());
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, text);
    qsizetype start = 0;
    while (start < text.size()) {
        qsizetype end = graphemes.toNextBoundary();
        if (end <= start) {
            end = text.size();
        }
        const QStringView character = QStringView(text).sliced(start, end - start);
        const QChar mapped = isAsciiLetterOrDigit(character) ? character.front() : separator;
        if (mapped != separator || !label.endsWith(separator)) {
            label.append(mapped);
        }
        start = end;
    }
    return label;
}

QString trimmedOfSeparators(QString text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && text.at(begin) == separator) {
        ++begin;
    }
    while (end > begin && text.at(end - 1) == separator) {
        --end;
    }
    return text.sliced(begin, end - begin);
}

} // namespace

QString LocalDomainValidator::suggestedDomain(const QString &name)
{
    QString label = trimmedOfSeparators(mappedToLabel(folded(transliteratedToLatin(name))));
    if (label.size() > maximumSuggestedLabelLength) {
        label = trimmedOfSeparators(label.first(maximumSuggestedLabelLength));
    }
    if (label.isEmpty()) {
        return QStringLiteral("project.test");
    }
    return label + QStringLiteral(".test");
}

std::optional<QString> LocalDomainValidator::normalizedDomain(const QString &text)
{
    QString domain = text.trimmed().toLower();
    if (domain.endsWith(QLatin1Char('.'))) {
        domain.chop(1);
    }
    if (!isNormalLocalDomain(domain.toStdString())) {
        return std::nullopt;
    }
    return domain;
}

} // namespace tavolen::app
