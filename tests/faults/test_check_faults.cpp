// The collection of system values when dmidecode prints megabytes.
#include "check/check_configuration.h"

#include "support/machine.h"

#include <QTest>

using namespace check_configuration;

namespace {

// One installed module of a large server, as dmidecode prints it.
QByteArray memory_device(int n) {
    // One arg() call fills all three %1 places: n = 7 gives handle 0x00007, locator DIMM 00007 and
    // serial S00007. The blank line at the end separates this record from the next.
    return QString("Handle 0x%1, DMI type 17, 40 bytes\n"
                   "Memory Device\n"
                   "\tArray Handle: 0x1000\n"
                   "\tError Information Handle: Not Provided\n"
                   "\tTotal Width: 72 bits\n"
                   "\tData Width: 64 bits\n"
                   "\tSize: 32 GB\n"
                   "\tForm Factor: DIMM\n"
                   "\tLocator: DIMM %1\n"
                   "\tType: DDR4\n"
                   "\tSpeed: 2400 MT/s\n"
                   "\tManufacturer: 00AD00B300AD\n"
                   "\tSerial Number: S%1\n"
                   "\tPart Number: HMA84GR7AFR4N-UH\n\n")
        .arg(n, 5, 10, QChar('0'))
        .toLatin1();
}

} // namespace

class TestCheckFaults : public QObject {
    Q_OBJECT

  private slots:
    void memory_listing_of_megabytes() {
        QFile sample(MM_FIXTURES_DIR "/machines/thinkpad-e320/dmidecode.txt");
        QVERIFY(sample.open(QIODevice::ReadOnly));
        QByteArray dump = sample.readAll();
        QStringList serials = {"B52A5D9F", "947C2F3B"};
        // A record is 323 bytes, so at most 15480 are added and the five-digit numbers stay
        // unique. Each serial is listed in the order its record is appended, after the sample's
        // own two, and must be formatted as memory_device formats it.
        for (int n = 0; dump.size() < 5'000'000; ++n) {
            dump += memory_device(n);
            serials << QString("S%1").arg(n, 5, 10, QChar('0'));
        }
        Machine machine("thinkpad-e320", {{"dmidecode.txt", dump}});
        reset();

        get_device_data_s();
        get_device_components_data_s();
        // Comparing the whole joined list catches a serial lost, repeated or out of order anywhere
        // in the dump.
        QCOMPARE(sys_dict.value("Memory (Serial Number)"), serials.join(','));
        // The sample's two modules are in serials but have other part numbers, hence the two taken
        // off.
        QCOMPARE(sys_dict.value("Memory (Part Number)").count("HMA84GR7AFR4N-UH"),
                 serials.size() - 2);
        QCOMPARE(sys_dict.value("Dev_name"), "1298A8G");
    }
};

QTEST_GUILESS_MAIN(TestCheckFaults)
#include "test_check_faults.moc"
