#pragma once

#include <QFuture>
#include <QHash>
#include <QPromise>
#include <QString>

#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotask.h>

#include <memory>

namespace tavolen::testing {

// Lets a test hold the calls of a fake by name until it releases them.
class CallGate
{
public:
    // Calls that pass `name` from now on wait until release().
    void hold(const QString &name)
    {
        auto gate = std::make_shared<QPromise<void>>();
        gate->start();
        m_holds.insert(name, gate);
    }

    void release(const QString &name)
    {
        if (const auto gate = m_holds.take(name)) {
            gate->finish();
        }
    }

    [[nodiscard]] bool isHeld(const QString &name) const { return m_holds.contains(name); }

    // Returns at once unless `name` is held.
    QCoro::Task<void> pass(QString name)
    {
        if (const auto gate = m_holds.value(name)) {
            QFuture<void> released = gate->future();
            co_await released;
        }
    }

private:
    QHash<QString, std::shared_ptr<QPromise<void>>> m_holds;
};

} // namespace tavolen::testing
