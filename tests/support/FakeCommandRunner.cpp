/*
 * Fakes running an external program by recording each run in calls. The run is answered by the
 * responder if one is set. Otherwise the latest scripted answer whose path matches the full path
 * or its file name decides the result. With no matching answer, the run succeeds with empty
 * output.
 */
#include "support/FakeCommandRunner.h"

#include <QFileInfo>

#include <algorithm>

namespace tavolen::testing {

QCoro::Task<core::CommandResult>
FakeCommandRunner::run(QString executablePath, QStringList arguments, core::CommandOptions options)
{
    Call call{executablePath, arguments, std::move(options)};
    calls.append(call);
    if (responder) {
        // The responder's result is returned as it is, and the scripted answers are not consulted.
        co_return responder(call);
    }
    core::CommandResult result;
    result.executablePath = executablePath;
    result.arguments = arguments;
    result.terminationStatus = 0;
    const QString name = QFileInfo(executablePath).fileName();
    // The latest answer for the program wins.
    const auto answer = std::find_if(m_answers.crbegin(), m_answers.crend(), [&](const Answer &a) {
        // With answer("git", 1) followed by answer("/usr/bin/git", 0), a run of "/usr/bin/git"
        // gets status 0, because the search runs from the end.
        return a.executablePath == executablePath || a.executablePath == name;
    });
    if (answer != m_answers.crend()) {
        result.terminationStatus = answer->status;
        result.output = answer->output;
        // An answer with no status stands for a program that did not start, so its result also
        // carries an error message.
        if (!answer->status) {
            result.errorMessage = QStringLiteral("not started");
        }
    }
    co_return result;
}

void FakeCommandRunner::answer(const QString &executablePath,
                               std::optional<qint32> status,
                               QString output)
{
    m_answers.append({executablePath, status, std::move(output)});
}

} // namespace tavolen::testing
