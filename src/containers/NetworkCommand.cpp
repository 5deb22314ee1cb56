#include "containers/NetworkCommand.h"

#include "containers/NetworkError.h"

namespace tavolen::containers {

namespace {

QCoro::Task<core::CommandResult> runCommand(std::shared_ptr<core::CommandRunning> runner,
                                            QString program,
                                            QStringList arguments,
                                            QByteArray input,
                                            std::chrono::milliseconds timeout)
{
    const QString found = core::findProgram(program);
    core::CommandOptions options;
    options.environment = core::environmentInCLocale();
    options.standardInput = std::move(input);
    options.deadline = timeout;
    // Standard output is parsed (ip -json, iptables-save): warnings must not mix into it.
    options.separateErrorOutput = true;
    core::CommandResult result
        = co_await runner->run(found.isEmpty() ? program : found, arguments, std::move(options));
    if (!result.terminationStatus) {
        throw NetworkCommandError(program, arguments, result.failureDescription());
    }
    co_return result;
}

} // namespace

QCoro::Task<NetworkCommandResult>
runNetworkCommandUnchecked(std::shared_ptr<core::CommandRunning> runner,
                           QString program,
                           QStringList arguments,
                           QByteArray input,
                           std::chrono::milliseconds timeout)
{
    const core::CommandResult result
        = co_await runCommand(std::move(runner), program, arguments, std::move(input), timeout);
    co_return NetworkCommandResult{
        *result.terminationStatus, result.output.toUtf8(), result.errorOutput.toUtf8()};
}

QCoro::Task<QByteArray> runNetworkCommand(std::shared_ptr<core::CommandRunning> runner,
                                          QString program,
                                          QStringList arguments,
                                          QByteArray input,
                                          std::chrono::milliseconds timeout)
{
    const core::CommandResult result
        = co_await runCommand(std::move(runner), program, arguments, std::move(input), timeout);
    if (!result.succeeded()) {
        throw NetworkCommandError(program, arguments, result.failureDescription());
    }
    co_return result.output.toUtf8();
}

} // namespace tavolen::containers
