// The link under a module that goes away, floods or never answers, and the
// resources a long run of exchanges leaves behind.
#include "link/backend_mm.h"

#include "support/emulator.h"
#include "support/error_of.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <functional>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

using namespace backend_mm;

namespace {

qsizetype open_descriptors() {
    return QDir("/proc/self/fd")
        .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System)
        .size();
}

termios settings_of(int fd) {
    termios t{};
    tcgetattr(fd, &t);
    return t;
}

QString write_file(const QTemporaryDir& dir, const QString& name, const QByteArray& content) {
    QFile file(dir.filePath(name));
    if (file.open(QIODevice::WriteOnly))
        file.write(content);
    return file.fileName();
}

// A reply as one kind of fault turns it.
QString faulty(const QString& reply, const QString& fault) {
    const QString filler = QString("55").repeated(500 - reply.size() / 2);
    if (fault == "garbage")
        return "ff00ee11dd22cc";
    if (fault == "truncated")
        return reply.left(2);
    if (fault == "empty")
        return {};
    if (fault == "flooded") // the module goes on sending after its status
        return reply + filler;
    // "oversized": more data than asked for, the status still last
    return reply.chopped(4) + filler + reply.right(4);
}

} // namespace

class TestLinkFaults : public QObject {
    Q_OBJECT

    // The emulated module's replies to a read of a file of 65 'x', piece by
    // piece: four to select it and learn its size, three per chunk.
    QStringList recorded_;

  private slots:
    void initTestCase() {
        QTemporaryDir dir;
        const Emulator module(dir.filePath("log"),
                              {"--file", "EF01=" + write_file(dir, "EF01", QByteArray(65, 'x'))});
        mm_path = module.path();
        const QString text = detail::read_file_over("EF01", [&](const QByteArray& piece) {
                                 recorded_.append(send_get_response(piece));
                                 return recorded_.last();
                             }).text;
        QCOMPARE(text, QString(65, 'x'));
        QCOMPARE(recorded_.size(), 10);
    }

    // Each piece's reply replaced in turn by a faulty one: only the replies
    // to the identifier (its last byte), to the GET RESPONSE length (the size)
    // and to each chunk's length (data and status) are read.
    void faulty_reply_at_every_piece_data() {
        QTest::addColumn<int>("piece");
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("outcome"); // the text read, or "error: " and the message's start

        const QString whole(65, 'x');
        const QString refused = "error: Failed to read data from EF01";
        const QString no_size = "error: no file size in the module's reply for file EF01: ";
        const QString silent = "error: the module did not answer within 0.1 s";
        const QMap<QString, QMap<int, QString>> read = {
            // Size byte 6 alone, CC: four chunks, and the module has no
            // replies for the third.
            {"garbage", {{3, refused}, {6, refused}, {9, refused}}},
            {"truncated", {{3, no_size}, {6, refused}, {9, refused}}},
            {"empty", {{3, silent}, {6, refused}, {9, refused}}},
            // The size is read before the filler; the status is lost in it.
            {"flooded", {{6, refused}, {9, refused}}},
            // Every data byte is kept, however many were asked for.
            {"oversized",
             {{6, QString(64, 'x') + QString(432, 'U') + 'x'}, {9, whole + QString(495, 'U')}}},
        };
        for (auto kind = read.begin(); kind != read.end(); ++kind)
            for (int piece = 0; piece < 10; ++piece)
                QTest::addRow("%s at piece %d", qPrintable(kind.key()), piece)
                    << piece << kind.key() << kind.value().value(piece, whole);
    }
    void faulty_reply_at_every_piece() {
        QFETCH(int, piece);
        QFETCH(QString, fault);
        QFETCH(QString, outcome);

        QStringList replies = recorded_;
        replies[piece] = faulty(replies.at(piece), fault);
        QList<QByteArray> sent;
        QString result;
        try {
            result = detail::read_file_over("EF01", [&](const QByteArray& p) {
                         sent.append(p);
                         return replies.value(sent.size() - 1);
                     }).text;
        } catch (const std::runtime_error& e) {
            result = "error: " + QString::fromUtf8(e.what());
        }
        QVERIFY2(result.startsWith(outcome) && (outcome.startsWith("error: ") || result == outcome),
                 qPrintable(result.left(200)));
        // The GET RESPONSE length is the identifier reply's last byte, whatever it is.
        QCOMPARE(sent.at(3), QByteArray::fromHex(replies.at(1).right(2).toLatin1()));
    }

    // A file of 65 bytes takes ten pieces: four to select it and learn its
    // size, three per chunk. The module goes after each of them in turn.
    void module_gone_at_every_piece_data() {
        QTest::addColumn<int>("pieces");
        for (int n = 1; n <= 10; ++n)
            QTest::addRow("after piece %d", n) << n;
    }
    void module_gone_at_every_piece() {
        QFETCH(int, pieces);
        QTemporaryDir dir;
        const QString file = write_file(dir, "EF01", QByteArray(65, 'x'));
        const Emulator module(dir.filePath("log"), {"--mode", QString("die-after=%1").arg(pieces),
                                                    "--file", "EF01=" + file});
        mm_path = module.path();
        const QString error = error_of([] { read_any_file("EF01"); });
        QVERIFY2(error.startsWith("Cannot ") && error.contains(module.path()), qPrintable(error));
        QCOMPARE(module.pieces().size(), pieces);
    }

    // The module sends 1500 bytes for each piece: the first 500 are the reply,
    // and what is left over must not reach the next exchange.
    void flood_is_capped_and_the_next_exchange_starts_clean() {
        QTemporaryDir dir;
        const QString reply = QString("aa").repeated(500);
        const Emulator module(dir.filePath("log"),
                              {"--mode", "reply-hex=" + reply + QString("bb").repeated(1000)});
        mm_path = module.path();
        QCOMPARE(send_get_response(QByteArray::fromHex("00b0")), reply);
        QCOMPARE(send_get_response(QByteArray::fromHex("0040")), reply);
    }

    // Exchanges that succeed and exchanges that fail at opening or at
    // configuring alike close what they opened.
    void descriptors_unchanged_after_1000_exchanges() {
        QTemporaryDir dir;
        const QString not_a_terminal = write_file(dir, "file", "plain");
        const Emulator module(dir.filePath("log"), {"--mode", "echo"});
        const QStringList paths = {module.path(), module.path(), dir.filePath("ttyNone"),
                                   not_a_terminal};
        const qsizetype before = open_descriptors();
        int failed = 0;
        for (int i = 0; i < 1000; ++i) {
            mm_path = paths.at(i % paths.size());
            try {
                send_get_response(QByteArray::fromHex("00"), 0.001);
            } catch (const std::runtime_error&) {
                ++failed;
            }
        }
        QCOMPARE(failed, 500);
        QCOMPARE(open_descriptors(), before);
    }

    // Discovery probes a terminal nobody answers on; its line is left exactly
    // as its owner set it.
    void probed_terminal_left_as_found() {
        const int master = posix_openpt(O_RDWR | O_NOCTTY);
        QVERIFY(master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0);
        const QString slave = QString::fromLocal8Bit(ptsname(master));
        const int owner = ::open(QFile::encodeName(slave).constData(), O_RDWR | O_NOCTTY);
        QVERIFY(owner >= 0);

        termios line = settings_of(owner);
        line.c_iflag |= ICRNL | IXON | IXOFF | BRKINT;
        line.c_oflag |= OPOST | ONLCR;
        line.c_lflag |= ICANON | ECHO | ISIG | IEXTEN;
        line.c_cflag |= CRTSCTS | HUPCL;
        line.c_cc[VMIN] = 3;
        line.c_cc[VTIME] = 7;
        cfsetspeed(&line, B2400);
        QCOMPARE(tcsetattr(owner, TCSANOW, &line), 0);
        const termios before = settings_of(owner);

        QTemporaryDir dev;
        QVERIFY(QFile::link(slave, dev.filePath("ttyACM0")));
        QVERIFY(!detail::define_mm_path_in(dev.path() + '/', ""));
        QCOMPARE(mm_path, dev.filePath("ttyACM0"));

        const termios after = settings_of(owner);
        ::close(owner);
        ::close(master);
        QCOMPARE(after.c_iflag, before.c_iflag);
        QCOMPARE(after.c_oflag, before.c_oflag);
        QCOMPARE(after.c_lflag, before.c_lflag);
        QCOMPARE(after.c_cflag, before.c_cflag);
        QCOMPARE(cfgetispeed(&after), cfgetispeed(&before));
        QCOMPARE(cfgetospeed(&after), cfgetospeed(&before));
        QCOMPARE(QByteArray(reinterpret_cast<const char*>(after.c_cc), NCCS),
                 QByteArray(reinterpret_cast<const char*>(before.c_cc), NCCS));
    }
};

QTEST_GUILESS_MAIN(TestLinkFaults)
#include "test_link_faults.moc"
