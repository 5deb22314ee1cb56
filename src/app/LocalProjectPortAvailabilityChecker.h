#pragma once

#include "app/ProjectPortAllocating.h"

namespace tavolen::app {

// Answers whether a TCP port on the loopback address can be bound now.
class LocalProjectPortAvailabilityChecker final : public ProjectPortAvailabilityChecking
{
public:
    // False for a port outside 1 to 65535 and for a port some socket is bound or listening to.
    QCoro::Task<bool> isAvailable(qint64 port) override;
};

} // namespace tavolen::app
