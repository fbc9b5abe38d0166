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

// Whatever is printed for people, made visible: a value cannot add a column
// or a line, drive a terminal or reorder or hide what follows it. Shown as
// escapes: the backslash (\\), tab, line feed, carriage return, ESC and NUL
// (\t \n \r \e \0), the other C0 controls, DEL and the C1 controls (\xHH),
// and as \uHHHH (\UHHHHHHHH beyond the first plane) every format character
// (Unicode category Cf: the direction marks, embeddings, overrides and
// isolates, the zero-width characters, the byte order mark, the soft hyphen
// and the tags), the line and paragraph separators and an unpaired
// surrogate. Everything else passes as it is.
QString escaped(const QString& value);

} // namespace text
