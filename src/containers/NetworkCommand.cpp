/*
 * Runs a network tool through the given runner and hands back its standard output as bytes,
 * turning any failure into NetworkCommandError.
 */
#include "containers/NetworkCommand.h"

#include "containers/NetworkError.h"

namespace tavolen::containers {

QCoro::Task<QByteArray> runNetworkCommand(std::shared_ptr<core::CommandRunning> runner,
                                          QString program,
                                          QStringList arguments,
                                          QByteArray input,
                                          std::chrono::milliseconds timeout)
{
    // When findProgram finds nothing, the bare name is passed on unchanged.
    const QString found = core::findProgram(program);
    core::CommandOptions options;
    options.environment = core::environmentInCLocale();
    options.standardInput = std::move(input);
    options.deadline = timeout;
    // Standard output is parsed (ip -json, iptables-save): warnings must not mix into it.
    options.separateErrorOutput = true;
    const core::CommandResult result
        = co_await runner->run(found.isEmpty() ? program : found, arguments, std::move(options));
    if (!result.succeeded()) {
        // The error names the program as the caller gave it, not the path that was found.
        throw NetworkCommandError(program, arguments, result.failureDescription());
    }
    // The output arrives as a QString and is turned back into UTF-8 bytes for the parsers.
    co_return result.output.toUtf8();
}

} // namespace tavolen::containers
