#pragma once

#include <QByteArray>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <chrono>

namespace tavolen::testing {

// What a headless browser printed of a page, and what it said when it printed nothing.
struct PrintedPage
{
    QByteArray page; // as printed; empty when no run printed anything
    QString failure; // each fruitless run: how it ended and its error output
};

// Runs a headless browser whose `arguments` ask it to print a page (--dump-dom URL), and runs it
// again, up to `runs` times in all, while it ends without printing anything: now and then one
// does, although the page is served. A page that came back (the site, an error page, a
// certificate warning) is returned as it is and never asked for again; neither is a browser that
// does not start or does not end within `perRun`.
[[nodiscard]] PrintedPage printPage(const QString &program,
                                    const QStringList &arguments,
                                    const QProcessEnvironment &environment,
                                    std::chrono::milliseconds perRun,
                                    int runs = 3);

} // namespace tavolen::testing
