#pragma once

#include <QColor>
#include <QFont>
#include <QPalette>
#include <QString>

// The window's dark appearance with its green theme.
namespace theme {

// The theme's green, and a red that reads well on the dark background.
inline const QColor GREEN(0x2f, 0xa5, 0x72);
inline const QColor RED(0xff, 0x6b, 0x6b);

// "Roboto" at the given size.
QFont font(int point_size, bool bold);

// A dark palette with green accents, for every widget of the application.
QPalette dark_green_palette();

// Applies the palette and style to the application, and the green outlines
// of the boxes the operator reads to `window`.
void apply(QWidget* window);

} // namespace theme
