#include "ui/InterfaceTranslator.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QPointer>
#include <QTranslator>

namespace tavolen::ui {

namespace {

QString catalogue(QStringView code)
{
    return QStringLiteral(":/i18n/tavolen_%1.qm").arg(code);
}

} // namespace

QString InterfaceTranslator::catalogueFor(const app::InterfaceLanguage &language)
{
    switch (language.language) {
    case core::ApplicationLanguage::English:
        return catalogue(u"en");
    case core::ApplicationLanguage::Ukrainian:
        return catalogue(u"uk");
    case core::ApplicationLanguage::System:
        break;
    }
    for (const QString &name : language.locale.uiLanguages()) {
        const QString code = name.section(u'-', 0, 0).toLower();
        if (QFile::exists(catalogue(code))) {
            return catalogue(code);
        }
    }
    return catalogue(u"en");
}

void InterfaceTranslator::apply(const app::InterfaceLanguage &language)
{
    static QPointer<QTranslator> installed;
    static QPointer<QTranslator> installedToolkit;
    QLocale::setDefault(language.locale);
    auto *translator = new QTranslator(QCoreApplication::instance());
    if (!translator->load(catalogueFor(language))) {
        qWarning("The interface catalogue %s could not be loaded",
                 qPrintable(catalogueFor(language)));
    }
    // The toolkit's own texts (a label's "Copy", a dialog's buttons), where the system has them.
    const QString catalogue = QFileInfo(catalogueFor(language)).completeBaseName();
    auto *toolkit = new QTranslator(QCoreApplication::instance());
    if (!toolkit->load(QStringLiteral("qtbase_") + catalogue.section(u'_', 1),
                       QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        delete toolkit;
        toolkit = nullptr;
    }
    for (QPointer<QTranslator> *old : {&installed, &installedToolkit}) {
        if (*old) {
            QCoreApplication::removeTranslator(*old);
            delete old->data();
        }
    }
    QCoreApplication::installTranslator(translator);
    installed = translator;
    if (toolkit) {
        QCoreApplication::installTranslator(toolkit);
    }
    installedToolkit = toolkit;
}

QString localizedText(const QString &key)
{
    const QByteArray id = key.toUtf8();
    return qtTrId(id.constData());
}

} // namespace tavolen::ui
