/*
 * The tests check how hardware identity values are read from dmidecode, lsblk and smartctl, laid
 * out as two text records, and compared with stored records. The parsers are called directly with
 * text, while the collection tests put fake tools first in PATH and give a Machine object the
 * output they answer with. Collection writes its values to the shared map sys_dict; compare_info
 * reads that map and writes a match flag per field to res_dict. Both maps outlive a test, so they
 * are reset before each row. Most checks are tables, where a slot ending in _data builds the rows
 * and the slot of the same name fetches them by column name.
 */
#include "check/check_configuration.h"

#include "support/machine.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using namespace check_configuration;
using namespace check_configuration::detail;

namespace {

// The macro must expand to a string literal, because it is joined to the next literal at compile
// time. The closing slash is needed, since fixture() appends the bare file name.
const QString FIXTURES = QStringLiteral(MM_FIXTURES_DIR "/check/");
// Stand-ins for dmidecode, lsblk and smartctl that answer from a machine folder.
const QString FAKES = QDir::cleanPath(QStringLiteral(MM_FIXTURES_DIR "/../fakes"));
// Holds the ordinary shell tools. It comes after the fakes in PATH, so a fake wins over an
// installed tool of the same name.
const QString SYSTEM_PATH = QStringLiteral("/usr/bin:/bin");
// Marks a field the stored record gave no value for, which must stay distinct from a field stored
// as an empty text.
const QString UNSET = QStringLiteral("<unset>");

// Gives the raw bytes, undecoded, as a tool would print them.
QByteArray fixture(const QString& name) {
    QFile file(FIXTURES + name);
    // Stops the whole run instead of returning nothing: empty tool output is a valid case in
    // several tables, so a missing file could otherwise pass for it.
    if (!file.open(QIODevice::ReadOnly))
        qFatal("missing fixture %s", qPrintable(name));
    return file.readAll();
}

// For the parsers that take decoded text. The fake tools are given the bytes from fixture()
// instead.
QString fixture_text(const QString& name) {
    return QString::fromUtf8(fixture(name));
}

// A small dmidecode output: system, baseboard, processor and one memory
// device per module (no "Serial Number:" line for a null serial).
QByteArray small_dump(const QString& cpu, const QString& board_serial,
                      const QList<std::optional<QString>>& module_serials) {
    // Each structure ends with an empty line, as in real dmidecode output. Size and part number
    // are the same for all modules, so only the serial numbers tell them apart.
    QString dump = "# dmidecode 3.4\n\n"
                   "Handle 0x0001, DMI type 1, 27 bytes\nSystem Information\n"
                   "\tProduct Name: Desk 1\n\tSerial Number: SN-1\n\n"
                   "Handle 0x0002, DMI type 2, 15 bytes\nBase Board Information\n"
                   "\tProduct Name: Board 7\n\tSerial Number: " +
                   board_serial +
                   "\n\n"
                   "Handle 0x0004, DMI type 4, 48 bytes\nProcessor Information\n\tVersion: " +
                   cpu + "\n\n";
    for (const std::optional<QString>& serial : module_serials) {
        dump += "Handle 0x0011, DMI type 17, 40 bytes\nMemory Device\n\tSize: 8 GB\n";
        // Only a null serial leaves the line out; an empty, non-null one would still write the
        // label with nothing after it.
        if (serial)
            dump += "\tSerial Number: " + *serial + "\n";
        dump += "\tPart Number: P-1\n\n";
    }
    return dump.toUtf8();
}

// Builds the text run_command returns for a failed command. The error output is appended
// unchanged, so the caller decides about a final line feed: run_command keeps it, while values
// stored in sys_dict have it trimmed.
QString failure(const QString& err) {
    return QStringLiteral("Ошибка выполнения команды: ") + err;
}

// The stored values in normalised form, as they are compared.
QStringList shown(const StoredValues& values, const QStringList& keys) {
    // The result follows the order of the keys passed in, so a row can list its expected values by
    // position.
    QStringList out;
    for (const QString& key : keys) {
        const std::optional<QString> value = values.value(key);
        out.append(value ? normalised(*value) : UNSET);
    }
    return out;
}

// Writes one digit per field in the order the keys entered res_dict. After both records are
// compared that is the order of FIELD_KEYS, so "110111111" says that only the third field, the
// processor, differs.
QString results_as_digits() {
    QString digits;
    for (const QString& key : res_dict.keys)
        digits += res_dict.value(key) ? '1' : '0';
    return digits;
}

// Serves both as the exact text expected from collection and as stored input for the comparison.
// It ends with the last value and no line feed; one more would matter to byte-exact checks.
const QString DESKTOP_DEVICE = QStringLiteral("Dev_name\nTo Be Filled By O.E.M.\n\nDev_serial\n--");
// Seven values stand under four headers: one line for the processor and two for each other
// section. Items of a list value are joined with commas on one line, so two modules still take one
// serial line and one part number line.
const QString DESKTOP_COMPONENTS = QStringLiteral("CPU (Version)\n"
                                                  "Intel(R) Core(TM) i5-10400F CPU @ 2.90GHz\n"
                                                  "\n"
                                                  "Memory (Serial Number, Part Number)\n"
                                                  "--,--\n"
                                                  "F4-3000C16-8GISB,F4-3000C16-8GISB\n"
                                                  "\n"
                                                  "Disk (Serial Number, Model Number)\n"
                                                  "TTSQA253HX07141\n"
                                                  "TWSC TSC3AN1T0-F2T60S\n"
                                                  "\n"
                                                  "Baseboard (Product Name, Serial Number)\n"
                                                  "B460 Steel Legend\n"
                                                  "--");

} // namespace

// Qt Test runs each private slot as a test, apart from init and the _data slots. Renaming a test
// without its _data slot breaks the link between them, and QFETCH then finds no data.
class TestCheckConfiguration : public QObject {
    Q_OBJECT

  private slots:
    // Runs before each test and again before each table row. PATH has to be set every time because
    // one test replaces it, and the checks on exact key lists need maps that hold nothing from an
    // earlier row.
    void init() {
        qputenv("PATH", (FAKES + ':' + SYSTEM_PATH).toLocal8Bit());
        reset();
    }

    // --- Records and maps --------------------------------------------------

    void normalised_form_data() {
        // The type and name given here must be those used in QFETCH, and each row must stream one
        // value per column in this order. Plain literals are stored as QString.
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("expected");
        QTest::newRow("blanks and case") << "Samsung SSD 860 EVO"
                                         << "samsungssd860evo";
        QTest::newRow("processor") << "Intel(R) Core(TM) i5-8500 CPU"
                                   << "intel(r)core(tm)i5-8500cpu";
        // Only ordinary spaces are removed from the inside of a value. A tab there remains, so
        // "A\tB" and "AB" stay different.
        QTest::newRow("inner tab kept") << "A\tB"
                                        << "a\tb";
        // Trimming takes the outer tab, spaces and carriage return, then the inner space goes,
        // which leaves "xy". This is what lets values from records with CR LF line ends match.
        QTest::newRow("outer whitespace trimmed") << "\t X Y \r"
                                                  << "xy";
        // U+00A0 is not the ordinary space, so it survives between other characters.
        QTest::newRow("no-break space kept inside")
            << QStringLiteral("A\u00A0B") << QStringLiteral("a\u00A0b");
        QTest::newRow("Cyrillic lower-cased") << "ПАМЯТЬ Модуль"
                                              << "памятьмодуль";
        QTest::newRow("empty") << ""
                               << "";
    }
    void normalised_form() {
        QFETCH(QString, value);
        QFETCH(QString, expected);
        QCOMPARE(normalised(value), expected);
    }

    // A value is untrusted when it is only whitespace or holds "unknown" anywhere, in any letter
    // case. Other filler texts pass, however little they say about the machine.
    void untrusted_rule_data() {
        QTest::addColumn<QString>("value");
        QTest::addColumn<bool>("untrusted");
        QTest::newRow("empty") << "" << true;
        QTest::newRow("blanks only") << "   " << true;
        // QChar::isSpace does not count U+001F as whitespace, so QString::trimmed alone would
        // leave it in place and this value would pass as trusted.
        QTest::newRow("other whitespace only") << "\t\n\u001F" << true;
        QTest::newRow("Unknown") << "Unknown" << true;
        QTest::newRow("UNKNOWN") << "UNKNOWN" << true;
        QTest::newRow("inside a longer value") << "Not Specified Unknown" << true;
        QTest::newRow("CPU Unknown Rev") << "CPU Unknown Rev" << true;
        QTest::newRow("O.E.M. placeholder") << "To Be Filled By O.E.M." << false;
        QTest::newRow("Not Specified") << "Not Specified" << false;
        // The rule sees the joined list, not its items. Two modules without serials give ",",
        // which is not blank and passes, while one such module gives an empty text and does not.
        QTest::newRow("two empty list items") << "," << false;
        QTest::newRow("anonymised serial") << "--" << false;
        // Failure text counts as an ordinary value. The collection with a failing dmidecode relies
        // on this to return a record instead of throwing.
        QTest::newRow("failure text") << failure("/dev/mem: No such file or directory") << false;
    }
    void untrusted_rule() {
        QFETCH(QString, value);
        QFETCH(bool, untrusted);
        QCOMPARE(is_untrusted(value), untrusted);
    }

    void record_layouts_data() {
        QTest::addColumn<QStringList>("values");
        QTest::addColumn<QString>("expected");
        QTest::newRow("device") << QStringList{"PC-1", "S1"} << "Dev_name\nPC-1\n\nDev_serial\nS1";
        // The record still has a last line, though an empty one. The reader therefore finds an
        // empty serial number there, not an unset one.
        QTest::newRow("device, empty serial")
            << QStringList{"PC-1", ""} << "Dev_name\nPC-1\n\nDev_serial\n";
        QTest::newRow("components")
            << QStringList{"C", "m1,m2", "p1,p2", "d1", "dm1", "B", "BS"}
            << "CPU (Version)\nC\n\nMemory (Serial Number, Part Number)\nm1,m2\np1,p2\n\n"
               "Disk (Serial Number, Model Number)\nd1\ndm1\n\n"
               "Baseboard (Product Name, Serial Number)\nB\nBS";
        QTest::newRow("two processors push the lines down")
            << QStringList{"C0\nC1", ",", ",", "", "", "B", ""}
            << "CPU (Version)\nC0\nC1\n\nMemory (Serial Number, Part Number)\n,\n,\n\n"
               "Disk (Serial Number, Model Number)\n\n\n\n"
               "Baseboard (Product Name, Serial Number)\nB\n";
    }
    void record_layouts() {
        QFETCH(QStringList, values);
        QFETCH(QString, expected);
        // The number of values picks the layout: two for the device, otherwise seven for the
        // components. The seven follow FIELD_KEYS from index 2 on, an order the trust test also
        // uses to rebuild a record.
        const QString record = values.size() == 2
                                   ? device_record(values[0], values[1])
                                   : components_record(values[0], values[1], values[2], values[3],
                                                       values[4], values[5], values[6]);
        QCOMPARE(record, expected);
    }

    void results_map_is_handed_out_itself() {
        // Compares addresses, not contents: the getter must return a reference to the shared map,
        // since an insert into a copy would never reach res_dict.
        QCOMPARE(&get_res_dict(), &res_dict);
        get_res_dict().insert("Dev_name", true);
        QVERIFY(res_dict.value("Dev_name"));
    }

    // --- Memory --------------------------------------------------------------

    void memory_listing_data() {
        QTest::addColumn<QString>("source");
        // True means the fixture holds all structures and the fake dmidecode is asked for the
        // memory part. False means the fixture already is such a listing and goes straight to the
        // parser.
        QTest::addColumn<bool>("full_dump");
        QTest::addColumn<QStringList>("serials");
        QTest::addColumn<QStringList>("parts");
        const auto times = [](int n, const QString& s) { return QStringList(n, s); };
        // An empty slot adds nothing to either list, so the filled second slot comes out at index
        // 0.
        QTest::newRow("empty slot first (real -t memory)")
            << "dmidecode-memory-positivo-1empty-serial0000065D.txt" << false
            << QStringList{"0000065D"} << QStringList{"P48808GSHCRN-VK"};
        // Labels are found whether lines are indented with tabs or blanks. The dashes that fill up
        // the part number belong to the value and are kept.
        QTest::newRow("header piece skipped, blank indentation (real -t memory)")
            << "dmidecode-memory-laptop-hynix-kingmax-spaces.txt" << false
            << QStringList{"25477B84", "190020CB"}
            << QStringList{"HMAA1GS6CJR6N-XN", "GSOG42F-18----------"};
        // The old board's type 5 and 6 structures stand before the first
        // "Memory Device" and hold "Size:" lines: the header piece counts as
        // one more module, with empty serial and part numbers.
        QTest::newRow("types 5 and 6 make the header piece a module")
            << "dmidecode-t-memory-asus-p5q-types-5-6-16-17.txt" << false
            << QStringList{"", "SerNum00", "SerNum01", "SerNum02", "SerNum03"}
            << QStringList{"", "ModulePartNumber00", "ModulePartNumber01", "ModulePartNumber02",
                           "ModulePartNumber03"};
        QTest::newRow("two of four slots")
            << "dmidecode-full-desktop-2of4dimm-asrock-b460.txt" << true << times(2, "--")
            << times(2, "F4-3000C16-8GISB");
        // A slot is left out because of its Size text, so the other values printed for an empty
        // slot never reach the lists.
        QTest::newRow("empty slots with Not Specified values")
            << "dmidecode-full-laptop-thinkpad-e320-2of4-notspecified.txt" << true
            << QStringList{"B52A5D9F", "947C2F3B"}
            << QStringList{"M471B5273CH0-CH9", "M471B5273DH0-CH9"};
        // A part number of blanks is trimmed to an empty text but still takes its place, so eight
        // modules give eight entries in both lists.
        QTest::newRow("soldered, part numbers of blanks")
            << "dmidecode-full-laptop-soldered-zenbook-s14.txt" << true << times(8, "--")
            << times(8, "");
        QTest::newRow("24 slots, 8 filled")
            << "dmidecode-full-server-2cpu-24slot-dell-r730.txt" << true << times(8, "--")
            << times(8, "36ASF4G72PZ-2G3B1");
        // Expects SerNum0 to SerNum7 twice, 16 entries in all. Equal serials are not merged,
        // because each entry stands for one module.
        QStringList sun_serials, sun_parts;
        for (int cpu = 0; cpu < 2; ++cpu)
            for (int i = 0; i < 8; ++i) {
                sun_serials << QString("SerNum%1").arg(i);
                sun_parts << QString("PartNum%1").arg(i);
            }
        QTest::newRow("two arrays, repeated placeholder serials")
            << "dmidecode-full-server-2cpu-sun-x2200m2-sernum0.txt" << true << sun_serials
            << sun_parts;
    }
    void memory_listing() {
        QFETCH(QString, source);
        QFETCH(bool, full_dump);
        QFETCH(QStringList, serials);
        QFETCH(QStringList, parts);
        Machine machine;
        // The dump is set for every row, but only the full_dump rows run the tool and read it.
        machine.dmidecode(fixture(source));
        const QString listing =
            full_dump ? run_command("dmidecode -t memory") : fixture_text(source);
        // The two lists belong together by index: entry i of each describes the same module.
        const MemoryLists lists = parse_memory_listing(listing);
        QCOMPARE(lists.serials, serials);
        QCOMPARE(lists.parts, parts);
    }

    // Short listings that show one rule at a time. A piece that counts as a module adds exactly
    // one entry to each list, an empty text where its label is missing.
    void memory_listing_rules_data() {
        QTest::addColumn<QString>("listing");
        QTest::addColumn<QStringList>("serials");
        QTest::addColumn<QStringList>("parts");
        // The first module has no part number, so parts becomes "", "P2". Without the empty entry
        // P2 would move to index 0 and seem to belong to A1.
        QTest::newRow("missing Part Number line keeps lists aligned")
            << "Memory Device\n\tSize: 8 GB\n\tSerial Number: A1\n\n"
               "Memory Device\n\tSize: 8 GB\n\tSerial Number: B2\n\tPart Number: P2\n"
            << QStringList{"A1", "B2"} << QStringList{"", "P2"};
        // No empty line stands between these two devices: the listing is divided at the words
        // "Memory Device", not at blank lines.
        QTest::newRow("two modules without serials")
            << "Memory Device\n\tSize: 8 GB\n\tPart Number: P1\n"
               "Memory Device\n\tSize: 4 GB\n\tPart Number: P2\n"
            << QStringList{"", ""} << QStringList{"P1", "P2"};
        // The second serial line replaces OLD and does not add an entry. Everything after the
        // first colon is kept and trimmed, giving "N:1"; the smartctl reader differs, as it also
        // cuts at the second colon.
        QTest::newRow("later line overwrites, value after first colon")
            << "Memory Device\n\tSize: 8 GB\n\tSerial Number: OLD\n\tSerial Number:  N:1 \n"
            << QStringList{"N:1"} << QStringList{""};
        // The size label is matched in any letter case, so the piece counts as a module. The
        // serial and part labels must be written exactly, so both entries stay empty.
        QTest::newRow("size in any case, labels only as written")
            << "Memory Device\n\tSIZE: 8 GB\n\tserial number: x\n\tPart number: y\n"
            << QStringList{""} << QStringList{""};
        // The words for an empty slot drop the whole piece, even though it carries a serial
        // number.
        QTest::newRow("empty slot in other letter case")
            << "Memory Device\n\tSize: NO MODULE INSTALLED\n\tSerial Number: S\n"
            << QStringList{} << QStringList{};
        // The parser gives two empty lists for a failed command. The failure text that the memory
        // fields receive in that case therefore has to come from the collection code around it.
        QTest::newRow("failure text has no modules")
            << failure("/dev/mem: No such file or directory\n") << QStringList{} << QStringList{};
        QTest::newRow("empty listing") << "" << QStringList{} << QStringList{};
    }
    void memory_listing_rules() {
        QFETCH(QString, listing);
        QFETCH(QStringList, serials);
        QFETCH(QStringList, parts);
        const MemoryLists lists = parse_memory_listing(listing);
        QCOMPARE(lists.serials, serials);
        QCOMPARE(lists.parts, parts);
    }

    // --- Disks ---------------------------------------------------------------

    void kept_disks_data() {
        // A device is kept when its type is exactly "disk" and its tran is exactly "sata", "nvme",
        // "ssd" or "hdd". The paths keep the order of the lsblk output.
        QTest::addColumn<QString>("json");
        QTest::addColumn<QStringList>("paths");
        // A tran that is present but null only leaves the device out. A disk with no tran key at
        // all is refused with an exception.
        QTest::newRow("USB and null tran left out")
            << fixture_text("lsblk-json-desktop-nvme-usb-zram.json") << QStringList{"/dev/nvme0n1"};
        // The NVMe drive stays last, where lsblk lists it; sorting the paths would put it first
        // and change the order of the stored serials.
        QTest::newRow("SATA, NVMe, in order; USB and rom left out")
            << fixture_text("lsblk-json-mixed-sata-nvme-usb-rom.json")
            << QStringList{"/dev/sda", "/dev/sdc", "/dev/sdd", "/dev/nvme0n1"};
        // With no disk kept the result is an empty list, not an error. The untrusted value only
        // arises later, when the list becomes an empty disk field.
        QTest::newRow("virtual machine (real)")
            << fixture_text("lsblk-json-vm-zram-vda-nulltran.json") << QStringList{};
        // Only a and f pass. b fails on the case of tran and c on the case of type; d and e hold
        // numbers, which simply do not match and raise no error.
        QTest::newRow("ssd and hdd kept, other spellings not") << R"({"blockdevices": [
                 {"type": "disk", "tran": "ssd", "path": "/dev/a"},
                 {"type": "disk", "tran": "SATA", "path": "/dev/b"},
                 {"type": "Disk", "tran": "sata", "path": "/dev/c"},
                 {"type": 1, "tran": "sata", "path": "/dev/d"},
                 {"type": "disk", "tran": 5, "path": "/dev/e"},
                 {"type": "disk", "tran": "hdd", "path": "/dev/f"}]})"
                                                               << QStringList{"/dev/a", "/dev/f"};
        // Keys are needed step by step: tran only once the type is "disk", and path only once the
        // tran is a kept one. So a rom without tran and a USB disk without path are both accepted.
        QTest::newRow("no tran needed on other types, no path on disks left out")
            << R"({"blockdevices": [{"type": "rom"}, {"type": "disk", "tran": "usb"}]})"
            << QStringList{};
        QTest::newRow("no devices") << R"({"blockdevices": []})" << QStringList{};
    }
    void kept_disks() {
        QFETCH(QString, json);
        QFETCH(QStringList, paths);
        QCOMPARE(kept_disk_paths(json), paths);
    }

    // These inputs must throw, because an empty list would be read as a computer without disks.
    void lsblk_output_refused_data() {
        QTest::addColumn<QString>("json");
        // Failure text is not JSON, so a failing lsblk stops the collection, whereas a failing
        // dmidecode leaves its text as a value.
        QTest::newRow("failure text") << failure("lsblk: unknown column: PATH\n");
        QTest::newRow("empty output") << "";
        QTest::newRow("no blockdevices") << "{}";
        QTest::newRow("blockdevices not an array") << R"({"blockdevices": {}})";
        QTest::newRow("top-level array") << R"([{"blockdevices": []}])";
        QTest::newRow("device not an object") << R"({"blockdevices": ["sda"]})";
        // The type is needed on every device, since it decides whether the other keys are looked
        // at.
        QTest::newRow("device without type")
            << R"({"blockdevices": [{"name": "sda", "tran": "sata", "path": "/dev/sda"}]})";
        QTest::newRow("disk without tran (real, no TRAN column)")
            << fixture_text("lsblk-json-azure-vm-notran-compact.json");
        QTest::newRow("kept disk without path (real, no PATH column)")
            << fixture_text("lsblk-json-tran-nvme-zram-hwbench.json");
        // A wrong JSON type is refused here, though it is tolerated for type and tran: by this
        // point the disk is already kept and smartctl needs a real path.
        QTest::newRow("path not a text")
            << R"({"blockdevices": [{"type": "disk", "tran": "nvme", "path": null}]})";
    }
    void lsblk_output_refused() {
        QFETCH(QString, json);
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, kept_disk_paths(json));
    }

    // Each row is the output and error output of one smartctl run. A line holding "Model" goes to
    // the models and any other chosen line to the serials. The value is the trimmed text between
    // the first and second colon, or "-" when there is no colon.
    void disk_values_data() {
        QTest::addColumn<QString>("out");
        QTest::addColumn<QString>("err");
        QTest::addColumn<QStringList>("serials");
        QTest::addColumn<QStringList>("models");
        QTest::newRow("NVMe (real)")
            << fixture_text("smartctl-nvme-twsc-1tb.txt") << "" << QStringList{"TTSQA253HX07141"}
            << QStringList{"TWSC TSC3AN1T0-F2T60S"};
        QTest::newRow("SATA SSD (real)") << fixture_text("smartctl-sata-ssd-liteon-512gb.txt") << ""
                                         << QStringList{"TW0HN71H5508549A1220"}
                                         << QStringList{"LITEONIT LCT-512L9S-11 2.5 7mm 512GB"};
        // The serial label is matched in any letter case. This output has no line with "Model",
        // and no empty entry is added for it, so the two lists can differ in length.
        QTest::newRow("SAS, lower-case serial label (real)")
            << fixture_text("smartctl-i-sas-hdd-hp-eg0600.txt") << ""
            << QStringList{"EA01PB107H5K1103"} << QStringList{};
        // When neither stream gives a line, the drive still adds one empty serial, so it leaves a
        // trace in the joined value.
        QTest::newRow("failing drive, no error output (real)")
            << fixture_text("smartctl-error-dvd-mandatory-cmd-failed.txt") << "" << QStringList{""}
            << QStringList{};
        QTest::newRow("no output at all") << ""
                                          << "" << QStringList{""} << QStringList{};
        // Of this error text only the words before its own first colon are kept; the device path
        // and the reason after it are lost.
        QTest::newRow("error output cut at its second colon")
            << ""
            << "Smartctl open device: /dev/sdz failed: No such device\n"
            << QStringList{"Smartctl open device"} << QStringList{};
        // One drive gives two serial entries here: "first: a" leaves "first", and "second" has no
        // colon and leaves "-". The number of serials is therefore not a count of drives.
        QTest::newRow("every error line counts") << ""
                                                 << "first: a\nsecond\n"
                                                 << QStringList{"first", "-"} << QStringList{};
        // Error output is used only when no line of the normal output fits, so a warning cannot
        // add an entry beside a real serial number.
        QTest::newRow("error output ignored when a line matches")
            << "Serial Number: S1\n"
            << "warning: odd\n"
            << QStringList{"S1"} << QStringList{};
        QTest::newRow("line without colon") << "Serial Number S1\n"
                                            << "" << QStringList{"-"} << QStringList{};
        QTest::newRow("serial holding a colon is cut") << "Serial Number:    AB:CD:EF\n"
                                                       << "" << QStringList{"AB"} << QStringList{};
        // Only the exact spelling "Model" marks a model. The other two lines are still picked out,
        // because that search ignores letter case, and so X1 and X2 end up among the serials.
        QTest::newRow("Model with capital M only")
            << "Device model: X1\nMODEL NUMBER: X2\nModel Number: X3\n"
            << "" << QStringList{"X1", "X2"} << QStringList{"X3"};
    }
    void disk_values() {
        QFETCH(QString, out);
        QFETCH(QString, err);
        QFETCH(QStringList, serials);
        QFETCH(QStringList, models);
        DiskLists lists;
        // Two steps: the first picks the lines of one drive, the second adds their values to the
        // lists passed in.
        add_disk_values(disk_identity_lines(out, err), lists);
        QCOMPARE(lists.serials, serials);
        QCOMPARE(lists.models, models);
    }

    // --- Commands ------------------------------------------------------------

    void run_command_result_data() {
        // The commands are run by a shell, so quoting, redirection and "$$" work in them. Status 0
        // gives the normal output; anything else gives the failure text with the error output.
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("expected");
        // The final line feed and outer blanks are kept, so callers that want a bare value have to
        // trim it.
        QTest::newRow("output untrimmed") << "printf ' a b \\n'"
                                          << " a b \n";
        // CR LF and a lone CR each become one LF. The ending CR CR LF is thus two line ends, which
        // gives the two line feeds after c.
        QTest::newRow("CR LF and lone CR") << R"(printf 'a\r\nb\rc\r\r\n')"
                                           << "a\nb\nc\n\n";
        // The three bytes are the UTF-8 byte order mark. A QStringDecoder with default flags drops
        // it at the start of the input, so keeping it takes deliberate handling.
        QTest::newRow("BOM kept") << R"(printf '\357\273\277x')" << QStringLiteral("\uFEFFx");
        QTest::newRow("Cyrillic") << "printf 'Плата'"
                                  << "Плата";
        QTest::newRow("error output ignored on success") << "printf ok; printf warn >&2"
                                                         << "ok";
        // On failure the normal output "out" is dropped, and line ends in the error output are
        // changed as in normal output: the lone CR at the end becomes a line feed.
        QTest::newRow("failure gives error output")
            << R"(printf out; printf 'no such\r\nthing\r' >&2; exit 3)"
            << failure("no such\nthing\n");
        QTest::newRow("failure without error output") << "exit 1" << failure("");
        // "$$" is the shell's own process, so the shell dies without an exit status. That counts
        // as a failure, and the output written before it is lost.
        QTest::newRow("killed by a signal") << "printf partial; kill -KILL $$" << failure("");
        // The expected wording, with the line number 1, is how dash reports it. On a system where
        // /bin/sh is another shell the message differs and this row fails.
        QTest::newRow("command not found")
            << "no-such-tool-here -s x" << failure("/bin/sh: 1: no-such-tool-here: not found\n");
    }
    void run_command_result() {
        QFETCH(QString, command);
        QFETCH(QString, expected);
        QCOMPARE(run_command(command), expected);
    }

    // Decoding is strict: bad bytes raise an exception and are not replaced. The output of
    // smartctl is treated more leniently, as a later test shows.
    void run_command_invalid_utf8_data() {
        QTest::addColumn<QString>("command");
        QTest::newRow("output, status 0") << R"(printf 'a\377b')";
        // The error output is decoded even when the command succeeds and its text goes unused, so
        // bad bytes there still throw.
        QTest::newRow("error output, status 0") << R"(printf ok; printf '\377' >&2)";
        QTest::newRow("error output, status 1") << R"(printf '\377' >&2; exit 1)";
        // The last byte opens a two-byte sequence that never ends. A decoder that keeps state
        // reports this only if it is asked after the last input.
        QTest::newRow("sequence cut off at the end") << R"(printf 'a\303')";
        // The bytes have the right shape for a three-byte sequence but give U+D800, half of a
        // surrogate pair, which UTF-8 does not allow.
        QTest::newRow("encoded surrogate") << R"(printf '\355\240\200')";
        // Two bytes spell "/", which fits in one. UTF-8 allows only the shortest form.
        QTest::newRow("overlong form") << R"(printf '\300\257')";
    }
    void run_command_invalid_utf8() {
        QFETCH(QString, command);
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, run_command(command));
    }

    // --- Collection through the fake tools -----------------------------------

    void desktop_records_byte_exact() {
        Machine machine;
        // Logging is switched on before the first tool runs, so the log checked at the end is
        // complete.
        machine.log_calls();
        machine.dmidecode(fixture("dmidecode-full-desktop-2of4dimm-asrock-b460.txt"));
        machine.lsblk(fixture("lsblk-json-desktop-nvme-usb-zram.json"));
        machine.smartctl("nvme0n1", fixture("smartctl-nvme-twsc-1tb.txt"));
        // The USB drive has an answer ready, so if it were wrongly asked its serial number would
        // show in the record.
        machine.smartctl("sda", fixture("smartctl-usb-hdd-wd-mypassport-anon.txt"));

        // The device values are collected first. sys_dict keeps the order of insertion, so the
        // reverse order would fail the FIELD_KEYS check below.
        QCOMPARE(get_device_data_s().toUtf8(), DESKTOP_DEVICE.toUtf8());
        QCOMPARE(get_device_components_data_s().toUtf8(), DESKTOP_COMPONENTS.toUtf8());

        QCOMPARE(sys_dict.keys, FIELD_KEYS);
        QCOMPARE(sys_dict.value("Memory (Part Number)"), "F4-3000C16-8GISB,F4-3000C16-8GISB");
        // One logged call proves that the USB drive was never asked, which the record alone could
        // not show.
        QCOMPARE(machine.calls().filter("smartctl"), QStringList{"smartctl -a /dev/nvme0n1"});
    }

    void disks_follow_lsblk_order() {
        Machine machine;
        machine.dmidecode(fixture("dmidecode-full-desktop-2of4dimm-asrock-b460.txt"));
        machine.lsblk(fixture("lsblk-json-mixed-sata-nvme-usb-rom.json"));
        machine.smartctl("sda", fixture("smartctl-sata-ssd-liteon-512gb.txt"));
        machine.smartctl("sdb", fixture("smartctl-usb-hdd-wd-mypassport-anon.txt"));
        machine.smartctl("sdc", fixture("smartctl-sata-hdd-seagate-exos-2tb.txt"));
        machine.smartctl("sdd", fixture("smartctl-error-dvd-mandatory-cmd-failed.txt"));
        // The exit status of smartctl is a set of bits and can be nonzero beside useful output, so
        // a status of 2 must not stop the collection.
        machine.smartctl_status("sdd", 2);
        machine.smartctl("nvme0n1", fixture("smartctl-nvme-twsc-1tb.txt"));

        get_device_components_data_s();
        // The order is sda, sdc, sdd, nvme0n1. sdd yields no identity line and leaves the empty
        // third item between two commas, and sdb is missing because it is a USB drive.
        QCOMPARE(sys_dict.value("Disk (Serial Number)"),
                 "TW0HN71H5508549A1220,WS10SM2A,,TTSQA253HX07141");
        // Three models stand against four serials, since sdd adds no model. The third model
        // belongs to the fourth serial, so the two fields cannot be paired by position.
        QCOMPARE(sys_dict.value("Disk (Model Number)"),
                 "LITEONIT LCT-512L9S-11 2.5 7mm 512GB,ST2000NM000A-2J2100,TWSC TSC3AN1T0-F2T60S");
    }

    void device_path_reaches_smartctl_as_one_argument() {
        Machine machine;
        machine.log_calls();
        // This file would come into being if a shell ever read the device path as a command.
        const QString pwned = machine.path() + "/PWNED";
        // Blanks, a semicolon and "$(id)" all mean something to a shell. The part after the last
        // slash is "PWNED $(id)", the name the fake answer is stored under.
        const QString path = "/dev/sda; touch " + pwned + " $(id)";
        machine.dmidecode(fixture("dmidecode-full-desktop-2of4dimm-asrock-b460.txt"));
        // The path is pasted into the JSON text without escaping, which works only while it holds
        // no quote or backslash.
        machine.lsblk(
            QString(R"({"blockdevices": [{"type": "disk", "tran": "sata", "path": "%1"}]})")
                .arg(path)
                .toUtf8());
        // The fake answers by the file name of its second argument.
        machine.smartctl("PWNED $(id)", fixture("smartctl-nvme-twsc-1tb.txt"));

        get_device_components_data_s();
        QCOMPARE(sys_dict.value("Disk (Serial Number)"), "TTSQA253HX07141");
        // The path stands in the log unchanged: "$(id)" was not expanded and the text after the
        // semicolon was not split off.
        QCOMPARE(machine.calls().filter("smartctl"), QStringList{"smartctl -a " + path});
        QVERIFY(!QFile::exists(pwned));
    }

    void smartctl_that_cannot_start() {
        Machine machine;
        // Holds links to two of the three fakes only. It must live until the collection is done,
        // because the folder is deleted with the object.
        QTemporaryDir bin;
        for (const QString tool : {"dmidecode", "lsblk"})
            QVERIFY(QFile::link(FAKES + '/' + tool, bin.filePath(tool)));
        // Replaces the PATH from init(), so the folder with the fake smartctl is no longer
        // searched. The test needs /usr/bin and /bin to hold no smartctl, or that one would be
        // started.
        qputenv("PATH", (bin.path() + ':' + SYSTEM_PATH).toLocal8Bit());
        machine.dmidecode(fixture("dmidecode-full-desktop-2of4dimm-asrock-b460.txt"));
        machine.lsblk(fixture("lsblk-json-desktop-nvme-usb-zram.json"));

        // The empty model field makes the record untrusted; the message stored as the serial
        // number would pass the rule by itself. Both values can still be read afterwards, as
        // sys_dict is filled before the exception.
        QVERIFY_THROWS_EXCEPTION(InvalidDMIError, get_device_components_data_s());
        QCOMPARE(sys_dict.value("Disk (Serial Number)"), "smartctl could not be started");
        QCOMPARE(sys_dict.value("Disk (Model Number)"), "");
    }

    void smartctl_output_with_invalid_bytes() {
        Machine machine;
        machine.dmidecode(fixture("dmidecode-full-desktop-2of4dimm-asrock-b460.txt"));
        machine.lsblk(fixture("lsblk-json-desktop-nvme-usb-zram.json"));
        // The blank after \xff ends the hex escape; a letter from a to f there would be taken as
        // part of it.
        const char out[] = "Model Number:   TWSC \xff TSC3\r\nSerial Number:  TT\0SQ\r\n";
        // The size is passed because the text holds a NUL, at which a plain C string would end.
        // One is subtracted for the closing NUL the compiler adds. The bad byte in the error
        // output must not throw either.
        machine.smartctl("nvme0n1", QByteArray(out, sizeof out - 1), "\xfe\n");

        get_device_components_data_s();
        // The invalid byte becomes one U+FFFD and the rest of the value is kept, unlike in
        // run_command, where it would raise an exception.
        QCOMPARE(sys_dict.value("Disk (Model Number)"), QStringLiteral("TWSC \uFFFD TSC3"));
        // The NUL is removed from the value and the characters around it close up.
        QCOMPARE(sys_dict.value("Disk (Serial Number)"), "TTSQ");
    }

    void failing_dmidecode_gives_failure_text_values() {
        Machine machine;
        machine.dmidecode_fails(fixture("dmidecode-s-stderr-no-devmem.txt"));
        machine.lsblk(fixture("lsblk-json-desktop-nvme-usb-zram.json"));
        machine.smartctl("nvme0n1", fixture("smartctl-nvme-twsc-1tb.txt"));
        // Has no final line feed, because collected values are trimmed.
        const QString value = failure("/dev/mem: No such file or directory");

        // No exception is expected: the text is neither blank nor does it hold "unknown".
        QCOMPARE(get_device_data_s(), device_record(value, value));
        // The memory listing's failure gives both memory fields its words, as
        // every other failed tool's fields get theirs, not an empty list.
        QCOMPARE(get_device_components_data_s(),
                 components_record(value, value, value, "TTSQA253HX07141", "TWSC TSC3AN1T0-F2T60S",
                                   value, value));
        QCOMPARE(sys_dict.keys, FIELD_KEYS);
    }

    // The record column matters for untrusted rows too, since the exception carries the full
    // record.
    void device_trust_data() {
        QTest::addColumn<QByteArray>("dump");
        QTest::addColumn<QString>("record");
        QTest::addColumn<bool>("untrusted");
        const QByteArray system = "Handle 0x0001, DMI type 1, 27 bytes\nSystem Information\n";
        QTest::newRow("serial Unknown")
            << system + "\tProduct Name: PC-9\n\tSerial Number: Unknown\n"
            << "Dev_name\nPC-9\n\nDev_serial\nUnknown" << true;
        // The blanks are trimmed away, so the second line of the record is empty and the name
        // counts as untrusted.
        QTest::newRow("product name of blanks")
            << system + "\tProduct Name:      \n\tSerial Number: S-1\n"
            << "Dev_name\n\n\nDev_serial\nS-1" << true;
        QTest::newRow("O.E.M. placeholder trusted")
            << system + "\tProduct Name: PC-9\n\tSerial Number: To Be Filled By O.E.M.\n"
            << "Dev_name\nPC-9\n\nDev_serial\nTo Be Filled By O.E.M." << false;
    }
    void device_trust() {
        QFETCH(QByteArray, dump);
        QFETCH(QString, record);
        QFETCH(bool, untrusted);
        Machine machine;
        machine.dmidecode(dump);
        if (untrusted) {
            // The macro proves that the call throws but does not hand over the exception. The
            // second call exists only to catch it and read the record.
            QVERIFY_THROWS_EXCEPTION(InvalidDMIError, get_device_data_s());
            try {
                get_device_data_s();
            } catch (const InvalidDMIError& e) {
                QCOMPARE(e.record(), record);
            }
        } else {
            QCOMPARE(get_device_data_s(), record);
        }
        // The values are stored whether or not the record is trusted, and collecting twice does
        // not double a key.
        QCOMPARE(sys_dict.keys, FIELD_KEYS.mid(0, 2));
    }

    void components_trust_data() {
        using Serials = QList<std::optional<QString>>;
        QTest::addColumn<QByteArray>("dump");
        QTest::addColumn<QString>("lsblk");
        QTest::addColumn<QString>("memory_serials");
        QTest::addColumn<bool>("untrusted");
        const QString nvme = "lsblk-json-desktop-nvme-usb-zram.json";
        QTest::newRow("trusted") << small_dump("Core X", "BS-1", Serials{"A1", "B2"}) << nvme
                                 << "A1,B2" << false;
        // No listed device has a kept tran, so both disk fields are empty and the record is
        // untrusted.
        QTest::newRow("no disk at all")
            << small_dump("Core X", "BS-1", Serials{"A1"}) << "lsblk-json-vm-zram-vda-nulltran.json"
            << "A1" << true;
        // One module without a serial gives a list with one empty text, which joins to an empty
        // value and is untrusted.
        QTest::newRow("single module without serial")
            << small_dump("Core X", "BS-1", Serials{std::nullopt}) << nvme << "" << true;
        // Two empty serials join to ",", which is not blank, so the same defect on two modules is
        // accepted.
        QTest::newRow("two modules without serials")
            << small_dump("Core X", "BS-1", Serials{std::nullopt, std::nullopt}) << nvme << ","
            << false;
        QTest::newRow("processor with unknown")
            << small_dump("CPU Unknown Rev", "BS-1", Serials{"A1"}) << nvme << "A1" << true;
        // The baseboard serial is the last field, so this row fails if the check stops before the
        // end of the list.
        QTest::newRow("empty last value")
            << small_dump("Core X", "", Serials{"A1"}) << nvme << "A1" << true;
    }
    void components_trust() {
        QFETCH(QByteArray, dump);
        QFETCH(QString, lsblk);
        QFETCH(QString, memory_serials);
        QFETCH(bool, untrusted);
        Machine machine;
        machine.dmidecode(dump);
        machine.lsblk(fixture(lsblk));
        machine.smartctl("nvme0n1", fixture("smartctl-nvme-twsc-1tb.txt"));
        sys_dict.insert("Dev_name", "Unknown"); // device values are not looked at here

        QString record;
        // The record is taken from the return value or from the exception, so the checks below
        // hold for both outcomes.
        try {
            record = get_device_components_data_s();
            QVERIFY(!untrusted);
        } catch (const InvalidDMIError& e) {
            QVERIFY(untrusted);
            record = e.record();
        }
        // Dev_name was inserted first and keeps its place; collecting the components adds only its
        // own seven keys.
        QCOMPARE(sys_dict.keys, QStringList{"Dev_name"} + FIELD_KEYS.mid(2));
        QCOMPARE(sys_dict.value("Memory (Serial Number)"), memory_serials);
        // Rebuilds the record from sys_dict to show that the returned text and the stored values
        // agree.
        QStringList values;
        for (const QString& key : FIELD_KEYS.mid(2))
            values.append(sys_dict.value(key));
        QCOMPARE(record, components_record(values[0], values[1], values[2], values[3], values[4],
                                           values[5], values[6]));
    }

    // An lsblk output that cannot be used must not be reported as an untrusted value: that
    // exception carries a finished record, and here there is none.
    void lsblk_failure_is_not_an_untrusted_value() {
        Machine machine;
        machine.dmidecode(fixture("dmidecode-full-desktop-2of4dimm-asrock-b460.txt"));
        machine.lsblk(fixture("lsblk-json-azure-vm-notran-compact.json"));
        // InvalidDMIError is caught first, so it cannot reach the broader handler and pass for the
        // expected error.
        try {
            get_device_components_data_s();
            QFAIL("a disk without \"tran\" must stop the collection");
        } catch (const InvalidDMIError&) {
            QFAIL("not an untrusted value");
        } catch (const std::runtime_error&) {
        }
    }

    // --- Comparison ----------------------------------------------------------

    void stored_values_data() {
        QTest::addColumn<bool>("components");
        QTest::addColumn<QString>("record");
        QTest::addColumn<QStringList>("expected");
        const QString u = UNSET;
        QTest::newRow("device record")
            << false << DESKTOP_DEVICE << QStringList{"tobefilledbyo.e.m.", "--"};
        QTest::newRow("device: empty record") << false << "" << QStringList{u, u};
        QTest::newRow("device: header missing")
            << false << "Dev_name\nPC 1" << QStringList{"pc1", u};
        // A header with no line after it leaves the field unset; the next row shows that one final
        // line feed is enough to make it empty instead.
        QTest::newRow("device: ends right after a header")
            << false << "Dev_name\nPC 1\n\nDev_serial" << QStringList{"pc1", u};
        QTest::newRow("device: final LF gives an empty value line")
            << false << "Dev_name\nPC 1\n\nDev_serial\n"
            << QStringList{"pc1", ""};
        QTest::newRow("device: value line holding a keyword is a value")
            << false << "Dev_name\nDev_serial\nDev_serial\nS" << QStringList{"dev_serial", "s"};
        // A keyword anywhere in the line opens a section, so the third header counts and B
        // replaces A.
        QTest::newRow("device: later header overwrites")
            << false << "Dev_name\nA\nDev_serial\nS\nmore Dev_name:\nB" << QStringList{"b", "s"};
        // A value is replaced only when a new value line is read; an open header at the end clears
        // nothing.
        QTest::newRow("device: later header left open keeps the value")
            << false << "Dev_name\nA\nDev_serial\nS\nDev_name" << QStringList{"a", "s"};
        QTest::newRow("device: CR LF lines")
            << false << "Dev_name\r\nPC 1\r\n\r\nDev_serial\r\nS1\r\n"
            << QStringList{"pc1", "s1"};

        QTest::newRow("components record") << true << DESKTOP_COMPONENTS
                                           << QStringList{"intel(r)core(tm)i5-10400fcpu@2.90ghz",
                                                          "--,--",
                                                          "f4-3000c16-8gisb,f4-3000c16-8gisb",
                                                          "ttsqa253hx07141",
                                                          "twsctsc3an1t0-f2t60s",
                                                          "b460steellegend",
                                                          "--"};
        QTest::newRow("components: empty record") << true << "" << QStringList(7, u);
        // The processor line holds "CPU" but is read as a value. The two empty lines after Memory
        // are its two values, and the final line feed supplies the empty baseboard serial.
        QTest::newRow("components: value line holding CPU, empty values")
            << true
            << "CPU (Version)\nIntel(R) Core(TM) i5 CPU\nMemory\n\n\nDisk\nD 1\nM 1\nBaseboard\nB\n"
            << QStringList{"intel(r)core(tm)i5cpu", "", "", "d1", "m1", "b", ""};
        // The processor section takes a single line, so after C1 the search is on again. The note
        // contains "CPU", opens the section anew, and C2 replaces C1.
        QTest::newRow("components: stray CPU line restarts the capture")
            << true << "CPU (Version)\nC1\nnote about the CPU\nC2"
            << QStringList{"c2", u, u, u, u, u, u};
        QTest::newRow("components: ends after the first of two value lines")
            << true << "CPU\nC\nMemory\nS1,S2\nP1,P2\nDisk\nD1\nM1\nBaseboard\nB"
            << QStringList{"c", "s1,s2", "p1,p2", "d1", "m1", "b", u};
        QTest::newRow("components: ends right after a header")
            << true << "CPU\nC\nBaseboard" << QStringList{"c", u, u, u, u, u, u};
        // Each value is stored as soon as its line is read. S2 replaces S1, but no second line
        // follows, so P1 from the earlier section stays.
        QTest::newRow("components: second Memory header cut short")
            << true << "Memory\nS1\nP1\nMemory\nS2" << QStringList{u, "s2", "p1", u, u, u, u};
        // The processor keyword is tried before the memory one. It takes only X, and Y is then an
        // ordinary line without a keyword.
        QTest::newRow("components: first rule wins on a line with two keywords")
            << true << "Memory and CPU\nX\nY" << QStringList{"x", u, u, u, u, u, u};
        QTest::newRow("components: extra lines between sections change nothing")
            << true
            << "Intro\nCPU\nC\n\nnotes\nMemory\nS\nP\nmore notes\nDisk\nD\nM\nBaseboard\nB\nBS\nend"
            << QStringList{"c", "s", "p", "d", "m", "b", "bs"};
    }
    void stored_values() {
        QFETCH(bool, components);
        QFETCH(QString, record);
        QFETCH(QStringList, expected);
        // The first two keys belong to the device record and the other seven to the components
        // record.
        const QStringList keys = components ? FIELD_KEYS.mid(2) : FIELD_KEYS.mid(0, 2);
        const StoredValues values =
            components ? stored_components_values(record) : stored_device_values(record);
        QCOMPARE(shown(values, keys), expected);
    }

    // The system column lists nine values in FIELD_KEYS order, and the results column has one
    // digit per field in that same order.
    void comparison_data() {
        QTest::addColumn<QStringList>("system");
        QTest::addColumn<QString>("device");
        QTest::addColumn<QString>("components");
        QTest::addColumn<QString>("results");
        const QStringList desktop = {"To Be Filled By O.E.M.",
                                     "--",
                                     "Intel(R) Core(TM) i5-10400F CPU @ 2.90GHz",
                                     "--,--",
                                     "F4-3000C16-8GISB,F4-3000C16-8GISB",
                                     "TTSQA253HX07141",
                                     "TWSC TSC3AN1T0-F2T60S",
                                     "B460 Steel Legend",
                                     "--"};
        // Copies the desktop values and changes one; the number is the index in FIELD_KEYS, for
        // example 3 for the memory serials and 6 for the disk models.
        const auto with = [&](int field, const QString& value) {
            QStringList system = desktop;
            system[field] = value;
            return system;
        };
        const auto stored = [](const QString& memory, const QString& disk_models) {
            return components_record("Intel(R) Core(TM) i5-10400F CPU @ 2.90GHz", memory,
                                     "F4-3000C16-8GISB,F4-3000C16-8GISB", "TTSQA253HX07141",
                                     disk_models, "B460 Steel Legend", "--");
        };
        const QString model = "TWSC TSC3AN1T0-F2T60S";
        QTest::newRow("same computer")
            << desktop << DESKTOP_DEVICE << DESKTOP_COMPONENTS << "111111111";
        QTest::newRow("blanks and letter case ignored")
            << with(6, "SAMSUNG SSD 860 EVO") << DESKTOP_DEVICE
            << stored("--,--", "Samsung SSD 860 EVO") << "111111111";
        // Lists are split at commas and each item is normalised, so "B2, A1" and "A1,B2" hold the
        // same items.
        QTest::newRow("list order ignored")
            << with(3, "A1,B2") << DESKTOP_DEVICE << stored("B2, A1", model) << "111111111";
        // Items are compared with their counts: A1 once against A1 twice is a mismatch, so the
        // fourth digit is 0.
        QTest::newRow("repeated item is not one item")
            << with(3, "A1") << DESKTOP_DEVICE << stored("A1,A1", model) << "111011111";
        // The system value holds a line feed between the two names, while the reader takes only
        // one processor line from a record. Even this computer's own record would not match.
        QTest::newRow("two processors never match")
            << with(2, "Intel(R) Core(TM) i5-10400F CPU @ 2.90GHz\n"
                       "Intel(R) Core(TM) i5-10400F CPU @ 2.90GHz")
            << DESKTOP_DEVICE << DESKTOP_COMPONENTS << "110111111";
        // The text is copied first because replace() changes the string it is called on. The
        // header is then followed by an empty line, which gives an empty value that equals the
        // empty system value.
        QTest::newRow("empty stored processor matches empty system value")
            << with(2, "") << DESKTOP_DEVICE
            << QString(DESKTOP_COMPONENTS).replace("Intel(R) Core(TM) i5-10400F CPU @ 2.90GHz", "")
            << "111111111";
        QTest::newRow("empty stored processor against a value")
            << desktop << DESKTOP_DEVICE
            << QString(DESKTOP_COMPONENTS).replace("Intel(R) Core(TM) i5-10400F CPU @ 2.90GHz", "")
            << "110111111";
        QTest::newRow("other serial number")
            << with(1, "SN-2") << DESKTOP_DEVICE << DESKTOP_COMPONENTS << "101111111";
        // Unset fields never match, yet each one still gets an entry in res_dict, so all nine
        // digits are there.
        QTest::newRow("empty stored records") << desktop << ""
                                              << ""
                                              << "000000000";
        QTest::newRow("records ending in a header line keep their values")
            << desktop << DESKTOP_DEVICE + "\nDev_name" << DESKTOP_COMPONENTS + "\nCPU"
            << "111111111";
        // The repeated section stores the same serials again and ends before a part number line,
        // so the earlier part numbers stay and still match.
        QTest::newRow("second Memory header with one line keeps the part numbers")
            << desktop << DESKTOP_DEVICE << DESKTOP_COMPONENTS + "\n\nMemory\n--,--"
            << "111111111";
        // The device record ends at its second header and the components record loses its last
        // line. The second and ninth fields are unset, which gives the two zeros.
        QTest::newRow("stored records cut short")
            << desktop << "Dev_name\nTo Be Filled By O.E.M.\nDev_serial"
            << DESKTOP_COMPONENTS.left(DESKTOP_COMPONENTS.lastIndexOf('\n')) << "101111110";
    }
    void comparison() {
        QFETCH(QStringList, system);
        QFETCH(QString, device);
        QFETCH(QString, components);
        QFETCH(QString, results);
        // Fills the system side by hand, so no tool is run. This must come before compare_info,
        // which reads it.
        for (qsizetype i = 0; i < FIELD_KEYS.size(); ++i)
            sys_dict.insert(FIELD_KEYS[i], system[i]);
        compare_info(1, device);
        compare_info(2, components);
        QCOMPARE(res_dict.keys, FIELD_KEYS);
        QCOMPARE(results_as_digits(), results);
    }

    // What a front end is given per field: the stored value as stored, and for
    // a list field the items each side has that the other lacks.
    void field_results_data() {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("stored_components");
        QTest::addColumn<QString>("system");
        QTest::addColumn<QString>("stored");
        QTest::addColumn<bool>("match");
        QTest::addColumn<QStringList>("missing");
        QTest::addColumn<QStringList>("unexpected");
        const QString disk = "Disk (Serial Number)";
        // All values but the disk serials are fixed, so a row varies only what it tests.
        const auto record = [](const QString& disk_serials) {
            return components_record("C", "S", "P", disk_serials, "M", "B", "BS");
        };
        // The missing items are those stored but not found in the system; the unexpected ones are
        // found but not stored.
        QTest::newRow("swapped disk")
            << disk << record("TW0HN71H5508549A1220") << "WS10SM2A"
            << "TW0HN71H5508549A1220" << false << QStringList{"TW0HN71H5508549A1220"}
            << QStringList{"WS10SM2A"};
        // CD34 and cd34 pair up in normalised form. The item left over is reported as it was
        // stored, inner blank included, so that a user can recognise it.
        QTest::newRow("one of two disks gone, written differently")
            << disk << record("AB 12, CD34") << "cd34"
            << "AB 12, CD34" << false << QStringList{"AB 12"} << QStringList{};
        // One A1 pairs with the system's single A1, and the second is left over as missing.
        QTest::newRow("a repeated item counts twice")
            << disk << record("A1,A1") << "A1"
            << "A1,A1" << false << QStringList{"A1"} << QStringList{};
        QTest::newRow("same items in another order")
            << disk << record("B2,A1") << "A1,B2"
            << "B2,A1" << true << QStringList{} << QStringList{};
        // A field that is not a list leaves both item lists empty even on a mismatch. The record's
        // "D" is a disk serial here; the stored value under test is the fixed "BS".
        QTest::newRow("single field has no items")
            << "Baseboard (Serial Number)" << record("D") << "OTHER"
            << "BS" << false << QStringList{} << QStringList{};
    }
    void field_results() {
        QFETCH(QString, key);
        QFETCH(QString, stored_components);
        QFETCH(QString, system);
        QFETCH(QString, stored);
        QFETCH(bool, match);
        QFETCH(QStringList, missing);
        QFETCH(QStringList, unexpected);
        // The other fields are set to an empty text, so most of them do not match; only the result
        // for the tested key is looked at.
        for (const QString& k : FIELD_KEYS)
            sys_dict.insert(k, k == key ? system : QString());
        compare_info(1, DESKTOP_DEVICE);
        compare_info(2, stored_components);
        // The full name is needed because this slot has the same name and hides the function
        // inside the class. The call passes only stored records, so the system side comes from the
        // shared maps filled above.
        const QList<FieldResult> results =
            check_configuration::field_results(DESKTOP_DEVICE, stored_components);
        // Results come in FIELD_KEYS order, so the index of the key finds its entry.
        const FieldResult& r = results.at(FIELD_KEYS.indexOf(key));
        QCOMPARE(r.key, key);
        QCOMPARE(r.stored.value_or(UNSET), stored);
        QCOMPARE(r.stored_normalised.value_or(UNSET), normalised(stored));
        QCOMPARE(r.match, match);
        QCOMPARE(r.missing, missing);
        QCOMPARE(r.unexpected, unexpected);
    }

    // An untrusted record is handed over whole, whatever characters it holds.
    void untrusted_record_keeps_a_nul() {
        // Takes the place of starting a process. It ignores the program name and answers by the
        // end of the last argument: the product name gets one text, any other request "Unknown".
        const process::Runner run = [](const QString&, const QStringList& arguments) {
            process::Result r;
            // A result counts as success only if the process started, ended normally and returned
            // 0, so all three are set.
            r.started = r.normal_exit = true;
            r.exit_code = 0;
            // The length 6 counts P, C, the NUL, the blank, 1 and the line feed. Without it the
            // bytes would end at the NUL.
            r.out = arguments.last().endsWith("product-name") ? QByteArray("PC\0 1\n", 6)
                                                              : QByteArray("Unknown\n");
            return r;
        };
        try {
            detail::get_device_data_s(run);
            QFAIL("an unknown serial number is untrusted");
        } catch (const InvalidDMIError& e) {
            // The expected text has 5 bytes: the final line feed is trimmed and the NUL inside
            // stays, unlike in smartctl values, which lose it.
            QCOMPARE(e.record(), device_record(QString::fromUtf8("PC\0 1", 5), "Unknown"));
        }
    }

    // The number 1 selects the device record; the other numbers tried here, 0 and -1 included,
    // select the components.
    void compare_info_dispatch_data() {
        QTest::addColumn<int>("file_num");
        QTest::addColumn<QStringList>("keys");
        QTest::newRow("1: device") << 1 << FIELD_KEYS.mid(0, 2);
        QTest::newRow("2: components") << 2 << FIELD_KEYS.mid(2);
        QTest::newRow("0: components") << 0 << FIELD_KEYS.mid(2);
        QTest::newRow("-1: components") << -1 << FIELD_KEYS.mid(2);
    }
    void compare_info_dispatch() {
        QFETCH(int, file_num);
        QFETCH(QStringList, keys);
        // Both records are joined into one text, so either reader would find its values. The keys
        // in res_dict then show which one ran.
        compare_info(file_num, DESKTOP_DEVICE + '\n' + DESKTOP_COMPONENTS);
        QCOMPARE(res_dict.keys, keys);
    }
};

// Creates a main function without a graphical interface, so the tests run without a display. The
// moc output is included below because the Q_OBJECT class is defined in a source file, not a
// header.
QTEST_GUILESS_MAIN(TestCheckConfiguration)
#include "test_check_configuration.moc"
