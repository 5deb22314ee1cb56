#pragma once

#include <QByteArray>
#include <QString>

#include <exception>

namespace tavolen::core {

// Base of every failure the system raises; description() is the text a user reads.
class Error : public std::exception
{
public:
    explicit Error(QString description);

    [[nodiscard]] const QString &description() const noexcept { return m_description; }
    [[nodiscard]] const char *what() const noexcept override { return m_utf8.constData(); }

private:
    QString m_description;
    QByteArray m_utf8;
};

// The system's text for an errno value, for the descriptions of errors.
[[nodiscard]] QString systemReason(int error);

} // namespace tavolen::core
