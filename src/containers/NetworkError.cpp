/*
 * Builds the two network errors: NetworkError keeps the caller's text, NetworkCommandError
 * composes its own.
 */
#include "containers/NetworkError.h"

namespace tavolen::containers {

NetworkError::NetworkError(Case errorCase, QString description)
    : Error(std::move(description))
    , m_case(errorCase)
{}

// For example "ip" with "link", "show" reads: The network command "ip link show" failed: followed
// by the reason.
NetworkCommandError::NetworkCommandError(QString program, QStringList arguments, QString reason)
    : Error(QStringLiteral("The network command \"%1\" failed: %2")
                .arg((QStringList{program} + arguments).join(QLatin1Char(' ')), reason))
    , m_program(std::move(program))
    , m_arguments(std::move(arguments))
    , m_reason(std::move(reason))
{}

} // namespace tavolen::containers
