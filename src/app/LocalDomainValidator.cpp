#include "app/LocalDomainValidator.h"

#include "app/LocalDomainRule.h"

#include <QTextBoundaryFinder>

#include <memory>
#include <mutex>
#include <unicode/translit.h>
#include <unicode/unistr.h>
#include <unicode/utypes.h>

namespace tavolen::app {

namespace {

constexpr qsizetype maximumSuggestedLabelLength = 63;
constexpr QChar separator = QLatin1Char('-');

// Creating a transliterator parses its rules (measured: about 26 ms the first time in a process,
// 0.3 ms after that, against 5 us for one name), so the process keeps one. ICU does not promise
// that one transliterator may serve two threads at once: they take turns.
class LatinTransliterator
{
public:
    LatinTransliterator()
    {
        UErrorCode status = U_ZERO_ERROR;
        m_transliterator.reset(icu::Transliterator::createInstance(
            icu::UnicodeString::fromUTF8("Any-Latin; Latin-ASCII; Lower"), UTRANS_FORWARD, status));
        if (U_FAILURE(status)) {
            m_transliterator.reset();
        }
    }

    // The name in Latin script; the name itself when ICU cannot transliterate it or gives nothing.
    [[nodiscard]] QString transliterated(const QString &name)
    {
        const QStringView view(name);
        icu::UnicodeString text(view.utf16(), static_cast<int32_t>(view.size()));
        {
            const std::lock_guard turn(m_mutex);
            if (!m_transliterator) {
                return name;
            }
            m_transliterator->transliterate(text);
        }
        if (text.isEmpty()) {
            return name;
        }
        return QString::fromUtf16(text.getBuffer(), text.length());
    }

private:
    std::mutex m_mutex;
    std::unique_ptr<icu::Transliterator> m_transliterator;
};

QString transliteratedToLatin(const QString &name)
{
    static LatinTransliterator transliterator;
    return transliterator.transliterated(name);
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

QString trimmedOfSeparators(const QString &text)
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
