#pragma once

#include <QString>

#include <sys/types.h>

namespace tavolen::testing {

// A user (with a group of the same number) made for a root test and removed with it, together
// with whatever lines name it in /etc/subuid and /etc/subgid. Needs root; throws
// std::runtime_error when the user cannot be made.
class TestUser
{
public:
    explicit TestUser(uid_t id);
    ~TestUser();
    TestUser(const TestUser &) = delete;
    TestUser &operator=(const TestUser &) = delete;

    [[nodiscard]] uid_t id() const noexcept { return m_id; }
    [[nodiscard]] const QString &name() const noexcept { return m_name; }

    // The lines of the subordinate id file `path` that name the user, as they stand.
    [[nodiscard]] QStringList subordinateLines(const QString &path) const;

private:
    void removeSubordinateLines() const;

    uid_t m_id;
    QString m_name;
};

} // namespace tavolen::testing
