/*
 * Makes and removes a system user, with a group of the same number, through groupadd, useradd,
 * userdel and groupdel. It strips every line that names the user from /etc/subuid and /etc/subgid,
 * under the account files lock, both after creation and before removal. The name is "tvltest"
 * followed by the id, so a constructor with the same id first deletes a user left behind by a
 * killed run.
 */
#include "support/TestUser.h"

#include "core/Files.h"

#include <QByteArrayList>
#include <QFile>
#include <QProcess>
#include <QStringList>

#include <cstdio>
#include <stdexcept>

namespace tavolen::testing {

namespace {

// Output is merged and waited on for up to 60 s. A timeout, a crash, a start failure or a nonzero
// exit all return false.
bool run(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    return process.waitForFinished(60000) && process.exitStatus() == QProcess::NormalExit
           && process.exitCode() == 0;
}

const QStringList &subordinateFiles()
{
    static const QStringList files{QStringLiteral("/etc/subuid"), QStringLiteral("/etc/subgid")};
    return files;
}

} // namespace

TestUser::TestUser(uid_t id)
    : m_id(id)
    , m_name(QStringLiteral("tvltest%1").arg(id))
{
    const QString number = QString::number(id);
    // A leftover of a killed run with this number goes first.
    run(QStringLiteral("userdel"), {m_name});
    run(QStringLiteral("groupdel"), {m_name});
    // -M makes no home folder, -N makes no group beyond the one given with -g, and the shell is
    // nologin.
    if (!run(QStringLiteral("groupadd"), {QStringLiteral("-g"), number, m_name})
        || !run(QStringLiteral("useradd"),
                {QStringLiteral("-u"),
                 number,
                 QStringLiteral("-g"),
                 number,
                 QStringLiteral("-M"),
                 QStringLiteral("-N"),
                 QStringLiteral("-s"),
                 QStringLiteral("/usr/sbin/nologin"),
                 m_name})) {
        // The group is dropped when useradd fails, so no half-made account stays.
        run(QStringLiteral("groupdel"), {m_name});
        throw std::runtime_error("TestUser: user " + m_name.toStdString() + " cannot be made");
    }
    // What useradd gave the new user is taken away: the runtime adds the ranges it needs.
    removeSubordinateLines();
}

TestUser::~TestUser()
{
    removeSubordinateLines();
    if (!run(QStringLiteral("userdel"), {m_name})) {
        std::fprintf(stderr, "TestUser: user %s could not be removed\n", qPrintable(m_name));
    }
    run(QStringLiteral("groupdel"), {m_name});
}

QStringList TestUser::subordinateLines(const QString &path) const
{
    QFile file(path);
    QStringList lines;
    if (!file.open(QIODevice::ReadOnly)) {
        return lines;
    }
    const QString number = QString::number(m_id);
    for (const QByteArray &line : file.readAll().split('\n')) {
        // The owner field is the text before the first colon. It is compared with both the name
        // and the number, since either may stand there.
        const QString owner = QString::fromUtf8(line.left(line.indexOf(':')));
        if (!line.isEmpty() && (owner == m_name || owner == number)) {
            lines.append(QString::fromUtf8(line));
        }
    }
    return lines;
}

void TestUser::removeSubordinateLines() const
{
    // Under the system's lock, as the runtime and the system's tools change the files.
    const core::AccountFilesLock lock(subordinateFiles());
    const QString number = QString::number(m_id);
    for (const QString &path : subordinateFiles()) {
        const QByteArray content = core::AccountFilesLock::read(path);
        QByteArrayList kept;
        // Splitting and joining on '\n' keeps the trailing empty element, so "a\nb\n" comes back
        // as "a\nb\n" when nothing is dropped.
        for (const QByteArray &line : content.split('\n')) {
            const QString owner = QString::fromUtf8(line.left(line.indexOf(':')));
            if (owner != m_name && owner != number) {
                kept.append(line);
            }
        }
        const QByteArray remaining = kept.join('\n');
        // A file is rewritten only when a line was actually dropped.
        if (remaining != content) {
            lock.replace(path, remaining);
        }
    }
}

} // namespace tavolen::testing
