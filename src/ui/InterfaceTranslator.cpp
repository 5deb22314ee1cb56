/*
 * Chooses and installs the interface's translation catalogue: catalogueFor maps a language to a
 * resource path, apply sets the default locale and swaps the one installed translator, and
 * localizedText looks a key up by its id.
 */
#include "ui/InterfaceTranslator.h"

#include <QCoreApplication>
#include <QFile>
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
    // For System, the first preferred UI language whose bundled catalogue exists wins; "uk-UA" is
    // cut to "uk".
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
    QLocale::setDefault(language.locale);
    auto *translator = new QTranslator(QCoreApplication::instance());
    if (!translator->load(catalogueFor(language))) {
        qWarning("The interface catalogue %s could not be loaded",
                 qPrintable(catalogueFor(language)));
    }
    // The previous translator is removed and deleted only after the new one is built, so at most
    // one of ours stays installed.
    if (installed) {
        QCoreApplication::removeTranslator(installed);
        delete installed;
    }
    QCoreApplication::installTranslator(translator);
    installed = translator;
}

QString localizedText(const QString &key)
{
    const QByteArray id = key.toUtf8();
    return qtTrId(id.constData());
}

} // namespace tavolen::ui
