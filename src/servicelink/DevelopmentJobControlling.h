#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

namespace tavolen::servicelink {

// The outcome of one job control command: its exit status (0 for success, -1 when the command
// could not be run at all) and its output, trimmed.
struct JobControlResult
{
    qint32 status = 0;
    QString message;

    friend bool operator==(const JobControlResult &, const JobControlResult &) = default;
};

// Controls the runtime service when the application starts it itself, in development. A target
// is a domain, "/" and the job's label; a domain is "user/" followed by the user's id.
// None of the operations fails: each reports its status and output.
class DevelopmentJobControlling
{
public:
    virtual ~DevelopmentJobControlling() = default;

    // Status 0 when the job of `target` is running.
    [[nodiscard]] virtual QCoro::Task<JobControlResult> print(QString target) = 0;
    // Ends the job of `target`.
    [[nodiscard]] virtual QCoro::Task<JobControlResult> bootout(QString target) = 0;
    // Starts the job that the job file describes, in `domain`.
    [[nodiscard]] virtual QCoro::Task<JobControlResult> bootstrap(QString domain, QString jobFile)
        = 0;

protected:
    DevelopmentJobControlling() = default;
    DevelopmentJobControlling(const DevelopmentJobControlling &) = default;
    DevelopmentJobControlling &operator=(const DevelopmentJobControlling &) = default;
};

} // namespace tavolen::servicelink
