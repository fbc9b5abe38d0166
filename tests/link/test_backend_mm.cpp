/*
 * Runs the serial link against emulated modules and compares both what the link returns and the
 * exact pieces the module received. The usual path is to start an Emulator, point the shared
 * mm_path at its terminal, call the link and look at the result; reset() runs before every test
 * row because that state outlives a call. Discovery is given a temporary folder of links to
 * emulators in place of real ports. Offset and chunk arithmetic is tested directly, without a
 * terminal.
 */
#include "link/backend_mm.h"

#include "support/emulator.h"
#include "support/error_of.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <QDir>

#include <fcntl.h>
#include <functional>
#include <map>
#include <memory>
#include <termios.h>
#include <unistd.h>

using namespace backend_mm;

namespace {

// O_NOCTTY keeps the port from becoming the test's controlling terminal. The line is read through
// a descriptor of its own, apart from the one the link opens.
termios settings_of(const QString& path) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_NOCTTY);
    termios t{};
    tcgetattr(fd, &t);
    ::close(fd);
    return t;
}

// tcsetattr reports success when any of the requested changes took effect, so a caller that needs
// the real state has to read it back with settings_of.
void apply(const QString& path, const termios& t) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_NOCTTY);
    QCOMPARE(tcsetattr(fd, TCSANOW, &t), 0);
    ::close(fd);
}

// A pseudo-terminal never reports parity, so it is not compared.
void compare_line(const termios& a, const termios& b) {
    // Only these three bits are masked out, and only in c_cflag. Stop bits, character size and
    // flow control still have to match.
    constexpr tcflag_t parity = PARENB | PARODD | CMSPAR;
    QCOMPARE(a.c_iflag, b.c_iflag);
    QCOMPARE(a.c_oflag, b.c_oflag);
    QCOMPARE(a.c_lflag, b.c_lflag);
    QCOMPARE(a.c_cflag & ~parity, b.c_cflag & ~parity);
    QCOMPARE(cfgetispeed(&a), cfgetispeed(&b));
    QCOMPARE(cfgetospeed(&a), cfgetospeed(&b));
    // The control characters are an array, which is wrapped as bytes to be compared whole; VMIN
    // and VTIME are among them.
    QCOMPARE(QByteArray(reinterpret_cast<const char*>(a.c_cc), NCCS),
             QByteArray(reinterpret_cast<const char*>(b.c_cc), NCCS));
}

// Includes the bytes a cooked line would change or swallow, such as 03, 0a, 0d, 11 and 13, and the
// upper half that ISTRIP would cut to seven bits.
QByteArray every_byte() {
    QByteArray all;
    for (int b = 0; b < 256; ++b)
        all.append(char(b));
    return all;
}

// What discovery writes to a port, in the hexadecimal form in which the emulator lists received
// pieces.
const QString PROBE_PIECE = "002c030700";

} // namespace

class TestBackendMm : public QObject {
    Q_OBJECT

  private slots:
    void init() { reset(); }

    void exchange_data() {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QByteArray>("sent");
        QTest::addColumn<QString>("reply");
        // The reply starts with the sent bytes themselves: 002c030700 is the echo and 6d00 the
        // module's answer.
        QTest::newRow("echo and the module's answer")
            << "normal" << QByteArray::fromHex("002c030700") << "002c0307006d00";
        QTest::newRow("nothing to send") << "echo" << QByteArray() << "";
        // Silence is an empty reply at this level, not an error. Reading a file is what turns it
        // into one.
        QTest::newRow("silent port") << "silent" << QByteArray::fromHex("002c030700") << "";
        // The one echoed byte counts towards the limit: 01 and 499 times 55 make 500 bytes, or
        // 1000 hexadecimal digits.
        QTest::newRow("reply cut at 500 bytes")
            << "flood" << QByteArray(1, '\x01') << "01" + QString("55").repeated(499);
    }
    void exchange() {
        QFETCH(QString, mode);
        QFETCH(QByteArray, sent);
        QFETCH(QString, reply);
        QTemporaryDir dir;
        const Emulator module(dir.filePath("log"), {"--mode", mode});
        mm_path = module.path();
        QCOMPARE(send_get_response(sent), reply);
    }

    // Three different failures: no such name, a file that opens but has no terminal settings, and
    // a folder that cannot be opened for writing. Only the presence of an error is checked, not
    // its words.
    void exchange_fails_data() {
        QTest::addColumn<QString>("name");
        QTest::newRow("nothing there") << "ttyNone";
        QTest::newRow("not a terminal") << "file";
        QTest::newRow("a folder") << "folder";
    }
    void exchange_fails() {
        QFETCH(QString, name);
        QTemporaryDir dir;
        QFile file(dir.filePath("file"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        QVERIFY(QDir(dir.path()).mkdir("folder"));
        mm_path = dir.filePath(name);
        QVERIFY(!error_of([] { send_get_response(QByteArray::fromHex("00")); }).isEmpty());
    }

    // Every byte passes a line found cooked, and the line is left as found.
    void every_byte_on_a_cooked_line() {
        QTemporaryDir dir;
        const Emulator module(dir.filePath("log"), {"--mode", "echo"});
        termios before = settings_of(module.path());
        // Each group would damage the data if left on. ICRNL turns 0d into 0a, ISTRIP clears the
        // top bit, IXON swallows 11 and 13, ONLCR sends 0a as 0d0a, ICANON holds input back until
        // a line ends, and ISIG turns 03 into a signal.
        before.c_iflag |= ICRNL | INLCR | IGNCR | ISTRIP | IXON | IXOFF | INPCK | PARMRK | BRKINT;
        before.c_oflag |= OPOST | ONLCR;
        before.c_lflag |= ICANON | ECHO | ECHONL | ISIG | IEXTEN;
        before.c_cflag |= CRTSCTS;
        // These two and the speed below differ from the exchange's settings, shown in the next
        // test as 0, 0 and 19200, so a line that was not put back would be noticed.
        before.c_cc[VMIN] = 1;
        before.c_cc[VTIME] = 5;
        cfsetspeed(&before, B4800);
        apply(module.path(), before);
        // Read back because the terminal need not keep every requested bit; the comparison must
        // start from what it really holds.
        before = settings_of(module.path());
        mm_path = module.path();
        // All 256 bytes fit in one exchange, below the 500-byte limit on a reply.
        QCOMPARE(send_get_response(every_byte()), QString::fromLatin1(every_byte().toHex()));
        compare_line(settings_of(module.path()), before);
    }

    // A program that left the line at the exchange's own settings: setting
    // them again changes nothing, which the terminal driver refuses.
    void line_already_at_exchange_settings() {
        QTemporaryDir dir;
        const Emulator module(dir.filePath("log"), {"--mode", "echo"});
        termios line = settings_of(module.path());
        cfmakeraw(&line);
        // Has to follow cfmakeraw, which clears PARENB. The line ends up with eight data bits,
        // even parity and two stop bits.
        line.c_cflag |= PARENB | CSTOPB | CLOCAL | CREAD;
        // With both at zero a read returns at once with whatever has arrived, even nothing.
        line.c_cc[VMIN] = 0;
        line.c_cc[VTIME] = 0;
        cfsetspeed(&line, B19200);
        apply(module.path(), line);
        mm_path = module.path();
        QCOMPARE(send_get_response(QByteArray::fromHex("00ff")), "00ff");
        compare_line(settings_of(module.path()), line);
    }

    // A kind of "module" answers the probe and "silent" never does; "dangling", "file" and
    // "folder" have no emulator behind them. When nothing is found, "last" is the last port that
    // was tried.
    void discovery_data() {
        QTest::addColumn<QStringList>("entries"); // name:kind
        QTest::addColumn<QString>("listing");
        QTest::addColumn<bool>("found");
        QTest::addColumn<QString>("last");       // the name mm_path ends at
        QTest::addColumn<QStringList>("probed"); // each probed exactly once
        QTest::addColumn<QStringList>("unprobed");
        QTest::addColumn<QString>("known"); // a name where the module was found before
        QTest::addColumn<bool>("others");   // other terminals than known and preferred

        // The silent ttyACM0 is passed over, ttyCH343USB0 answers and the search stops there.
        // ttyS0 would answer too, but must not be written to.
        QTest::newRow("preferred names first, in order")
            << QStringList{"ttyACM0:silent", "ttyCH343USB0:module", "ttyS0:module",
                           "ttyUSB0:module"}
            << "tty\nttyUSB0\n"
            << true << "ttyCH343USB0" << QStringList{"ttyACM0", "ttyCH343USB0"}
            << QStringList{"ttyS0", "ttyUSB0"} << QString() << true;
        // The listing opens with an empty line, yet ttyA is still the name left out: outer white
        // space goes before the first name is dropped. ttyA has a module, so probing it would
        // change the result.
        QTest::newRow("first listed name never probed")
            << QStringList{"ttyA:module", "ttyB:module"} << "\n ttyA\nttyB \n"
            << true << "ttyB" << QStringList{"ttyB"} << QStringList{"ttyA"} << QString() << true;
        QTest::newRow("missing preferred names skipped")
            << QStringList{"ttyACM0:silent"} << "" << false << "ttyACM0" << QStringList{"ttyACM0"}
            << QStringList{} << QString() << true;
        // mm_path stays at ttyACM0, so a skipped name does not move it.
        QTest::newRow("links that lead nowhere skipped")
            << QStringList{"ttyACM0:silent", "ttyCH343USB0:dangling", "ttyS0:dangling"} << "tty"
            << false << "ttyACM0" << QStringList{"ttyACM0"} << QStringList{} << QString() << true;
        // ttyS0 is listed last but is also a preferred name, so it is probed before ttyX and not
        // again afterwards.
        QTest::newRow("preferred name also listed probed once, in its place")
            << QStringList{"ttyS0:silent", "ttyX:silent"} << "tty\nttyX\nttyS0" << false << "ttyX"
            << QStringList{"ttyS0", "ttyX"} << QStringList{} << QString() << true;
        QTest::newRow("module on a listed name")
            << QStringList{"ttyS0:silent", "ttyUSB3:module"} << "tty\nttyS0\nttyUSB3" << true
            << "ttyUSB3" << QStringList{"ttyS0", "ttyUSB3"} << QStringList{} << QString() << true;
        // The reply 1002c030700f contains the probe 002c030700 from its second digit on, that is,
        // across byte borders. The echo is therefore looked for in the digits, not at whole bytes
        // only.
        QTest::newRow("echo found from the middle of a byte")
            << QStringList{"ttyACM0:mid-byte", "ttyS0:module"} << "" << true << "ttyACM0"
            << QStringList{"ttyACM0"} << QStringList{"ttyS0"} << QString() << true;
        QTest::newRow("ports that cannot be opened passed over")
            << QStringList{"ttyACM0:file", "ttyCH343USB0:folder", "ttyS0:module"} << "" << true
            << "ttyS0" << QStringList{"ttyS0"} << QStringList{} << QString() << true;
        QTest::newRow("known port probed first")
            << QStringList{"ttyACM0:module", "ttyUSB0:module"} << "tty\nttyUSB0" << true
            << "ttyUSB0" << QStringList{"ttyUSB0"} << QStringList{"ttyACM0"} << "ttyUSB0" << true;
        // ttyUSB1 is in the listing but is neither known nor preferred, so with "others" off
        // nothing may be sent to it.
        QTest::newRow("only known ports: no other terminal written to")
            << QStringList{"ttyUSB1:silent", "ttyUSB0:module"} << "tty\nttyUSB1\nttyUSB0" << true
            << "ttyUSB0" << QStringList{"ttyUSB0"} << QStringList{"ttyUSB1"} << "ttyUSB0" << false;
        // The known ttyUSB1 is silent, then the preferred ttyS0 is silent, and the search ends.
        // The module on ttyUSB0 is only listed, so it is neither found nor written to.
        QTest::newRow("only known ports: a module moved elsewhere is not looked for")
            << QStringList{"ttyUSB1:silent", "ttyUSB0:module", "ttyS0:silent"}
            << "tty\nttyUSB0\nttyUSB1" << false << "ttyS0" << QStringList{"ttyUSB1", "ttyS0"}
            << QStringList{"ttyUSB0"} << "ttyUSB1" << false;
    }
    void discovery() {
        QFETCH(QStringList, entries);
        QFETCH(QString, listing);
        QFETCH(bool, found);
        QFETCH(QString, last);
        QFETCH(QStringList, probed);
        QFETCH(QStringList, unprobed);
        QFETCH(QString, known);
        QFETCH(bool, others);

        QTemporaryDir logs;
        QTemporaryDir dev;
        // Keeps every emulator alive until its received pieces are compared. It is declared after
        // the folders, so the emulators are destroyed before the folders are removed.
        std::map<QString, std::unique_ptr<Emulator>> modules;
        for (const QString& entry : entries) {
            const QString name = entry.section(':', 0, 0);
            const QString kind = entry.section(':', 1);
            const QString path = dev.filePath(name);
            if (kind == "dangling") {
                QVERIFY(QFile::link(dev.filePath("nowhere"), path));
            } else if (kind == "file") {
                QFile file(path);
                QVERIFY(file.open(QIODevice::WriteOnly));
            } else if (kind == "folder") {
                QVERIFY(QDir(dev.path()).mkdir(name));
            } else {
                const QStringList mode = kind == "silent" ? QStringList{"--mode", "silent"}
                                         : kind == "mid-byte"
                                             ? QStringList{"--mode", "reply-hex=1002c030700f"}
                                             : QStringList{};
                auto& module = modules[name];
                module = std::make_unique<Emulator>(logs.filePath(name), mode);
                // The link plays the part of the device name, while the terminal behind it has a
                // name of its own.
                QVERIFY(QFile::link(module->path(), path));
            }
        }

        // Cleared so that the path compared below can only come from this search.
        mm_path.clear();
        const Search search{known.isEmpty() ? QString() : dev.filePath(known), others};
        QCOMPARE(detail::define_mm_path_in(dev.path() + "/", listing, search), found);
        QCOMPARE(mm_path, dev.filePath(last));
        // Comparing the whole list shows that the port got the probe once and nothing else.
        for (const QString& name : probed)
            QCOMPARE(modules.at(name)->pieces(), QStringList{PROBE_PIECE});
        for (const QString& name : unprobed)
            QCOMPARE(modules.at(name)->pieces(), QStringList{});
    }

    // A default QVariant means that the pieces are not compared. An empty QStringList is a real
    // expectation: nothing may have been sent.
    void read_file_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QByteArray>("content"); // of file BF01
        QTest::addColumn<QString>("filename");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QVariant>("pieces"); // compared when given

        const QStringList plain;
        // SELECT's header, the file identifier and GET RESPONSE's header. The piece after these is
        // the last byte of the reply to the identifier, sent on as the length to fetch.
        const QStringList select{"00a4000002", "bf01", "00c00000"};
        // After the select pieces come 06, the length of the file information, then 00b0, offset
        // 0000 and length 05 for the five bytes of "hello".
        QTest::newRow("identifier trimmed and upper-cased")
            << plain << QByteArray("hello") << " bf01 "
            << "hello"
            << "" << QVariant(select + QStringList{"06", "00b0", "0000", "05"});
        QTest::newRow("three characters") << plain << QByteArray("hello") << "ABC"
                                          << ""
                                          << "Incorrect file name given" << QVariant(QStringList{});
        QTest::newRow("not hexadecimal")
            << plain << QByteArray("hello") << "BFXY"
            << ""
            << "File name is not hexadecimal: BFXY" << QVariant(QStringList{});
        // A size of zero ends the read after the file information; no chunk is asked for.
        QTest::newRow("empty file") << plain << QByteArray() << "BF01"
                                    << ""
                                    << "" << QVariant(select + QStringList{"06"});
        QTest::newRow("one byte") << plain << QByteArray("x") << "BF01"
                                  << "x"
                                  << "" << QVariant();
        QTest::newRow("one whole chunk")
            << plain << QByteArray(64, 'a') << "BF01" << QString(64, 'a') << ""
            << QVariant(select + QStringList{"06", "00b0", "0000", "40"});
        // 65 bytes are 64 and 1: the second chunk starts at 0040, which is 64, and has length 01.
        QTest::newRow("one byte past a chunk")
            << plain << QByteArray(64, 'a') + "b"
            << "BF01" << QString(64, 'a') + "b"
            << ""
            << QVariant(select + QStringList{"06", "00b0", "0000", "40", "00b0", "0040", "01"});
        // 300 bytes are four chunks of 64 and one of 44. The last starts at 0100, so the offset's
        // high byte changes on the way. The pattern repeats every 26 bytes, so swapped chunks
        // would show.
        QByteArray long_file;
        for (int i = 0; i < 300; ++i)
            long_file.append(char('A' + i % 26));
        QTest::newRow("several hundred bytes")
            << plain << long_file << "BF01" << QString::fromLatin1(long_file) << "" << QVariant();
        QTest::newRow("size entry 8001, one byte")
            << QStringList{"--mode", "one-byte-size"} << QByteArray("hello") << "BF01"
            << "hello"
            << "" << QVariant(select + QStringList{"05", "00b0", "0000", "05"});
        // The bytes after 80 10 are 05 07, but the size expected is 5 and not 0507, which would be
        // 1287.
        QTest::newRow("size entry 8010, one byte found across the two")
            << QStringList{"--fci", "620480100507"} << QByteArray("hello") << "BF01"
            << "hello"
            << "" << QVariant(select + QStringList{"06", "00b0", "0000", "05"});
        // The GET RESPONSE header is still sent. The silence is reported before the fourth piece,
        // which has to come from the reply to the identifier.
        QTest::newRow("module silent from the SELECT data on")
            << QStringList{"--mode", "silent-after-select"} << QByteArray("hello") << "BF01"
            << ""
            << "the module did not answer within 0.1 s" << QVariant(select);
        // In 02c062009000 the first byte echoes the length piece 02, and 6200 is the file
        // information given by --fci, which has no size entry.
        QTest::newRow("GET RESPONSE reply of six bytes")
            << QStringList{"--fci", "6200"} << QByteArray("hello") << "BF01"
            << ""
            << "no file size in the module's reply for file BF01: 02c062009000" << QVariant();
        // The reply ends in 6a82, and its last byte 82 still goes out as the length; the refusal
        // is reported only after that.
        QTest::newRow("unknown file")
            << QStringList{"--mode", "unknown-file"} << QByteArray("hello") << "BF01"
            << ""
            << "file BF01 not found on the module (6A 82)" << QVariant(select + QStringList{"82"});
        // The form is chosen chunk by chunk. The middle 64 bytes hold ff and 80, so all of them
        // turn to hexadecimal, "AB" included as 4142, while the chunks on either side stay text.
        QTest::newRow("chunk with a byte of 80 or above between plain chunks")
            << plain << QByteArray(64, 'a') + "AB\xff\x80" + QByteArray(60, 'y') + "zz"
            << "BF01" << QString(64, 'a') + "4142ff80" + QString("79").repeated(60) + "zz"
            << "" << QVariant();
        QTest::newRow("byte 80 alone makes a chunk hex") << plain << QByteArray("a\x80") << "BF01"
                                                         << "6180"
                                                         << "" << QVariant();
        QTest::newRow("status 1000 accepted")
            << QStringList{"--mode", "status-1000"} << QByteArray("hello") << "BF01"
            << "hello"
            << "" << QVariant();
        // The name is given in lower case, but the error shows the upper-case form that was used
        // for the read.
        QTest::newRow("status 6a82 refused")
            << QStringList{"--mode", "refuse-chunk"} << QByteArray("hello") << "bf01"
            << ""
            << "Failed to read data from BF01" << QVariant();
        // The first chunk is 4 outer characters, 58 letters and 2 spaces, exactly 64. Trimming
        // chunk by chunk would lose the inner spaces at the border, so only the joined text may be
        // trimmed.
        QTest::newRow("outer white space trimmed, inner kept")
            << plain << " \t\n " + QByteArray(58, 'a') + "  " + " \n b \r\n"
            << "BF01" << QString(58, 'a') + "  " + " \n b"
            << "" << QVariant();
        // The length is given because a plain literal would end at its NUL.
        QTest::newRow("NUL byte kept")
            << plain << QByteArray("a\0b", 3) << "BF01" << QString("a") + QChar(0) + "b"
            << "" << QVariant();
    }
    void read_file() {
        QFETCH(QStringList, arguments);
        QFETCH(QByteArray, content);
        QFETCH(QString, filename);
        QFETCH(QString, text);
        QFETCH(QString, error);
        QFETCH(QVariant, pieces);

        QTemporaryDir dir;
        QFile file(dir.filePath("BF01"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
        file.close();
        const Emulator module(dir.filePath("log"),
                              arguments + QStringList{"--file", "BF01=" + file.fileName()});
        mm_path = module.path();

        QString read;
        // When the read throws, "read" stays empty, which is why the failing rows expect an empty
        // text.
        QCOMPARE(error_of([&] { read = read_any_file(filename); }), error);
        QCOMPARE(read, text);
        if (pieces.isValid())
            QCOMPARE(module.pieces(), pieces.toStringList());
    }

    void module_gone_mid_read() {
        QTemporaryDir dir;
        QFile file(dir.filePath("BF01"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("hello");
        file.close();
        // Four pieces go to SELECT and GET RESPONSE, so the fifth is 00b0, the start of the first
        // chunk's read.
        const Emulator module(dir.filePath("log"),
                              {"--mode", "die-after=5", "--file", "BF01=" + file.fileName()});
        mm_path = module.path();
        // It goes while the fifth exchange still waits for its reply.
        QVERIFY(error_of([] {
                    read_any_file("BF01");
                }).startsWith("Cannot read from " + module.path() + ":"));
    }

    void shift_data() {
        QTest::addColumn<QByteArray>("a");
        QTest::addColumn<QByteArray>("b");
        QTest::addColumn<QByteArray>("sum");
        QTest::newRow("first step") << QByteArray::fromHex("0000") << QByteArray::fromHex("0040")
                                    << QByteArray::fromHex("0040");
        // c0 and 40 make 100 in hexadecimal: the low byte becomes 00 and the carry makes the high
        // byte 01.
        QTest::newRow("carry into the high byte")
            << QByteArray::fromHex("00c0") << QByteArray::fromHex("0040")
            << QByteArray::fromHex("0100");
        QTest::newRow("last offset") << QByteArray::fromHex("ff80") << QByteArray::fromHex("0040")
                                     << QByteArray::fromHex("ffc0");
    }
    void shift() {
        QFETCH(QByteArray, a);
        QFETCH(QByteArray, b);
        QFETCH(QByteArray, sum);
        QCOMPARE(backend_mm::shift(a, b), sum);
    }

    // ffc0 and 0040 make 10000, which needs a third byte. Wrapping round to 0000 would read the
    // start of the file again, so an error is required.
    void shift_past_two_bytes() {
        QVERIFY(!error_of([] {
                     backend_mm::shift(QByteArray::fromHex("ffc0"), QByteArray::fromHex("0040"));
                 }).isEmpty());
    }

    void chunks_data() {
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("count");
        QTest::addColumn<QByteArray>("last_offset");
        QTest::addColumn<int>("last_length");
        // An exact multiple of 64 must not leave an empty third chunk.
        QTest::newRow("two whole chunks") << 128 << 2 << QByteArray::fromHex("0040") << 64;
        // 65535 is 1023 times 64 and 63 more, so the 1024th chunk starts at 65472, which is ffc0,
        // and is one byte short of full.
        QTest::newRow("largest file") << 65535 << 1024 << QByteArray::fromHex("ffc0") << 63;
    }
    void chunks() {
        QFETCH(int, size);
        QFETCH(int, count);
        QFETCH(QByteArray, last_offset);
        QFETCH(int, last_length);
        const QList<detail::Chunk> list = detail::chunks(size);
        QCOMPARE(list.size(), count);
        QCOMPARE(list.last().offset, last_offset);
        QCOMPARE(list.last().length, last_length);
    }
};

QTEST_GUILESS_MAIN(TestBackendMm)
#include "test_backend_mm.moc"
