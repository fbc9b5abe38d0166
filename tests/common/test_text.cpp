// What is printed for people: every character that a terminal would act on,
// that would reorder or hide the text after it, or that takes no room, is
// shown as an escape; the rest passes as it is.
#include "common/text.h"

#include <QTest>

// Feeds strings to text::escaped and compares the result with the exact text expected. The data
// slot fills a table of value and shown pairs; Qt Test then runs the test slot of the same name
// once per row, so a failure names its row. The rows run from controls and invisible characters,
// through the backslash, to text that must come back unchanged.
class TestText : public QObject {
    Q_OBJECT

  private slots:
    void escaped_data();
    void escaped();
};

void TestText::escaped_data() {
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("shown");
    // The hostile ones.
    QTest::newRow("ESC starting a colour") << QString("a\x1b[31mb") << QString("a\\e[31mb");
    QTest::newRow("OSC setting the title ended by BEL")
        << QString("\x1b]0;owned\x07") << QString("\\e]0;owned\\x07");
    QTest::newRow("BEL") << QString("ring\x07") << QString("ring\\x07");
    // C1 controls are built from a QChar because a char literal is decoded as UTF-8, where a lone
    // 0x9b byte is invalid. They take two hex digits, while the soft hyphen below, also under
    // 0x100, takes four.
    QTest::newRow("C1 CSI clearing the screen")
        << QString(QChar(0x9b)) + "2J" << QString("\\x9b2J");
    QTest::newRow("C1 OSC and ST")
        << QString(QChar(0x9d)) + "0;x" + QChar(0x9c) << QString("\\x9d0;x\\x9c");
    QTest::newRow("DEL") << QString("x\x7f") << QString("x\\x7f");
    QTest::newRow("right-to-left override")
        << QString("match") + QChar(0x202e) + "hctamsim" << QString("match\\u202ehctamsim");
    QTest::newRow("left-to-right embedding and pop")
        << QString(QChar(0x202a)) + "x" + QChar(0x202c) << QString("\\u202ax\\u202c");
    QTest::newRow("isolates") << QString(QChar(0x2066)) + "a" + QChar(0x2069) + QChar(0x2067)
                              << QString("\\u2066a\\u2069\\u2067");
    QTest::newRow("zero width space")
        << QString("S1") + QChar(0x200b) + "23" << QString("S1\\u200b23");
    QTest::newRow("right-to-left mark") << QString(QChar(0x200f)) << QString("\\u200f");
    QTest::newRow("byte order mark") << QString(QChar(0xfeff)) + "OK" << QString("\\ufeffOK");
    QTest::newRow("soft hyphen") << QString("a") + QChar(0xad) + "b" << QString("a\\u00adb");
    QTest::newRow("word joiner") << QString(QChar(0x2060)) << QString("\\u2060");
    QTest::newRow("line separator") << QString("a") + QChar(0x2028) + "b" << QString("a\\u2028b");
    // In UTF-16 this is the pair DB40 DC41, yet one eight-digit escape is expected: pairs must be
    // joined before they are judged. Only a surrogate without its partner is escaped by itself, as
    // in the next row.
    QTest::newRow("a tag beyond the first plane (U+E0041)")
        << QString::fromUcs4(U"x\U000E0041") << QString("x\\U000e0041");
    QTest::newRow("an unpaired surrogate")
        << QString("a") + QChar(0xd800) + "b" << QString("a\\ud800b");
    // The ones a line would be cut or split by.
    QTest::newRow("tab, line feed, carriage return, NUL")
        << QString::fromLatin1("a\tb\nc\rd\0e", 9) << QString("a\\tb\\nc\\rd\\0e");
    QTest::newRow("another C0 control") << QString("\x01") << QString("\\x01");
    // The input is a typed backslash and "e", not ESC. Without the doubling it would print just
    // like a real ESC followed by "[2J".
    QTest::newRow("a backslash, so an escape cannot be forged")
        << QString("\\e[2J") << QString("\\\\e[2J");
    // What people read passes.
    QTest::newRow("Russian text") << QString("Модуль маркировки") << QString("Модуль маркировки");
    QTest::newRow("a character beyond the first plane (U+1F600)")
        << QString::fromUcs4(U"ok \U0001F600") << QString::fromUcs4(U"ok \U0001F600");
    QTest::newRow("no-break space and Latin-1 letters")
        << QString("a") + QChar(0xa0) + QChar(0xe9) << QString("a") + QChar(0xa0) + QChar(0xe9);
    QTest::newRow("empty") << QString() << QString();
}

void TestText::escaped() {
    QFETCH(QString, value);
    QFETCH(QString, shown);
    QCOMPARE(text::escaped(value), shown);
}

QTEST_APPLESS_MAIN(TestText)
#include "test_text.moc"
