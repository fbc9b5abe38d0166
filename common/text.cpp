#include "common/text.h"

namespace text {

bool is_white_space(QChar c) {
    const char16_t u = c.unicode();
    return c.isSpace() || (u >= 0x1C && u <= 0x1F);
}

QString trim(const QString& s) {
    qsizetype begin = 0;
    qsizetype end = s.size();
    while (begin < end && is_white_space(s.at(begin)))
        ++begin;
    while (end > begin && is_white_space(s.at(end - 1)))
        --end;
    return s.mid(begin, end - begin);
}

QString lower(const QString& s) {
    return s.toLower();
}

} // namespace text
