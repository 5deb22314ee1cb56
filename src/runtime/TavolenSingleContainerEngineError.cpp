/*
 * Builds the engine's error values. Each factory fills in the case, the container identifier and a
 * fixed English description, and the description goes to the core::Error base. Only these
 * factories call the private constructor.
 */
#include "runtime/TavolenSingleContainerEngineError.h"

#include <utility>

namespace tavolen::runtime {

TavolenSingleContainerEngineError::TavolenSingleContainerEngineError(Case errorCase,
                                                                     QString identifier,
                                                                     QString description)
    : Error(std::move(description))
    , m_case(errorCase)
    , m_identifier(std::move(identifier))
{}

TavolenSingleContainerEngineError
TavolenSingleContainerEngineError::alreadyRunning(const QString &id)
{
    return {Case::AlreadyRunning,
            id,
            QStringLiteral("Container ") + id + QStringLiteral(" is already running.")};
}

TavolenSingleContainerEngineError TavolenSingleContainerEngineError::notRunning(const QString &id)
{
    return {Case::NotRunning,
            id,
            QStringLiteral("Container ") + id + QStringLiteral(" is not running.")};
}

TavolenSingleContainerEngineError TavolenSingleContainerEngineError::unsupportedNetworkInterface()
{
    // No container is involved here, so the identifier is empty, and any two such errors compare
    // equal under operator==.
    return {Case::UnsupportedNetworkInterface,
            QString(),
            QStringLiteral("The container network interface is unsupported.")};
}

} // namespace tavolen::runtime
