/*
 * Reads and writes the string layer and the Exec layer of desktop entry files. readDesktopEntry
 * decodes UTF-8, keeps the keys of [Desktop Entry] groups and undoes the string escapes, leaving
 * Exec's own escapes in place. escapeDesktopEntryValue is the string escaping for writing.
 * desktopEntryExec builds Exec text from arguments, and desktopEntryExecArguments splits it back,
 * refusing field codes and broken quoting. An Exec value is therefore written as
 * escapeDesktopEntryValue(desktopEntryExec(arguments)) and read as desktopEntryExecArguments of
 * the value read.
 */
#include "platform/linux/DesktopEntry.h"

#include <QStringDecoder>

#include <algorithm>

namespace tavolen::platform {

namespace {

// Characters that oblige an Exec argument to be quoted.
const QString reservedCharacters = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");
// Characters that need a backslash inside a quoted Exec argument.
const QString quotedEscapes = QStringLiteral("\"`$\\");

// A backslash as the value's last character has nothing to escape and is kept as it is.
QString unescapeValue(QStringView value)
{
    QString text;
    text.reserve(value.size());
    for (qsizetype index = 0; index < value.size(); ++index) {
        const QChar character = value.at(index);
        if (character != QLatin1Char('\\') || index + 1 == value.size()) {
            text.append(character);
            continue;
        }
        const QChar next = value.at(++index);
        switch (next.unicode()) {
        case 's':
            text.append(QLatin1Char(' '));
            break;
        case 'n':
            text.append(QLatin1Char('\n'));
            break;
        case 't':
            text.append(QLatin1Char('\t'));
            break;
        case 'r':
            text.append(QLatin1Char('\r'));
            break;
        case '\\':
            text.append(QLatin1Char('\\'));
            break;
        // For example, the two characters \" stay \" here, so that desktopEntryExecArguments can
        // still read them as an escaped quote.
        default:
            // Not a string escape: left for the Exec quoting rules, which know "\"" and "\$".
            text.append(QLatin1Char('\\'));
            text.append(next);
        }
    }
    return text;
}

} // namespace

std::optional<QMap<QString, QString>> readDesktopEntry(const QByteArray &file)
{
    // Invalid UTF-8 anywhere makes the whole file unreadable rather than partly decoded.
    QStringDecoder decoder(QStringDecoder::Utf8);
    const QString text = decoder.decode(file);
    if (decoder.hasError()) {
        return std::nullopt;
    }
    std::optional<QMap<QString, QString>> values;
    bool inEntryGroup = false;
    // Lines are split on \n only, and a trailing \r is chopped, so both LF and CRLF files read
    // alike.
    for (QStringView line : QStringView(text).split(QLatin1Char('\n'))) {
        if (line.endsWith(QLatin1Char('\r'))) {
            line.chop(1);
        }
        if (line.trimmed().isEmpty() || line.startsWith(QLatin1Char('#'))) {
            continue;
        }
        if (line.startsWith(QLatin1Char('['))) {
            // Any other group header ends the entry group. A second [Desktop Entry] reopens it and
            // keeps filling the same map.
            inEntryGroup = line == QStringLiteral("[Desktop Entry]");
            // The map is created at the first entry group header. A group with no keys thus gives
            // an empty map, while a file without the group gives nothing.
            if (inEntryGroup && !values) {
                values.emplace();
            }
            continue;
        }
        const qsizetype equals = line.indexOf(QLatin1Char('='));
        // Lines outside the entry group are skipped, as are lines with no "=" or with "=" first,
        // which have an empty key.
        if (!inEntryGroup || equals <= 0) {
            continue;
        }
        // The key is trimmed on both sides. The value loses only its leading blanks below, so
        // trailing blanks are kept.
        const QString key = line.left(equals).trimmed().toString();
        // The first value of a key counts; a repeated key is an error of the file.
        if (!values->contains(key)) {
            QStringView value = line.mid(equals + 1);
            while (!value.isEmpty()
                   && (value.front() == QLatin1Char(' ') || value.front() == QLatin1Char('\t'))) {
                value = value.mid(1);
            }
            values->insert(key, unescapeValue(value));
        }
    }
    return values;
}

QString escapeDesktopEntryValue(const QString &value)
{
    QString text;
    text.reserve(value.size());
    for (qsizetype index = 0; index < value.size(); ++index) {
        const QChar character = value.at(index);
        switch (character.unicode()) {
        case '\\':
            text.append(QStringLiteral("\\\\"));
            break;
        case '\n':
            text.append(QStringLiteral("\\n"));
            break;
        case '\t':
            text.append(QStringLiteral("\\t"));
            break;
        case '\r':
            text.append(QStringLiteral("\\r"));
            break;
        case ' ':
            // Readers drop blanks at the start of a value.
            text.append(index == 0 ? QStringLiteral("\\s") : QStringLiteral(" "));
            break;
        default:
            text.append(character);
        }
    }
    return text;
}

std::optional<QString> desktopEntryExec(const QStringList &arguments)
{
    // An empty list, or a program path holding "=", gives nothing.
    if (arguments.isEmpty() || arguments.front().contains(QLatin1Char('='))) {
        return std::nullopt;
    }
    QStringList words;
    for (const QString &argument : arguments) {
        QString word;
        // An empty argument is quoted as "" so that splitting still yields it.
        const bool quoted
            = argument.isEmpty() || std::any_of(argument.cbegin(), argument.cend(), [](QChar c) {
                  return reservedCharacters.contains(c);
              });
        for (const QChar character : argument) {
            if (quoted && quotedEscapes.contains(character)) {
                word.append(QLatin1Char('\\'));
            }
            word.append(character);
            // Percent signs are doubled inside and outside quotes: the argument a b% becomes "a
            // b%%".
            if (character == QLatin1Char('%')) {
                word.append(QLatin1Char('%'));
            }
        }
        words.append(quoted ? QLatin1Char('"') + word + QLatin1Char('"') : word);
    }
    return words.join(QLatin1Char(' '));
}

std::optional<QStringList> desktopEntryExecArguments(const QString &exec)
{
    QStringList arguments;
    QString current;
    bool inArgument = false;
    bool inQuotes = false;
    for (qsizetype index = 0; index < exec.size(); ++index) {
        const QChar character = exec.at(index);
        // The percent check comes before the quote state, so "%%" is read the same inside quotes.
        // A lone "%" or "%f" fails.
        if (character == QLatin1Char('%')) {
            // "%%" is a percent sign; any other field code is not ours to expand.
            if (index + 1 == exec.size() || exec.at(index + 1) != QLatin1Char('%')) {
                return std::nullopt;
            }
            ++index;
            current.append(character);
            inArgument = true;
        } else if (inQuotes) {
            if (character == QLatin1Char('"')) {
                inQuotes = false;
            } else if (character == QLatin1Char('\\')) {
                // Inside quotes, a backslash must precede one of " ` $ \. Any other character
                // after it makes the value unreadable.
                if (index + 1 == exec.size() || !quotedEscapes.contains(exec.at(index + 1))) {
                    return std::nullopt;
                }
                current.append(exec.at(++index));
            } else {
                current.append(character);
            }
        } else if (character == QLatin1Char(' ') || character == QLatin1Char('\t')) {
            if (inArgument) {
                arguments.append(current);
                current.clear();
                inArgument = false;
            }
        } else if (character == QLatin1Char('"')) {
            // Opening a quote starts an argument even if nothing follows, so "" yields one empty
            // argument.
            inQuotes = true;
            inArgument = true;
        } else {
            current.append(character);
            inArgument = true;
        }
    }
    // An unclosed quote makes the whole value unreadable.
    if (inQuotes) {
        return std::nullopt;
    }
    if (inArgument) {
        arguments.append(current);
    }
    // An empty or all-blank Exec value gives an empty list, not nothing.
    return arguments;
}

} // namespace tavolen::platform
