#pragma once

#include "app/InterfaceLanguage.h"

#include <QString>

namespace tavolen::ui {

// Puts an interface language into effect for the whole application: the default locale and the
// catalogue of translated texts. English stands in for a system language without a catalogue.
struct InterfaceTranslator
{
    InterfaceTranslator() = delete;

    static void apply(const app::InterfaceLanguage &language);
    // The catalogue file the language uses (":/i18n/tavolen_uk.qm").
    [[nodiscard]] static QString catalogueFor(const app::InterfaceLanguage &language);
};

// The localized text of a key that the code holds as data (catalog name keys, "sidebar." +
// destination); the key itself when there is no translation.
[[nodiscard]] QString localizedText(const QString &key);

} // namespace tavolen::ui
