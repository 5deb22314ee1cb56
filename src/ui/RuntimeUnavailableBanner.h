#pragma once

#include "core/Project.h"
#include "ui/CardFrame.h"

#include <optional>

class QLabel;
class QPushButton;

namespace tavolen::ui {

// The projects page's word that the runtime cannot be used: a card above the projects with the
// reason and a "Try Again" button, hidden while the runtime is ready or its status is unknown.
class RuntimeUnavailableBanner : public CardFrame
{
    Q_OBJECT

public:
    explicit RuntimeUnavailableBanner(QWidget *parent = nullptr);

    void setStatus(const std::optional<core::DevelopmentRuntimeStatus> &status);
    // While a status query runs, "Try Again" waits for it.
    void setChecking(bool checking);

signals:
    void retryRequested();

private:
    QLabel *m_reason;
    QPushButton *m_retry;
};

} // namespace tavolen::ui
