#pragma once

#include "core/ApplicationLanguage.h"

#include <QLocale>
#include <QString>
#include <QStringView>

namespace tavolen::app {

// The interface language a stored setting stands for: the locale the screens are shown in and
// the identity key of the content built for it (a new key means new window content).
struct InterfaceLanguage
{
    core::ApplicationLanguage language = core::ApplicationLanguage::System;
    QLocale locale;
    QString identityKey;

    // "english" gives "en", "ukrainian" gives "uk"; "system" and every text that names no
    // language give this computer's locale, with the key "system".
    [[nodiscard]] static InterfaceLanguage resolve(QStringView storedValue);
};

} // namespace tavolen::app
