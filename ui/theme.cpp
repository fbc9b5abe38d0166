/*
 * Defines the look of the window: font, palette and outlines, all built around the shared GREEN.
 * apply is the step that puts them into effect, the style and palette for the whole application
 * and the outlines for one window, so it needs an existing QApplication.
 */
#include "ui/theme.h"

#include <QApplication>
#include <QStyleFactory>
#include <QWidget>

namespace theme {

QFont font(int point_size, bool bold) {
    QFont f(QStringLiteral("Roboto"), point_size);
    f.setBold(bold);
    return f;
}

QPalette dark_green_palette() {
    const QColor window(0x24, 0x24, 0x24);
    const QColor base(0x1d, 0x1e, 0x1e);
    const QColor text(0xdc, 0xe4, 0xee);
    const QColor dark_green(0x10, 0x6a, 0x43);
    QPalette p;
    p.setColor(QPalette::Window, window);
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Base, base);
    p.setColor(QPalette::AlternateBase, window);
    p.setColor(QPalette::Text, text);
    // A factor of 150 divides the brightness by 1.5, so hints look dimmer than entered text.
    p.setColor(QPalette::PlaceholderText, text.darker(150));
    p.setColor(QPalette::Button, dark_green);
    p.setColor(QPalette::ButtonText, text);
    p.setColor(QPalette::Highlight, GREEN);
    p.setColor(QPalette::HighlightedText, Qt::white);
    p.setColor(QPalette::Link, GREEN);
    p.setColor(QPalette::ToolTipBase, base);
    p.setColor(QPalette::ToolTipText, text);
    p.setColor(QPalette::Light, GREEN.lighter(130));
    p.setColor(QPalette::Midlight, GREEN);
    p.setColor(QPalette::Mid, dark_green);
    p.setColor(QPalette::Dark, base.darker(120));
    p.setColor(QPalette::Shadow, Qt::black);
    // setColor without a group sets the colour for all groups, so these dimmer colours for
    // disabled widgets must come after the general ones above.
    p.setColor(QPalette::Disabled, QPalette::Text, text.darker(160));
    p.setColor(QPalette::Disabled, QPalette::WindowText, text.darker(160));
    p.setColor(QPalette::Disabled, QPalette::ButtonText, text.darker(160));
    return p;
}

void apply(QWidget* window) {
    // Fusion draws its controls from the palette, which native styles may partly ignore.
    // QApplication takes ownership of the style.
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    QApplication::setPalette(dark_green_palette());
    // A style sheet also reaches the children of the widget it is set on, so panes created later
    // get the outline too. GREEN.name() gives "#2fa572".
    window->setStyleSheet(QStringLiteral("QPlainTextEdit, QLineEdit { border: 1px solid %1; "
                                         "border-radius: 6px; }")
                              .arg(GREEN.name()));
}

} // namespace theme
