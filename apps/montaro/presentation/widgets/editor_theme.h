#pragma once
// The two colour schemes of the app (light and dark, from the brand's teal seed #008779) and
// the Fusion palettes and style built from them.

#include <QColor>
#include <QPalette>
#include <QString>
#include <optional>

class QApplication;
class QWidget;

namespace montaro {

enum class ThemeMode { system, light, dark };

// "system", "light", "dark"; none for any other name.
std::optional<ThemeMode> themeModeFromName(const QString& name);
QString themeModeName(ThemeMode mode);

// The colour roles the screens use beside the palette's own.
struct ColorScheme {
    bool dark = false;
    QColor primary, onPrimary, primaryContainer, onPrimaryContainer;
    QColor secondary, secondaryContainer;
    QColor tertiary, tertiaryContainer;
    QColor error, onError, errorContainer, onErrorContainer;
    QColor surface, onSurface, onSurfaceVariant;
    QColor surfaceContainerLowest, surfaceContainerLow, surfaceContainer, surfaceContainerHigh,
        surfaceContainerHighest;
    QColor outline, outlineVariant;
    QColor scaffold;
};

const ColorScheme& lightScheme();
const ColorScheme& darkScheme();
// The scheme in force for `widget`, told by its palette's window colour.
const ColorScheme& colorScheme(const QWidget* widget);

QPalette editorPalette(const ColorScheme& scheme);

// Whether the desktop prefers a dark appearance, as far as this Qt can tell (the palette the
// platform gave the application before ours replaced it).
bool systemPrefersDark();

// Whether `mode` looks dark. "system" takes the desktop's preference when the host knows one
// (`desktopDark`), else the platform's palette (systemPrefersDark).
bool themeIsDark(ThemeMode mode, std::optional<bool> desktopDark = std::nullopt);

// Installs the Fusion style with the app's tweaks and the palette for `mode` (see themeIsDark).
// The first call remembers the platform's own palette for "system".
void applyTheme(QApplication& application, ThemeMode mode,
                std::optional<bool> desktopDark = std::nullopt);

}  // namespace montaro
