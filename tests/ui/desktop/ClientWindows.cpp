/*
 * Lists X11 client windows by running xprop and reading its text output. clientWindows pulls every
 * hexadecimal id out of the given root-window property. windowsNamed keeps the ids whose WM_NAME
 * equals the given title, which takes one further xprop run per window. If xprop is missing, fails
 * or runs past the deadline, its output is empty and the result is an empty list or name.
 */
#include "ClientWindows.h"

#include "support/Polling.h"

#include <QProcess>
#include <QRegularExpression>

namespace tavolen::testing {

namespace {

QString windowName(const QString &id)
{
    QProcess xprop;
    xprop.start(QStringLiteral("xprop"), {QStringLiteral("-id"), id, QStringLiteral("WM_NAME")});
    xprop.waitForFinished(int(generousDeadline.count()));
    // section(u'"', 1, 1) returns the text between the first two quotes, so WM_NAME(STRING) =
    // "Tavolen" yields Tavolen.
    return QString::fromLocal8Bit(xprop.readAllStandardOutput()).section(u'"', 1, 1);
}

} // namespace

QStringList clientWindows(const char *property)
{
    QProcess xprop;
    xprop.start(QStringLiteral("xprop"), {QStringLiteral("-root"), QString::fromLatin1(property)});
    xprop.waitForFinished(int(generousDeadline.count()));
    const QString output = QString::fromLocal8Bit(xprop.readAllStandardOutput());
    QStringList ids;
    // xprop prints ids in lowercase hex, such as 0x1a00003; the static regular expression is
    // compiled only once.
    static const QRegularExpression id(QStringLiteral("0x[0-9a-f]+"));
    for (const QRegularExpressionMatch &match : id.globalMatch(output)) {
        ids.append(match.captured(0));
    }
    return ids;
}

QStringList windowsNamed(const QString &name)
{
    QStringList named;
    for (const QString &id : clientWindows("_NET_CLIENT_LIST")) {
        if (windowName(id) == name) {
            named.append(id);
        }
    }
    return named;
}

} // namespace tavolen::testing
