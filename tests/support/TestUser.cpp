#include "support/TestUser.h"

#include "core/FileDescriptor.h"
#include "core/Files.h"

#include <QByteArrayList>
#include <QFile>
#include <QProcess>
#include <QStringList>

#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <sys/file.h>
#include <unistd.h>
#include <vector>

namespace tavolen::testing {

namespace {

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

// The subordinate id files, locked as the runtime locks them while it adds a range, for as long
// as the holder lives: useradd and userdel rewrite them under a lock of their own only, and would
// drop a range that another test's runtime added meanwhile.
std::vector<core::FileDescriptor> lockSubordinateFiles()
{
    std::vector<core::FileDescriptor> locked;
    for (const QString &path : subordinateFiles()) {
        locked.push_back(core::openLocked(path));
    }
    return locked;
}

} // namespace

TestUser::TestUser(uid_t id)
    : m_id(id)
    , m_name(QStringLiteral("tvltest%1").arg(id))
{
    const QString number = QString::number(id);
    {
        const std::vector<core::FileDescriptor> locked = lockSubordinateFiles();
        // A leftover of a killed run with this number goes first.
        run(QStringLiteral("userdel"), {m_name});
        run(QStringLiteral("groupdel"), {m_name});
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
            run(QStringLiteral("groupdel"), {m_name});
            throw std::runtime_error("TestUser: user " + m_name.toStdString() + " cannot be made");
        }
    }
    // What useradd gave the new user is taken away: the runtime adds the ranges it needs.
    for (const QString &path : subordinateFiles()) {
        removeSubordinateLines(path);
    }
}

TestUser::~TestUser()
{
    for (const QString &path : subordinateFiles()) {
        removeSubordinateLines(path);
    }
    const std::vector<core::FileDescriptor> locked = lockSubordinateFiles();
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
        const QString owner = QString::fromUtf8(line.left(line.indexOf(':')));
        if (!line.isEmpty() && (owner == m_name || owner == number)) {
            lines.append(QString::fromUtf8(line));
        }
    }
    return lines;
}

void TestUser::removeSubordinateLines(const QString &path) const
{
    // Under the runtime's lock, so that a range another test's runtime adds meanwhile stays.
    const core::FileDescriptor locked = core::openLocked(path);
    QFile file;
    if (!file.open(locked.get(), QIODevice::ReadOnly, QFileDevice::DontCloseHandle)) {
        return;
    }
    const QByteArray content = file.readAll();
    const QString number = QString::number(m_id);
    QByteArrayList kept;
    for (const QByteArray &line : content.split('\n')) {
        const QString owner = QString::fromUtf8(line.left(line.indexOf(':')));
        if (owner != m_name && owner != number) {
            kept.append(line);
        }
    }
    const QByteArray remaining = kept.join('\n');
    if (remaining == content) {
        return;
    }
    if (remaining.trimmed().isEmpty()) {
        ::unlink(QFile::encodeName(path).constData());
    } else {
        core::writeFileAtomically(path, remaining);
    }
}

} // namespace tavolen::testing
