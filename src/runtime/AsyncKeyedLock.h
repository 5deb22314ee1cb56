#pragma once

#include <QHash>
#include <QString>

#include <qcoro/qcorotask.h>

#include <memory>

template<typename T>
class QPromise;

namespace tavolen::runtime {

// Lets coroutines of one thread take turns per key: while one holds a key, the others that ask
// for it wait until it is released. Used where two tasks must not write one file at once.
class AsyncKeyedLock
{
public:
    // Holds a key until destroyed (or moved from); must not outlive its lock.
    class Guard
    {
    public:
        Guard() = default;
        Guard(Guard &&other) noexcept;
        Guard &operator=(Guard &&other) noexcept;
        Guard(const Guard &) = delete;
        Guard &operator=(const Guard &) = delete;
        ~Guard();

    private:
        friend class AsyncKeyedLock;
        Guard(AsyncKeyedLock *lock, QString key, std::shared_ptr<QPromise<void>> turn);
        void release() noexcept;

        AsyncKeyedLock *m_lock = nullptr;
        QString m_key;
        std::shared_ptr<QPromise<void>> m_turn;
    };

    AsyncKeyedLock() = default;
    AsyncKeyedLock(const AsyncKeyedLock &) = delete;
    AsyncKeyedLock &operator=(const AsyncKeyedLock &) = delete;
    ~AsyncKeyedLock();

    // Waits until nobody holds `key`, then holds it. Completes at once when the key is free.
    QCoro::Task<Guard> acquire(QString key);

    [[nodiscard]] bool isHeld(const QString &key) const { return m_holders.contains(key); }

private:
    QHash<QString, std::shared_ptr<QPromise<void>>> m_holders;
};

} // namespace tavolen::runtime
