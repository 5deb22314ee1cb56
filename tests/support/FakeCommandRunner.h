#pragma once

#include "core/CommandRunning.h"

#include <QList>

#include <functional>

namespace tavolen::testing {

// A command runner that runs nothing: records every call and answers from a script. Without a
// script entry for the program, a run succeeds with empty output.
class FakeCommandRunner final : public core::CommandRunning
{
public:
    struct Call
    {
        QString executablePath;
        QStringList arguments;
        core::CommandOptions options;
    };

    QCoro::Task<core::CommandResult>
    run(QString executablePath, QStringList arguments, core::CommandOptions options) override;

    // The answer to every later run of `executablePath` (matched exactly or by its file name).
    void answer(const QString &executablePath, std::optional<qint32> status, QString output = {});
    // Decides the answer per call; takes precedence over answer().
    std::function<core::CommandResult(const Call &)> responder;

    QList<Call> calls;

private:
    struct Answer
    {
        QString executablePath;
        std::optional<qint32> status;
        QString output;
    };
    QList<Answer> m_answers;
};

} // namespace tavolen::testing
