/*
 * Implements the info shortcut: it awaits the virtual log with Info severity and leaves command,
 * exit code and project empty.
 */
#include "app/ApplicationLogging.h"

namespace tavolen::app {

QCoro::Task<void>
ApplicationLogging::info(core::LogCategory category, QString message, std::optional<QString> source)
{
    co_await log(core::LogSeverity::Info,
                 category,
                 std::move(message),
                 std::move(source),
                 std::nullopt,
                 std::nullopt,
                 std::nullopt);
}

} // namespace tavolen::app
