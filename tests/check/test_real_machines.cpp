#include "check/check_configuration.h"

#include "support/recorded_tools.h"

#include <QtTest>

#include <functional>

using namespace check_configuration;

namespace {

const QString MACHINES = QStringLiteral(MM_FIXTURES_DIR "/real-machines/");

// A record as a collection gave it, and whether it came as InvalidDMIError.
struct Collected {
    QString record;
    bool untrusted = false;
};

Collected collected(const std::function<QString()>& collect) {
    try {
        return {collect(), false};
    } catch (const InvalidDMIError& e) {
        return {e.record(), true};
    }
}

QString blanks(int count) {
    return QString(count, u' ');
}

// Processor versions whose inner blanks are counted off the dumps.
const QString R720_XEON = QStringLiteral("Intel(R) Xeon(R) CPU E5-2660 v2 @ 2.20GHz");
const QString DL180_XEON = "Intel(R) Xeon(R) CPU" + blanks(11) + "E5504  @ 2.00GHz";
const QString S3000_CORE2 = "Intel(R) Core(TM)2 CPU" + blanks(10) + "6600  @ 2.40GHz";

} // namespace

class TestRealMachines : public QObject {
    Q_OBJECT

  private slots:
    void collection_data() {
        QTest::addColumn<QString>("machine");
        QTest::addColumn<QString>("device");
        QTest::addColumn<bool>("device_untrusted");
        QTest::addColumn<QString>("components");
        QTest::addColumn<bool>("components_untrusted");
        // sys_dict's values, in the order of FIELD_KEYS.
        QTest::addColumn<QStringList>("values");
        QTest::addColumn<QStringList>("failed");

        // Two sockets: `-s processor-version` prints two lines that both start
        // with six blanks; only the blanks at the ends of the whole value go.
        // 16 empty slots have blank serials and are skipped; the SAS disks and
        // the DVD drive (type rom) are not asked.
        QTest::newRow("dell_r720xd")
            << "dell_r720xd"
            << "Dev_name\n"
               "PowerEdge R720xd\n"
               "\n"
               "Dev_serial\n"
               "7PPDY12"
            << false
            << "CPU (Version)\n" + R720_XEON + '\n' + blanks(6) + R720_XEON +
                   "\n"
                   "\n"
                   "Memory (Serial Number, Part Number)\n"
                   "16B8328C,16B8325E,16B83620,16B835C8,16B86AC8,16B833DA,16B8328D,16B83B0E\n"
                   "M393B1G73QH0-CMA,M393B1G73QH0-CMA,M393B1G73QH0-CMA,M393B1G73QH0-CMA,"
                   "M393B1G73QH0-CMA,M393B1G73QH0-CMA,M393B1G73QH0-CMA,M393B1G73QH0-CMA\n"
                   "\n"
                   "Disk (Serial Number, Model Number)\n"
                   "202028413FA9\n"
                   "MTFDDAK480TDC\n"
                   "\n"
                   "Baseboard (Product Name, Serial Number)\n"
                   "0X3D66\n"
                   "..CN7016346K000G."
            << false
            << QStringList{"PowerEdge R720xd",
                           "7PPDY12",
                           R720_XEON + '\n' + blanks(6) + R720_XEON,
                           "16B8328C,16B8325E,16B83620,16B835C8,16B86AC8,16B833DA,16B8328D,"
                           "16B83B0E",
                           "M393B1G73QH0-CMA,M393B1G73QH0-CMA,M393B1G73QH0-CMA,M393B1G73QH0-CMA,"
                           "M393B1G73QH0-CMA,M393B1G73QH0-CMA,M393B1G73QH0-CMA,M393B1G73QH0-CMA",
                           "202028413FA9",
                           "MTFDDAK480TDC",
                           "0X3D66",
                           "..CN7016346K000G."}
            << QStringList{};

        // No type 2 structure: both baseboard values are empty, so the record
        // ends with the line feeds before them and is untrusted. The empty
        // second socket's all-blank Version line vanishes in the trim. The
        // RAID disk's smartctl names nothing and writes no error output: its
        // one failure line gives an empty serial item. Empty slots carry
        // placeholder serials (SerNum01...) that must not be taken.
        QTest::newRow("hp_dl180_g6") << "hp_dl180_g6"
                                     << "Dev_name\n"
                                        "ProLiant DL180 G6\n"
                                        "\n"
                                        "Dev_serial\n"
                                        "CZJ02901TG"
                                     << false
                                     << "CPU (Version)\n" + DL180_XEON +
                                            "\n"
                                            "\n"
                                            "Memory (Serial Number, Part Number)\n"
                                            "94D657D7,93D657D7\n"
                                            "18JSF25672AZ-1G4F1,18JSF25672AZ-1G4F1\n"
                                            "\n"
                                            "Disk (Serial Number, Model Number)\n"
                                            "3WJMHZ6L,\n"
                                            "WDC  WUH721816ALE6L4\n"
                                            "\n"
                                            "Baseboard (Product Name, Serial Number)\n"
                                            "\n"
                                     << true
                                     << QStringList{"ProLiant DL180 G6",
                                                    "CZJ02901TG",
                                                    DL180_XEON,
                                                    "94D657D7,93D657D7",
                                                    "18JSF25672AZ-1G4F1,18JSF25672AZ-1G4F1",
                                                    "3WJMHZ6L,",
                                                    "WDC  WUH721816ALE6L4",
                                                    "",
                                                    ""}
                                     << QStringList{"Disk (Serial Number)", "Disk (Model Number)"};

        // "Not Specified" is a value like any other, and trusted. The "NO DIMM"
        // slot says "No Module Installed" and is skipped; "Asset Tag: Unknown"
        // is not collected, so it does not make the record untrusted.
        QTest::newRow("intel_s3000ahlx")
            << "intel_s3000ahlx"
            << "Dev_name\n"
               "Not Specified\n"
               "\n"
               "Dev_serial\n"
               "Not Specified"
            << false
            << "CPU (Version)\n" + S3000_CORE2 +
                   "\n"
                   "\n"
                   "Memory (Serial Number, Part Number)\n"
                   "0x750174F7,0x9DCCE4ED,0x750174FF\n"
                   "0x4D332037385432393533455A332D43453620,0x4B0000000000000000000000000000000000,"
                   "0x4D332037385432393533455A332D43453620\n"
                   "\n"
                   "Disk (Serial Number, Model Number)\n"
                   "DFW1W11002SE002B3117\n"
                   "SAMSUNG SSD PM800 TM 128GB\n"
                   "\n"
                   "Baseboard (Product Name, Serial Number)\n"
                   "S3000AHLX\n"
                   "AZAX63801455"
            << false
            << QStringList{"Not Specified",
                           "Not Specified",
                           S3000_CORE2,
                           "0x750174F7,0x9DCCE4ED,0x750174FF",
                           "0x4D332037385432393533455A332D43453620,"
                           "0x4B0000000000000000000000000000000000,"
                           "0x4D332037385432393533455A332D43453620",
                           "DFW1W11002SE002B3117",
                           "SAMSUNG SSD PM800 TM 128GB",
                           "S3000AHLX",
                           "AZAX63801455"}
            << QStringList{};

        // The text before the first "Memory Device" holds the type 5 and 6
        // structures, whose "Maximum Memory Module Size:" and "Installed Size:
        // Not Installed" make it a kept piece without serial or part; the one
        // installed device has neither line either. Two empty items: ",".
        QTest::newRow("sony_pcv_rz10c") << "sony_pcv_rz10c"
                                        << "Dev_name\n"
                                           "PCV-RZ10C(UC)\n"
                                           "\n"
                                           "Dev_serial\n"
                                           "--"
                                        << false
                                        << "CPU (Version)\n"
                                           "Intel(R) Pentium(R) 4\n"
                                           "\n"
                                           "Memory (Serial Number, Part Number)\n"
                                           ",\n"
                                           ",\n"
                                           "\n"
                                           "Disk (Serial Number, Model Number)\n"
                                           "A21WN061452000199\n"
                                           "OCZ-VECTOR150\n"
                                           "\n"
                                           "Baseboard (Product Name, Serial Number)\n"
                                           "P4S533VX\n"
                                           "--"
                                        << false << QStringList{"PCV-RZ10C(UC)",
                                                                "--",
                                                                "Intel(R) Pentium(R) 4",
                                                                ",",
                                                                ",",
                                                                "A21WN061452000199",
                                                                "OCZ-VECTOR150",
                                                                "P4S533VX",
                                                                "--"}
                                        << QStringList{};

        // The processor Version holds "unknown": the components record is
        // untrusted. A Part Number of blanks around a double quote keeps only
        // the quote. Two SATA disks, each giving its model before its serial.
        QTest::newRow("msi_ms7551")
            << "msi_ms7551"
            << "Dev_name\n"
               "MS-7551\n"
               "\n"
               "Dev_serial\n"
               "--"
            << false
            << "CPU (Version)\n"
               "AMD Processor model unknown\n"
               "\n"
               "Memory (Serial Number, Part Number)\n"
               "--,--,--,--\n"
               "\",\",000000000000000000,000000000000000000\n"
               "\n"
               "Disk (Serial Number, Model Number)\n"
               "TW0HN71H5508549A1220,WS10SM2A\n"
               "LITEONIT LCT-512L9S-11 2.5 7mm 512GB,ST2000NM000A-2J2100\n"
               "\n"
               "Baseboard (Product Name, Serial Number)\n"
               "785GT-E63(MS-7551)\n"
               "--"
            << true
            << QStringList{"MS-7551",
                           "--",
                           "AMD Processor model unknown",
                           "--,--,--,--",
                           "\",\",000000000000000000,000000000000000000",
                           "TW0HN71H5508549A1220,WS10SM2A",
                           "LITEONIT LCT-512L9S-11 2.5 7mm 512GB,ST2000NM000A-2J2100",
                           "785GT-E63(MS-7551)",
                           "--"}
            << QStringList{};

        // "To Be Filled By O.E.M." is trusted. Part Numbers lose their
        // trailing blanks. Of loops, a USB disk, zram and two real disks only
        // the SATA SSD and the NVMe disk are asked, in lsblk's order; the
        // NVMe disk's "Model Number:" goes to the model list.
        QTest::newRow("asrock_z490_pg4")
            << "asrock_z490_pg4"
            << "Dev_name\n"
               "To Be Filled By O.E.M.\n"
               "\n"
               "Dev_serial\n"
               "--"
            << false
            << "CPU (Version)\n"
               "Intel(R) Core(TM) i7-10700K CPU @ 3.80GHz\n"
               "\n"
               "Memory (Serial Number, Part Number)\n"
               "--,--\n"
               "F4-3200C16-16GVK,F4-3200C16-16GVK\n"
               "\n"
               "Disk (Serial Number, Model Number)\n"
               "30087840294,S4EVNX0NA32843N\n"
               "HS-SSD-C100 120G,Samsung SSD 970 EVO Plus 500GB\n"
               "\n"
               "Baseboard (Product Name, Serial Number)\n"
               "Z490 Phantom Gaming 4\n"
               "--"
            << false
            << QStringList{"To Be Filled By O.E.M.",
                           "--",
                           "Intel(R) Core(TM) i7-10700K CPU @ 3.80GHz",
                           "--,--",
                           "F4-3200C16-16GVK,F4-3200C16-16GVK",
                           "30087840294,S4EVNX0NA32843N",
                           "HS-SSD-C100 120G,Samsung SSD 970 EVO Plus 500GB",
                           "Z490 Phantom Gaming 4",
                           "--"}
            << QStringList{};

        // The one module's Part Number is all blanks: a single empty item,
        // untrusted. The empty slot in the short modern form is skipped.
        QTest::newRow("minipc_n305_ddr5") << "minipc_n305_ddr5"
                                          << "Dev_name\n"
                                             "Default string\n"
                                             "\n"
                                             "Dev_serial\n"
                                             "--"
                                          << false
                                          << "CPU (Version)\n"
                                             "Intel(R) Core(TM) i3-N305\n"
                                             "\n"
                                             "Memory (Serial Number, Part Number)\n"
                                             "--\n"
                                             "\n"
                                             "\n"
                                             "Disk (Serial Number, Model Number)\n"
                                             "215119800624\n"
                                             "WDS200T1X0E-00AFY0\n"
                                             "\n"
                                             "Baseboard (Product Name, Serial Number)\n"
                                             "Default string\n"
                                             "--"
                                          << true << QStringList{"Default string",
                                                                 "--",
                                                                 "Intel(R) Core(TM) i3-N305",
                                                                 "--",
                                                                 "",
                                                                 "215119800624",
                                                                 "WDS200T1X0E-00AFY0",
                                                                 "Default string",
                                                                 "--"}
                                          << QStringList{};

        // Eight soldered devices, each with Part Number "Not Specified" kept
        // as written; the USB disk is not asked.
        QTest::newRow("dell_xps14_9440")
            << "dell_xps14_9440"
            << "Dev_name\n"
               "XPS 14 9440\n"
               "\n"
               "Dev_serial\n"
               "--"
            << false
            << "CPU (Version)\n"
               "Intel(R) Core(TM) Ultra 7 155H\n"
               "\n"
               "Memory (Serial Number, Part Number)\n"
               "--,--,--,--,--,--,--,--\n"
               "Not Specified,Not Specified,Not Specified,Not Specified,"
               "Not Specified,Not Specified,Not Specified,Not Specified\n"
               "\n"
               "Disk (Serial Number, Model Number)\n"
               "TTSQA253HX07141\n"
               "TWSC TSC3AN1T0-F2T60S\n"
               "\n"
               "Baseboard (Product Name, Serial Number)\n"
               "011NHV\n"
               "--"
            << false
            << QStringList{"XPS 14 9440",
                           "--",
                           "Intel(R) Core(TM) Ultra 7 155H",
                           "--,--,--,--,--,--,--,--",
                           "Not Specified,Not Specified,Not Specified,Not Specified,"
                           "Not Specified,Not Specified,Not Specified,Not Specified",
                           "TTSQA253HX07141",
                           "TWSC TSC3AN1T0-F2T60S",
                           "011NHV",
                           "--"}
            << QStringList{};
    }

    void collection() {
        QFETCH(QString, machine);
        QFETCH(QString, device);
        QFETCH(bool, device_untrusted);
        QFETCH(QString, components);
        QFETCH(bool, components_untrusted);
        QFETCH(QStringList, values);
        QFETCH(QStringList, failed);

        reset();
        const process::Runner run = recorded_tools(MACHINES + machine);

        // The window's order: the device record first.
        const Collected got_device = collected([&] { return detail::get_device_data_s(run); });
        const Collected got_components =
            collected([&] { return detail::get_device_components_data_s(run); });

        QCOMPARE(got_device.record, device);
        QCOMPARE(got_device.untrusted, device_untrusted);
        QCOMPARE(got_components.record, components);
        QCOMPARE(got_components.untrusted, components_untrusted);
        QCOMPARE(sys_dict.keys, FIELD_KEYS);
        QStringList got_values;
        for (const QString& key : sys_dict.keys)
            got_values.append(sys_dict.value(key));
        QCOMPARE(got_values, values);
        QCOMPARE(tool_failed, QSet<QString>(failed.begin(), failed.end()));
    }
};

QTEST_GUILESS_MAIN(TestRealMachines)
#include "test_real_machines.moc"
