#include "link/backend_mm.h"

#include "support/emulator.h"
#include "support/error_of.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace backend_mm;

// Getting back in step with a module that holds part of a command: it takes
// up to a few hundred exchanges, so these cases stay out of the quick lane.
class TestResync : public QObject {
    Q_OBJECT

  private slots:
    void init() { reset(); }

    // The module is left holding part of a command (each left piece one
    // exchange), then brought back in step: the fillers it took are worked
    // out from T=0 framing, and a read that never resyncs is then exact.
    void resync_data() {
        QTest::addColumn<QStringList>("left");
        QTest::addColumn<int>("fillers");
        // Five fillers make a header of their own, which the module refuses.
        QTest::newRow("between commands") << QStringList{} << 5;
        QTest::newRow("two filler bytes") << QStringList{"01", "01"} << 3;
        // The identifier becomes 01 01: not found, and complete.
        QTest::newRow("SELECT header waiting for the identifier") << QStringList{"00a4000002"} << 2;
        QTest::newRow("SELECT with one identifier byte") << QStringList{"00a4000002", "bf"} << 1;
        // P2 and P3 from fillers: the procedure byte A4 asks for one data
        // byte, so one more filler.
        QTest::newRow("SELECT header up to P1") << QStringList{"00a400"} << 3;
        QTest::newRow("GET RESPONSE without its length") << QStringList{"00c00000"} << 1;
        QTest::newRow("READ BINARY class and instruction") << QStringList{"00b0"} << 3;
        QTest::newRow("READ BINARY without its length") << QStringList{"00b0", "0000"} << 1;
        QTest::newRow("a header that asks for 255 data bytes") << QStringList{"00a40000ff"} << 255;
        QTest::newRow("255 data bytes asked for, 254 sent")
            << QStringList{"00a40000ff", QString("00").repeated(254)} << 1;
    }
    void resync() {
        QFETCH(QStringList, left);
        QFETCH(int, fillers);
        QTemporaryDir dir;
        QFile file(dir.filePath("BF01"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("Dev_name\nX1\n");
        file.close();
        const Emulator module(dir.filePath("log"), {"--file", "BF01=" + file.fileName()});
        mm_path = module.path();
        for (const QString& piece : left)
            send_get_response(QByteArray::fromHex(piece.toLatin1()));

        QList<QByteArray> sent;
        // Short read windows: the emulator answers within a few milliseconds.
        detail::resync_over([&](const QByteArray& piece) {
            sent.append(piece);
            return send_get_response(piece, 0.03);
        });
        QCOMPARE(sent.count(QByteArray(1, detail::FILLER)), fillers);
        QCOMPARE(sent.size(), fillers + 1);
        QCOMPARE(sent.last().toHex(), QByteArray("002c030700"));
        QCOMPARE(read_any_file("BF01"), QString("Dev_name\nX1"));
    }

    void resync_fails_data() {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<int>("exchanges");
        QTest::addColumn<QString>("error");
        QTest::newRow("silent") << "silent" << 1 << "the module did not answer within 0.1 s";
        QTest::newRow("echo without answers")
            << "echo" << 260 << "the module did not come back in step within 260 exchanges";
    }
    void resync_fails() {
        QFETCH(QString, mode);
        QFETCH(int, exchanges);
        QFETCH(QString, error);
        QTemporaryDir dir;
        const Emulator module(dir.filePath("log"), {"--mode", mode});
        mm_path = module.path();
        int made = 0;
        QCOMPARE(error_of([&] {
                     detail::resync_over([&](const QByteArray& piece) {
                         ++made;
                         return send_get_response(piece, 0.03);
                     });
                 }),
                 error);
        QCOMPARE(made, exchanges);
    }
};

QTEST_GUILESS_MAIN(TestResync)
#include "test_resync.moc"
