/*
 * Defines a light and a dark set of colours, maps one of them onto a Qt palette and installs it
 * with a Fusion-based style for the whole application. The chosen mode is not stored:
 * colorScheme() later tells the scheme from how light a widget's window colour is. The platform's
 * own appearance is read from the application palette once and cached, which has to happen before
 * applyTheme replaces that palette.
 */
#include "presentation/widgets/editor_theme.h"

#include <QApplication>
#include <QProxyStyle>
#include <QStyleFactory>
#include <QWidget>

namespace montaro {

namespace {

ColorScheme makeLight() {
    ColorScheme s;
    s.dark = false;
    s.primary = QColor(0x00, 0x6A, 0x60);
    s.onPrimary = Qt::white;
    s.primaryContainer = QColor(0x9E, 0xF2, 0xE4);
    s.onPrimaryContainer = QColor(0x00, 0x20, 0x1C);
    s.secondary = QColor(0x4A, 0x63, 0x5F);
    s.secondaryContainer = QColor(0xCC, 0xE8, 0xE2);
    s.tertiary = QColor(0x45, 0x61, 0x79);
    s.tertiaryContainer = QColor(0xCC, 0xE5, 0xFF);
    s.error = QColor(0xA3, 0x48, 0x0A);
    s.onError = Qt::white;
    s.errorContainer = QColor(0xFF, 0xE2, 0xCD);
    s.onErrorContainer = QColor(0x39, 0x19, 0x00);
    s.surface = QColor(0xF7, 0xFA, 0xF9);
    s.onSurface = QColor(0x17, 0x1D, 0x1B);
    s.onSurfaceVariant = QColor(0x3F, 0x49, 0x46);
    s.surfaceContainerLowest = Qt::white;
    s.surfaceContainerLow = QColor(0xEF, 0xF5, 0xF2);
    s.surfaceContainer = QColor(0xE9, 0xEF, 0xEC);
    s.surfaceContainerHigh = QColor(0xE3, 0xEA, 0xE7);
    s.surfaceContainerHighest = QColor(0xDD, 0xE4, 0xE1);
    s.outline = QColor(0x6F, 0x79, 0x76);
    s.outlineVariant = QColor(0xBE, 0xC9, 0xC5);
    // Becomes the palette's window colour, from which colorScheme() recognises the scheme. Its
    // lightness, about 240, has to stay at 128 or above.
    s.scaffold = QColor(0xED, 0xF3, 0xF1);
    return s;
}

ColorScheme makeDark() {
    ColorScheme s;
    s.dark = true;
    s.primary = QColor(0x78, 0xE6, 0xD4);
    s.onPrimary = QColor(0x08, 0x2B, 0x28);
    s.primaryContainer = QColor(0x00, 0x50, 0x48);
    s.onPrimaryContainer = QColor(0x9E, 0xF2, 0xE4);
    s.secondary = QColor(0xFF, 0xB4, 0x7B);
    s.secondaryContainer = QColor(0x33, 0x4B, 0x47);
    s.tertiary = QColor(0xAD, 0xCA, 0xE6);
    s.tertiaryContainer = QColor(0x24, 0x39, 0x48);
    // EditorText::_render holds a copy of this colour and of the light one, so a change here has
    // to be made there too.
    s.error = QColor(0xFF, 0xAE, 0x6F);
    s.onError = QColor(0x39, 0x19, 0x00);
    s.errorContainer = QColor(0x59, 0x27, 0x00);
    s.onErrorContainer = QColor(0xFF, 0xE2, 0xCD);
    s.surface = QColor(0x17, 0x1C, 0x21);
    s.onSurface = QColor(0xDE, 0xE4, 0xE1);
    s.onSurfaceVariant = QColor(0xBE, 0xC9, 0xC5);
    s.surfaceContainerLowest = QColor(0x0B, 0x0F, 0x12);
    s.surfaceContainerLow = QColor(0x1D, 0x24, 0x2A);
    s.surfaceContainer = QColor(0x22, 0x2A, 0x30);
    s.surfaceContainerHigh = QColor(0x27, 0x32, 0x3A);
    s.surfaceContainerHighest = QColor(0x32, 0x3D, 0x45);
    s.outline = QColor(0x89, 0x93, 0x90);
    s.outlineVariant = QColor(0x39, 0x46, 0x50);
    // As the window colour of the dark palette this has to stay below a lightness of 128; it is
    // about 20. A lighter value would make colorScheme() return the light scheme for dark windows.
    s.scaffold = QColor(0x10, 0x14, 0x18);
    return s;
}

// Fusion with the few settings a palette cannot carry.
class EditorStyle : public QProxyStyle {
  public:
    // The proxy takes ownership of the Fusion style it is given.
    EditorStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {}

    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* returnData) const override {
        // Milliseconds the pointer rests before a tooltip appears. Other hints fall through to
        // Fusion.
        if (hint == SH_ToolTip_WakeUpDelay) return 450;
        return QProxyStyle::styleHint(hint, option, widget, returnData);
    }

    int pixelMetric(PixelMetric metric, const QStyleOption* option,
                    const QWidget* widget) const override {
        // A thin slider track, as the design draws it.
        if (metric == PM_SliderThickness) return 16;
        return QProxyStyle::pixelMetric(metric, option, widget);
    }
};

// Empty until the first question, then fixed for the rest of the run. A later change of the
// desktop's preference has to come in through `desktopDark`.
std::optional<bool> platformDark;

}  // namespace

// The match is exact and case-sensitive, so "Dark" gives none and the caller picks the fallback.
std::optional<ThemeMode> themeModeFromName(const QString& name) {
    if (name == QLatin1String("system")) return ThemeMode::system;
    if (name == QLatin1String("light")) return ThemeMode::light;
    if (name == QLatin1String("dark")) return ThemeMode::dark;
    return std::nullopt;
}

QString themeModeName(ThemeMode mode) {
    switch (mode) {
        case ThemeMode::light: return QStringLiteral("light");
        case ThemeMode::dark: return QStringLiteral("dark");
        // Leaves the switch for the shared return below, which also answers for a value outside
        // the enum. The three names read back through themeModeFromName.
        case ThemeMode::system: break;
    }
    return QStringLiteral("system");
}

// Built on first use and kept until the program ends, so the reference can be held. The dark
// scheme works the same way.
const ColorScheme& lightScheme() {
    static const ColorScheme scheme = makeLight();
    return scheme;
}

const ColorScheme& darkScheme() {
    static const ColorScheme scheme = makeDark();
    return scheme;
}

const ColorScheme& colorScheme(const QWidget* widget) {
    // Without a widget the application's palette decides. With one, its own palette does, so a
    // widget given a dark window colour gets the dark scheme inside a light app.
    const QPalette palette = widget != nullptr ? widget->palette() : QApplication::palette();
    return palette.color(QPalette::Window).lightness() < 128 ? darkScheme() : lightScheme();
}

QPalette editorPalette(const ColorScheme& s) {
    QPalette p;
    // These greys for disabled text are not roles of ColorScheme; they are chosen here by its
    // `dark` flag.
    const QColor disabledText = s.dark ? QColor(0x7A, 0x84, 0x81) : QColor(0x90, 0x99, 0x96);
    p.setColor(QPalette::Window, s.scaffold);
    p.setColor(QPalette::WindowText, s.onSurface);
    p.setColor(QPalette::Base, s.surface);
    p.setColor(QPalette::AlternateBase, s.surfaceContainerLow);
    p.setColor(QPalette::Text, s.onSurface);
    p.setColor(QPalette::Button, s.surfaceContainerHigh);
    p.setColor(QPalette::ButtonText, s.onSurface);
    p.setColor(QPalette::BrightText, s.error);
    p.setColor(QPalette::Highlight, s.primary);
    p.setColor(QPalette::HighlightedText, s.onPrimary);
    p.setColor(QPalette::Link, s.primary);
    p.setColor(QPalette::LinkVisited, s.primary);
    p.setColor(QPalette::ToolTipBase, s.surfaceContainerHighest);
    p.setColor(QPalette::ToolTipText, s.onSurface);
    p.setColor(QPalette::PlaceholderText, s.onSurfaceVariant);
    p.setColor(QPalette::Light, s.surfaceContainerLowest);
    p.setColor(QPalette::Midlight, s.surfaceContainerHighest);
    p.setColor(QPalette::Mid, s.outlineVariant);
    p.setColor(QPalette::Dark, s.outline);
    p.setColor(QPalette::Shadow, Qt::black);
    // setColor without a group writes the active, inactive and disabled colours alike. The
    // disabled ones therefore have to be set after the general ones, or they would be overwritten.
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
        p.setColor(QPalette::Disabled, role, disabledText);
    }
    p.setColor(QPalette::Disabled, QPalette::Button, s.surfaceContainerLow);
    p.setColor(QPalette::Disabled, QPalette::Highlight, s.outlineVariant);
    return p;
}

// Needs a QApplication. The first call settles the answer, so it has to come while the application
// still has the platform's palette; after applyTheme it would see the app's own colours.
bool systemPrefersDark() {
    if (!platformDark) {
        platformDark = QApplication::palette().color(QPalette::Window).lightness() < 128;
    }
    return *platformDark;
}

// An explicit light or dark ignores the desktop. For "system", a `desktopDark` of false means
// light even when the platform's palette was dark; the palette counts only when no value is given.
bool themeIsDark(ThemeMode mode, std::optional<bool> desktopDark) {
    if (mode != ThemeMode::system) return mode == ThemeMode::dark;
    return desktopDark ? *desktopDark : systemPrefersDark();
}

void applyTheme(QApplication& application, ThemeMode mode, std::optional<bool> desktopDark) {
    systemPrefersDark();  // remember the platform's palette before replacing it
    // Switching themes calls this again, so the style is created only if it is not already
    // installed. QApplication takes ownership of it.
    if (dynamic_cast<EditorStyle*>(QApplication::style()) == nullptr) {
        QApplication::setStyle(new EditorStyle);
    }
    const bool dark = themeIsDark(mode, desktopDark);
    // Comes after the style, because setting a style can reset the application's palette. Widgets
    // hear of the new palette through PaletteChange, on which EditorText picks its error colour
    // again.
    application.setPalette(editorPalette(dark ? darkScheme() : lightScheme()));
}

}  // namespace montaro
