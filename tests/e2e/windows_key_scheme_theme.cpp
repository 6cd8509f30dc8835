// A platform theme whose key scheme is Windows', as qt6ct's default scheme is: Qt's
// table then has no Quit key (Ctrl+Q is the X11 desktops'), while F1 stays Help.
// Loaded as QT_QPA_PLATFORMTHEME=windows-key-scheme from this plugin's folder; it
// says so by making the file THEME_LOADED_MARK names, for the row to know it was used.
#include <QtCore/QFile>
#include <QtGui/qpa/qplatformtheme.h>
#include <QtGui/qpa/qplatformthemeplugin.h>

class WindowsKeySchemeTheme : public QPlatformTheme {
 public:
  QVariant themeHint(ThemeHint hint) const override {
    if (hint == KeyboardScheme) return int(WindowsKeyboardScheme);
    return QPlatformTheme::themeHint(hint);
  }
};

class WindowsKeySchemeThemePlugin : public QPlatformThemePlugin {
  Q_OBJECT
  Q_PLUGIN_METADATA(IID QPlatformThemeFactoryInterface_iid FILE "windows_key_scheme_theme.json")

 public:
  QPlatformTheme* create(const QString& key, const QStringList&) override {
    if (key != "windows-key-scheme") return nullptr;
    if (QFile mark(qEnvironmentVariable("THEME_LOADED_MARK")); !mark.fileName().isEmpty()) mark.open(QIODevice::WriteOnly);
    return new WindowsKeySchemeTheme;
  }
};

#include "windows_key_scheme_theme.moc"
