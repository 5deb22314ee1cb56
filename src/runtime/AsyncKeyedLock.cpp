/*
 * Gives coroutines turns on a string key: each held key maps to a started QPromise whose future
 * the waiters await. A Guard finishes that promise and drops the map entry when it is released.
 * acquire checks the map again after each wake, so the first resumed waiter to find the key free
 * takes it, and the rest wait on the new holder.
 */
#include "runtime/AsyncKeyedLock.h"

#include <QFuture>
#include <QPromise>

#include <qcoro/qcorofuture.h>

#include <utility>

namespace tavolen::runtime {

AsyncKeyedLock::Guard::Guard(AsyncKeyedLock *lock,
                             QString key,
                             std::shared_ptr<QPromise<void>> turn)
    : m_lock(lock)
    , m_key(std::move(key))
    , m_turn(std::move(turn))
{}

// The moved-from guard keeps a null lock, so its destructor releases nothing.
AsyncKeyedLock::Guard::Guard(Guard &&other) noexcept
    : m_lock(std::exchange(other.m_lock, nullptr))
    , m_key(std::move(other.m_key))
    , m_turn(std::move(other.m_turn))
{}

AsyncKeyedLock::Guard &AsyncKeyedLock::Guard::operator=(Guard &&other) noexcept
{
    if (this != &other) {
        release();
        m_lock = std::exchange(other.m_lock, nullptr);
        m_key = std::move(other.m_key);
        m_turn = std::move(other.m_turn);
    }
    return *this;
}

AsyncKeyedLock::Guard::~Guard()
{
    release();
}

void AsyncKeyedLock::Guard::release() noexcept
{
    if (m_lock == nullptr) {
        return;
    }
    // Removing the entry first means that acquire's lookup no longer sees this finished turn.
    m_lock->m_holders.remove(m_key);
    m_lock = nullptr;
    // Waiters resume from the event loop, so none runs inside this destructor.
    m_turn->finish();
    m_turn.reset();
}

// Finishing every held turn wakes all waiters still parked on this lock's futures.
AsyncKeyedLock::~AsyncKeyedLock()
{
    for (const auto &turn : std::as_const(m_holders)) {
        turn->finish();
    }
}

QCoro::Task<AsyncKeyedLock::Guard> AsyncKeyedLock::acquire(QString key)
{
    // Another waiter may take the key between its release and this task's turn: check again.
    while (const auto holder = m_holders.value(key)) {
        QFuture<void> released = holder->future();
        co_await released;
    }
    auto turn = std::make_shared<QPromise<void>>();
    turn->start();
    m_holders.insert(key, turn);
    Guard guard(this, std::move(key), std::move(turn));
    co_return guard;
}

} // namespace tavolen::runtime
