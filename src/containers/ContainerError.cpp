/*
 * Builds a container error from its reason, the container's identifier and a description handed to
 * the base error.
 */
#include "containers/ContainerError.h"

namespace tavolen::containers {

ContainerError::ContainerError(Reason reason, QString containerId, const QString &description)
    : Error(description)
    , m_reason(reason)
    , m_containerId(std::move(containerId))
{}

} // namespace tavolen::containers
