/*
 * Helpers that work on single characters of a QString: trimming, lower-casing and making text
 * visible for people. Trimming applies one white-space test from both ends. Escaping walks the
 * string by code point and gives each one a named escape, a numeric escape or its own form. No
 * function keeps state; each returns a new string.
 */
#include "common/text.h"

namespace text {

namespace {

// A character a person would not see as itself: one that moves the cursor,
// starts a terminal sequence, changes the direction of what follows or takes
// no room at all.
bool is_hidden(char32_t u) {
    if (u < 0x20 || (u >= 0x7f && u < 0xa0))
        return true;
    // A valid surrogate pair arrives here already joined into a code point above 0xffff, so the
    // surrogate range matches unpaired halves only.
    if (u == 0x2028 || u == 0x2029 || (u >= 0xd800 && u < 0xe000))
        return true;
    return QChar::category(u) == QChar::Other_Format;
}

// Pads with zeros but never cuts: hex(7, 2) gives "07".
QString hex(char32_t u, int width) {
    return QString::number(uint(u), 16).rightJustified(width, u'0');
}

} // namespace

bool is_white_space(QChar c) {
    const char16_t u = c.unicode();
    return c.isSpace() || (u >= 0x1C && u <= 0x1F);
}

QString trim(const QString& s) {
    qsizetype begin = 0;
    qsizetype end = s.size();
    while (begin < end && is_white_space(s.at(begin)))
        ++begin;
    // A string of white space only has begin == end by now, so this loop is skipped and the result
    // is empty.
    while (end > begin && is_white_space(s.at(end - 1)))
        --end;
    return s.mid(begin, end - begin);
}

QString lower(const QString& s) {
    return s.toLower();
}

QString escaped(const QString& value) {
    QString out;
    out.reserve(value.size());
    for (qsizetype i = 0; i < value.size(); ++i) {
        char32_t u = value.at(i).unicode();
        const bool pair =
            QChar::isHighSurrogate(u) && i + 1 < value.size() && value.at(i + 1).isLowSurrogate();
        if (pair)
            u = QChar::surrogateToUcs4(value.at(i), value.at(i + 1));
        switch (u) {
        // Doubled, so a backslash and an n in the value stay distinct from an escaped line feed.
        case u'\\':
            out += QStringLiteral("\\\\");
            break;
        case u'\t':
            out += QStringLiteral("\\t");
            break;
        case u'\n':
            out += QStringLiteral("\\n");
            break;
        case u'\r':
            out += QStringLiteral("\\r");
            break;
        case 0x1b:
            out += QStringLiteral("\\e");
            break;
        case 0:
            out += QStringLiteral("\\0");
            break;
        default:
            if (u < 0xa0 && is_hidden(u))
                out += QStringLiteral("\\x") + hex(u, 2);
            else if (is_hidden(u))
                out += u > 0xffff ? QStringLiteral("\\U") + hex(u, 8)
                                  : QStringLiteral("\\u") + hex(u, 4);
            else
                out += pair ? value.mid(i, 2) : QString(value.at(i));
        }
        // The low half was consumed together with the high one.
        if (pair)
            ++i;
    }
    return out;
}

} // namespace text
