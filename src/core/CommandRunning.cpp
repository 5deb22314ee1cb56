#include "core/CommandRunning.h"

namespace tavolen::core {

QString CommandResult::failureDescription() const
{
    if (errorMessage && !errorMessage->isEmpty()) {
        return *errorMessage;
    }
    if (!output.isEmpty()) {
        return output;
    }
    if (!terminationStatus) {
        return QStringLiteral("The command could not be started.");
    }
    return QStringLiteral("The command finished with exit code %1.").arg(*terminationStatus);
}

bool CommandResult::succeeded() const
{
    return terminationStatus == 0 && !errorMessage;
}

} // namespace tavolen::core
