#include "support/FakeCommandRunner.h"

#include <QFileInfo>

namespace tavolen::testing {

QCoro::Task<core::CommandResult>
FakeCommandRunner::run(QString executablePath, QStringList arguments, core::CommandOptions options)
{
    Call call{executablePath, arguments, std::move(options)};
    calls.append(call);
    if (responder) {
        co_return responder(call);
    }
    core::CommandResult result;
    result.executablePath = executablePath;
    result.arguments = arguments;
    result.terminationStatus = 0;
    const QString name = QFileInfo(executablePath).fileName();
    for (auto answer = m_answers.crbegin(); answer != m_answers.crend(); ++answer) {
        if (answer->executablePath == executablePath || answer->executablePath == name) {
            result.terminationStatus = answer->status;
            result.output = answer->output;
            if (!answer->status) {
                result.errorMessage = QStringLiteral("not started");
            }
            break;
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
