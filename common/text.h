#pragma once

#include <QString>

namespace text {

// True for every character the Unicode database marks as white space, plus the
// ASCII separators 1C-1F that the tool's trimming also removes.
bool is_white_space(QChar c);

// Removes leading and trailing white space as defined by is_white_space.
QString trim(const QString& s);

// Unicode lower-case mapping.
QString lower(const QString& s);

// Control characters shown as escapes, so that a value cannot add a column
// or hide a verdict on a terminal: \t, \n, \r, \e, \0, \\, \xHH.
QString escaped(const QString& value);

} // namespace text
