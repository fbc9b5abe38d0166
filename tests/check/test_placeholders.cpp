#include "check/placeholders.h"

#include <QtTest>

using namespace check_configuration;

// The table of vendors' stand-ins, and values that look odd but are real
// parts' own (from the recorded computers in tests/fixtures).
class TestPlaceholders : public QObject {
    Q_OBJECT

  private slots:
    void values_data() {
        QTest::addColumn<QString>("value");
        QTest::addColumn<bool>("placeholder");

        // As vendors ship them, in any letter case and with blanks as found.
        QTest::newRow("AMI's default") << "Default string" << true;
        QTest::newRow("AMI's OEM text") << "To Be Filled By O.E.M." << true;
        QTest::newRow("lower case, doubled blank") << "to be filled  by o.e.m." << true;
        QTest::newRow("ASUS's system serial") << "System Serial Number" << true;
        QTest::newRow("ASUS's product name") << "System Product Name" << true;
        QTest::newRow("board template") << "Base Board Serial Number" << true;
        QTest::newRow("chassis template") << "Chassis Serial Number" << true;
        QTest::newRow("dmidecode's absent string") << "Not Specified" << true;
        QTest::newRow("None") << "None" << true;
        QTest::newRow("N/A, trailing blanks") << "N/A   " << true;
        QTest::newRow("counting") << "0123456789" << true;
        QTest::newRow("counting from 1") << "123456789" << true;
        QTest::newRow("one zero") << "0" << true;
        QTest::newRow("all zeros") << "00000000" << true;
        QTest::newRow("zeros of a part number") << "000000000000000000" << true;
        QTest::newRow("one digit repeated") << "1111111111" << true;
        QTest::newRow("a BIOS's memory serial") << "SerNum01" << true;
        QTest::newRow("a BIOS's memory part") << "ModulePartNumber03" << true;
        QTest::newRow("another BIOS's part") << "PartNum7" << true;

        // Real, though odd: Dell's board serial with dots and its product
        // name, a disk serial of digits only, memory serials in hex with a
        // prefix and with leading zeros, an SPD part number of hex bytes.
        QTest::newRow("Dell board serial") << "..CN7016346K000G." << false;
        QTest::newRow("Dell board name") << "0X3D66" << false;
        QTest::newRow("digits-only disk serial") << "30087840294" << false;
        QTest::newRow("disk serial of digits") << "215119800624" << false;
        QTest::newRow("hex memory serial") << "0x750174F7" << false;
        QTest::newRow("memory serial, leading zeros") << "0000065D" << false;
        QTest::newRow("SPD part bytes") << "0x4B0000000000000000000000000000000000" << false;
        QTest::newRow("service tag") << "7PPDY12" << false;
        QTest::newRow("long disk serial") << "A21WN061452000199" << false;
        QTest::newRow("two digits") << "10" << false;
        QTest::newRow("a word in a product name") << "Default string 2" << false;
        // Empty values are the untrusted ones, told elsewhere.
        QTest::newRow("empty") << "" << false;
        QTest::newRow("blanks") << "   " << false;
    }
    void values() {
        QFETCH(QString, value);
        QFETCH(bool, placeholder);
        QCOMPARE(is_placeholder(value), placeholder);
    }

    // A list field's items are judged one by one; other fields whole.
    void fields_data() {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QStringList>("found");

        QTest::newRow("one module's serial of two")
            << "Memory (Serial Number)"
            << "B52A5D9F,00000000" << QStringList{"00000000"};
        QTest::newRow("both modules") << "Memory (Part Number)"
                                      << "To Be Filled By O.E.M.,Not Specified"
                                      << QStringList{"To Be Filled By O.E.M.", "Not Specified"};
        QTest::newRow("real disks") << "Disk (Serial Number)"
                                    << "S4EVNX0NA32843N,30087840294" << QStringList{};
        QTest::newRow("board serial") << "Baseboard (Serial Number)"
                                      << "Default string" << QStringList{"Default string"};
        // Not a list field: a comma is part of the one value.
        QTest::newRow("a name with a comma") << "Dev_name"
                                             << "None,0" << QStringList{};
    }
    void fields() {
        QFETCH(QString, key);
        QFETCH(QString, value);
        QFETCH(QStringList, found);
        QStringList got;
        for (const Placeholder& p : placeholders(key, value)) {
            QCOMPARE(p.key, key);
            got << p.value;
        }
        QCOMPARE(got, found);
    }
};

QTEST_APPLESS_MAIN(TestPlaceholders)
#include "test_placeholders.moc"
