/*
 * Formats Qt values for GoogleTest failure messages: strings and byte arrays in double quotes,
 * string lists joined by commas in brackets, URLs as text, UUIDs without braces, date-times in ISO
 * 8601 with milliseconds.
 */
#include "support/PrintTo.h"

#include <ostream>

// Declared in Qt's namespace so argument-dependent lookup finds these overloads for Qt types.
QT_BEGIN_NAMESPACE

void PrintTo(const QString &value, std::ostream *out)
{
    *out << '"' << value.toStdString() << '"';
}

void PrintTo(const QByteArray &value, std::ostream *out)
{
    *out << '"' << value.toStdString() << '"';
}

void PrintTo(const QStringList &value, std::ostream *out)
{
    *out << '[' << value.join(QStringLiteral(", ")).toStdString() << ']';
}

void PrintTo(const QUrl &value, std::ostream *out)
{
    *out << value.toString().toStdString();
}

void PrintTo(const QUuid &value, std::ostream *out)
{
    *out << value.toString(QUuid::WithoutBraces).toStdString();
}

void PrintTo(const QDateTime &value, std::ostream *out)
{
    *out << value.toString(Qt::ISODateWithMs).toStdString();
}

QT_END_NAMESPACE
