/*
 * Turns text into one log line by escaping line breaks and other control characters, and supplies
 * a log that writes such lines to standard error.
 */
#include "service/RuntimeServiceLog.h"

#include <QByteArray>

#include <cerrno>
#include <unistd.h>

namespace tavolen::service {

QString oneLine(const QString &text)
{
    QString line;
    line.reserve(text.size());
    for (const QChar character : text) {
        const char16_t code = character.unicode();
        if (code == u'\n') {
            line += QStringLiteral("\\n");
        } else if (code == u'\r') {
            line += QStringLiteral("\\r");
        } else if (code == u'\t') {
            line += QStringLiteral("\\t");
        } else if (code < 0x20 || code == 0x7f || (code >= 0x80 && code < 0xa0) || code == 0x2028
                   || code == 0x2029) {
            // Any other C0 or C1 control, DEL, or the Unicode line or paragraph separator becomes
            // \x with at least two hex digits: code 0x1b gives \x1b, code 0x2028 gives \x2028.
            line += QStringLiteral("\\x%1").arg(uint(code), 2, 16, QLatin1Char('0'));
        } else {
            line += character;
        }
    }
    return line;
}

RuntimeServiceLog standardErrorLog()
{
    return [](const QString &line) {
        const QByteArray bytes = (oneLine(line) + QLatin1Char('\n')).toUtf8();
        qsizetype written = 0;
        // ::write may take only part of the bytes, so the loop resumes after what was written and
        // retries on EINTR.
        while (written < bytes.size()) {
            const ssize_t result = ::write(
                STDERR_FILENO, bytes.constData() + written, size_t(bytes.size() - written));
            if (result < 0 && errno == EINTR) {
                continue;
            }
            if (result <= 0) {
                return; // Nowhere to log to; the service goes on.
            }
            written += result;
        }
    };
}

} // namespace tavolen::service
