#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QUuid>

#include <iosfwd>

// GoogleTest printers for Qt types, so failures show text rather than bytes.
QT_BEGIN_NAMESPACE
void PrintTo(const QString &value, std::ostream *out);
void PrintTo(const QByteArray &value, std::ostream *out);
void PrintTo(const QStringList &value, std::ostream *out);
void PrintTo(const QUrl &value, std::ostream *out);
void PrintTo(const QUuid &value, std::ostream *out);
void PrintTo(const QDateTime &value, std::ostream *out);
QT_END_NAMESPACE
