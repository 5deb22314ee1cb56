#pragma once

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace tavolen::testing {

// A fresh folder per test, removed with everything in it afterwards.
class TemporaryFolder
{
public:
    TemporaryFolder() { EXPECT_TRUE(m_dir.isValid()) << m_dir.errorString().toStdString(); }
    // A folder inside `parent` instead of the system's temporary folder.
    explicit TemporaryFolder(const QString &parent)
        : m_dir(parent + QStringLiteral("/tavolen-test-XXXXXX"))
    {
        EXPECT_TRUE(m_dir.isValid()) << m_dir.errorString().toStdString();
    }

    [[nodiscard]] QString path() const { return m_dir.path(); }
    [[nodiscard]] QString filePath(const QString &name) const { return m_dir.filePath(name); }

    // Writes a file below the folder, creating its parents; returns its path.
    QString write(const QString &name, const QByteArray &bytes) const
    {
        QString target = filePath(name);
        QDir().mkpath(QFileInfo(target).absolutePath());
        QFile file(target);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
        return target;
    }

    // The names of the files directly in the folder, hidden ones included, sorted.
    [[nodiscard]] QStringList fileNames() const
    {
        return QDir(path()).entryList(QDir::Files | QDir::Hidden, QDir::Name);
    }

    [[nodiscard]] QByteArray read(const QString &name) const
    {
        QFile file(filePath(name));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

private:
    QTemporaryDir m_dir;
};

} // namespace tavolen::testing
