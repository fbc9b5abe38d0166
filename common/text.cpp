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

QString escaped(const QString& value) {
    QString out;
    out.reserve(value.size());
    for (const QChar c : value) {
        const char16_t u = c.unicode();
        switch (u) {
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
            if (u < 0x20 || (u >= 0x7f && u < 0xa0))
                out += QStringLiteral("\\x%1").arg(uint(u), 2, 16, QLatin1Char('0'));
            else
                out += c;
        }
    }
    return out;
}

} // namespace text
