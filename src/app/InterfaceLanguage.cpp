/*
 * Resolves a stored setting: text that names no language falls back to System, and both the locale
 * and the key derive from the chosen language.
 */
#include "app/InterfaceLanguage.h"

namespace tavolen::app {

InterfaceLanguage InterfaceLanguage::resolve(QStringView storedValue)
{
    const core::ApplicationLanguage language = core::applicationLanguageFromText(storedValue)
                                                   .value_or(core::ApplicationLanguage::System);
    return InterfaceLanguage{language, core::interfaceLocale(language), core::toText(language)};
}

} // namespace tavolen::app
