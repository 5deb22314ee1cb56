/*
 * Returns, as a list of strings, every text key that the program uses only as data. Each key sits
 * in a static table wrapped in QT_TRID_NOOP, so lupdate finds it. The function copies the table
 * into a fresh QStringList on each call, in table order.
 */
#include "ui/TextKeys.h"

#include <QtGlobal>

namespace tavolen::ui {

QStringList textKeysUsedAsData()
{
    // QT_TRID_NOOP only marks a key for lupdate and leaves the literal unchanged, so the table
    // holds the keys themselves and not their translations.
    static const char *const keys[] = {
        QT_TRID_NOOP("sidebar.projects"),
        QT_TRID_NOOP("sidebar.environments"),
        QT_TRID_NOOP("sidebar.settings"),
        QT_TRID_NOOP("settings.language.system"),
        QT_TRID_NOOP("settings.language.english"),
        QT_TRID_NOOP("settings.language.ukrainian"),
        QT_TRID_NOOP("service.apache.name"),
        QT_TRID_NOOP("service.nginx.name"),
        QT_TRID_NOOP("service.openLiteSpeed.name"),
        QT_TRID_NOOP("service.php.name"),
        QT_TRID_NOOP("service.mysql.name"),
        QT_TRID_NOOP("service.mariadb.name"),
        QT_TRID_NOOP("service.postgresql.name"),
        QT_TRID_NOOP("service.node.name"),
        QT_TRID_NOOP("environment.custom.name"),
        QT_TRID_NOOP("environment.apachePHP.8.4.name"),
        QT_TRID_NOOP("environment.apachePHP.8.3.name"),
        QT_TRID_NOOP("environment.apachePHPMySQL.8.4.name"),
        QT_TRID_NOOP("environment.apachePHPMySQL.8.3.name"),
        QT_TRID_NOOP("environment.apachePHPMySQLNode.8.4.name"),
        QT_TRID_NOOP("environment.apachePHPMySQLNode.8.3.name"),
        QT_TRID_NOOP("environment.nginxPHP.8.4.name"),
        QT_TRID_NOOP("environment.nginxPHP.8.3.name"),
        QT_TRID_NOOP("environment.openLiteSpeedPHP.8.4.name"),
        QT_TRID_NOOP("environment.openLiteSpeedPHP.8.3.name"),
    };
    QStringList list;
    // The keys are ASCII literals, so fromLatin1 gives the same text. The result is rebuilt on
    // every call and keeps the table's order.
    for (const char *key : keys) {
        list.append(QString::fromLatin1(key));
    }
    return list;
}

} // namespace tavolen::ui
