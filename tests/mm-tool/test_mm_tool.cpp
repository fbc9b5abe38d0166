// mm-tool as scripts and service engineers use it: its command line, its exit
// status bits and its JSON report, against the emulated module and the fake
// system tools.

#include "mm-tool/commands.h"

#include "support/emulator.h"
#include "support/fixtures.h"
#include "support/machine.h"

#include <QDate>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

namespace {

// Holds what is left of a finished run. Standard output stays as bytes, since several tests
// compare it byte for byte, NUL characters included; standard error is decoded because it is
// matched as text. The member order matters: the runners fill the struct with an unnamed braced
// list of status, out, err.
struct Output {
    int status;
    QByteArray out;
    QString err;
};

// Runs the tool with the caller's environment and blocks until it ends, for at most 120 s.
// Arguments go over as a list without a shell, so blanks, brackets and control characters in a
// test row reach the tool unchanged.
Output mm_tool(const QStringList& arguments) {
    QProcess tool;
    tool.start(MM_TOOL, arguments);
    tool.waitForFinished(120000);
    // An exit code means something only after a normal exit, so a run ended by a signal is given
    // -1, a value outside the statuses the tests expect.
    return {tool.exitStatus() == QProcess::NormalExit ? tool.exitCode() : -1,
            tool.readAllStandardOutput(), QString::fromUtf8(tool.readAllStandardError())};
}

// What the schema validator says of a report; empty when it is valid.
QString schema_errors(const QByteArray& report) {
    // The script is given with -c, so the schema path that follows it is sys.argv[1], while the
    // report arrives on standard input. The format checker is passed explicitly because jsonschema
    // does not check "format" keywords without one.
    QProcess python;
    python.start("/usr/bin/python3",
                 {"-c",
                  "import json, sys, jsonschema\n"
                  "schema = json.load(open(sys.argv[1]))\n"
                  "jsonschema.validate(json.load(sys.stdin), schema,\n"
                  "                    format_checker=jsonschema.FormatChecker())\n",
                  MM_SCHEMA});
    // QProcess buffers the bytes and sends them while waitForFinished runs, so a report larger
    // than the pipe is delivered as well.
    python.write(report);
    // json.load reads to the end of its input. Without this close Python would wait for more and
    // the helper would sit out its 30 s.
    python.closeWriteChannel();
    python.waitForFinished(30000);
    // A Python traceback ends with the exception, so the last 600 characters hold the reason and
    // the stack frames above them may be lost.
    return python.exitCode() == 0 ? QString()
                                  : QString::fromUtf8(python.readAllStandardError()).right(600);
}

// The one JSON object of a run, checked against the schema and the status.
QJsonObject report_of(const Output& o) {
    // Three checks in turn: the output parses as one object, it follows the schema, and it tells
    // the same exit status as the process. A failure of one is logged with its own warning and
    // gives an empty object, so the caller's comparison of a member then fails with the cause
    // already in the test log.
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(o.out, &error);
    // Qt's parser reports anything but blanks after the first value as an error, so two reports in
    // a row, or a line of text printed beside the report, fail here too.
    if (error.error != QJsonParseError::NoError || !doc.isObject()) {
        qWarning("not one JSON object: %s", o.out.left(300).constData());
        return {};
    }
    // The validator gets the bytes as printed, not the document parsed above and written anew, so
    // it judges what a reader of standard output would get.
    const QString invalid = schema_errors(o.out);
    if (!invalid.isEmpty()) {
        qWarning("report does not follow the schema: %s", qPrintable(invalid));
        return {};
    }
    // A report without the member gives -1 here. With the usual default of 0 it would pass
    // unnoticed for a successful run.
    if (doc.object().value("exit_status").toInt(-1) != o.status) {
        qWarning("exit_status differs from the exit status %d", o.status);
        return {};
    }
    return doc.object();
}

// Keeps the report's field order, which the tests rely on: of the nine fields, index 1 is the
// device serial number, and 5 and 6 are the disk's serial and model numbers. A report without
// fields gives an empty list.
QStringList statuses(const QJsonObject& report) {
    QStringList words;
    for (const QJsonValue& field : report.value("fields").toArray())
        words << field.toObject().value("status").toString();
    return words;
}

// A file that cannot be opened reads as empty. The tests of broken outputs use this: an empty
// result there stands for an output that was not written.
QByteArray fixture_at(const QString& path) {
    QFile file(path);
    file.open(QIODevice::ReadOnly);
    return file.readAll();
}

// The text has 36 bytes and no newline at its end. Whoever prints it adds the newline, so expected
// outputs append "\n" or, before a second record, "\n\n".
const QByteArray THINKPAD_DEVICE = "Dev_name\n1298A8G\n\nDev_serial\nLR9NKZ7";
// A heading names its values in brackets, then each value has a line of its own, and an empty line
// ends the section. Several items share a value line, joined by commas: the two memory modules
// give one line with two serial numbers and one with two part numbers.
const QByteArray THINKPAD_COMPONENTS =
    "CPU (Version)\nIntel(R) Core(TM) i5-2450M CPU @ 2.50GHz\n\n"
    "Memory (Serial Number, Part Number)\nB52A5D9F,947C2F3B\nM471B5273CH0-CH9,M471B5273DH0-CH9\n\n"
    "Disk (Serial Number, Model Number)\nTW0HN71H5508549A1220\nLITEONIT LCT-512L9S-11 2.5 7mm "
    "512GB\n\n"
    "Baseboard (Product Name, Serial Number)\n1298A8G\n1ZJJC21G0N6";

// An lsblk answer whose one disk has no transport named. With it the two disk fields become
// untrusted: verify and inventory end with 16, and inventory leaves both value lines empty.
const QByteArray NO_DISK =
    R"({"blockdevices": [{"name": "vda", "type": "disk", "path": "/dev/vda", "tran": null}]})";

using Files = QMap<QString, QByteArray>;

// A kept report of a verify, as the daily check leaves it, `hours` old;
// `more` adds or replaces members.
QByteArray kept_report(const QString& result, double hours, const QStringList& unmatched = {},
                       const QString& message = {}, const QJsonObject& more = {}) {
    // Only three fields are listed, enough for status to name what differs; a key found in
    // `unmatched` becomes a mismatch. The result word is set apart from the fields, so a caller
    // has to keep the two in agreement.
    QJsonArray fields;
    for (const char* key : {"Dev_name", "Disk (Serial Number)", "Disk (Model Number)"})
        fields.append(
            QJsonObject{{"key", key}, {"status", unmatched.contains(key) ? "mismatch" : "match"}});
    // Without a message the array is present but empty. A given message gets severity "error",
    // which is how the tests hand over the reason of an unreadable check.
    QJsonArray messages;
    if (!message.isEmpty())
        messages.append(QJsonObject{{"severity", "error"}, {"string", message}});
    // The sign is turned, so positive hours lie in the past and negative ones in the future: 3.2
    // gives a time 11520 s ago, -1 a time 3600 s ahead. Working in UTC puts a Z at the end of the
    // ISO text, whose fractions of a second are dropped.
    const QDateTime time = QDateTime::currentDateTimeUtc().addSecs(qint64(-hours * 3600));
    QJsonObject report{
        {"format_version", 2}, {"command", "verify"}, {"time", time.toString(Qt::ISODate)},
        {"result", result},    {"fields", fields},    {"messages", messages}};
    // Runs after the standard members are set, because insert replaces a member of the same name;
    // in the other order the defaults would win over `more`.
    for (auto member = more.begin(); member != more.end(); ++member)
        report.insert(member.key(), member.value());
    return QJsonDocument(report).toJson(QJsonDocument::Compact);
}

// A used acceptance of the disk's serial number as a kept report lists it.
QJsonObject used_acceptance(int days_left) {
    // The recorded and found values are mere letters, as the lines expected from status show
    // neither of them. They do show the field, the reason and the end date, which is counted from
    // today's local date so that the rows do not age.
    return {{"field", "Disk (Serial Number)"},
            {"recorded", "a"},
            {"found", "b"},
            {"reason", "INC-42"},
            {"by", "petrov"},
            {"state", "used"},
            {"until", QDate::currentDate().addDays(days_left).toString(Qt::ISODate)}};
}

} // namespace

// Qt Test runs the private slots in the order they are declared. Emulator logs go into work_,
// which lives as long as the test object, so each test or row uses a file name of its own there;
// reports, port files and acceptances go into temporary folders local to a test. The fake system
// tools are in force through a Machine, which has to stay in scope while the tool runs even where
// nothing refers to it.
class TestMmTool : public QObject {
    Q_OBJECT

    QTemporaryDir work_;

  private slots:
    // A slot ending in _data fills a table first; the slot of the same name without the ending
    // then runs once for each row, reading its cells with QFETCH by the column names and types
    // declared here.
    void command_line_data();
    void command_line();
    void verify_scenarios_data();
    void verify_scenarios();
    void verify_text_escapes_and_names_items();
    void verbose_traces_exchanges_and_commands();
    void read_prints_each_file_byte_for_byte();
    void read_onto_a_terminal_escapes_control_characters();
    void read_json();
    void inventory_data();
    void inventory();
    void verify_keeps_its_report_and_metrics_whole();
    void status_answers_as_a_monitoring_plugin_data();
    void status_answers_as_a_monitoring_plugin();
    void status_never_waits_on_the_report_data();
    void status_never_waits_on_the_report();
    void outputs_are_delivered_alone_data();
    void outputs_are_delivered_alone();
    void a_tool_error_is_cut_everywhere();
    void text_output_of_a_check_not_done_says_so();
    void known_port_is_tried_first_and_checked();
    void accepted_changes_data();
    void accepted_changes();
    void history_keeps_changes_not_runs();
    void history_is_bounded_and_survives_a_cut_line();
    void accept_records_one_exact_difference();
    void a_strangers_lock_file_is_named_not_obeyed();
    void exit_bits_are_told_alike();
};

// Standard output is matched by its beginning, as help texts are long, while standard error is
// compared whole, so a second line or a changed hint fails the row. An empty `out` demands that
// nothing at all was printed.
void TestMmTool::command_line_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("out"); // the start of standard output
    QTest::addColumn<QString>("err"); // standard error, whole

    // The macro is a string literal joined at compile time, so the expected text follows the
    // version of the build.
    const QString version = "mm-tool " MM_VERSION "\n";
    QTest::newRow("help") << QStringList{"--help"} << 0 << "Usage: mm-tool COMMAND"
                          << "";
    QTest::newRow("version") << QStringList{"--version"} << 0 << version << "";
    QTest::newRow("command help") << QStringList{"verify", "--help"} << 0
                                  << "Usage: mm-tool verify [options]\n"
                                  << "";
    QTest::newRow("read help says what a file id is")
        << QStringList{"read", "-h"} << 0 << "Usage: mm-tool read [options] FILEID...\n"
        << "";
    QTest::newRow("command version") << QStringList{"inventory", "--version"} << 0 << version << "";
    // The one usage error that is not repeated with --json: with no command given, the added
    // option would be the first argument.
    QTest::newRow("no command") << QStringList{} << 1 << ""
                                << "mm-tool: no command given (see 'mm-tool --help')\n";
    // The hint at the end depends on how far parsing came: with an unknown command it points to
    // the general help, with a known command, as in the rows below, to that command's own help.
    QTest::newRow("unknown command")
        << QStringList{"frobnicate"} << 1 << ""
        << "mm-tool: unknown command 'frobnicate' (see 'mm-tool --help')\n";
    QTest::newRow("unknown option")
        << QStringList{"verify", "--bogus"} << 1 << ""
        << "mm-tool: Unknown option 'bogus'. (see 'mm-tool verify --help')\n";
    // An absent --port makes the tool look for a module on the serial ports. An empty one, as a
    // script with an unset variable would pass, has to stop as a usage error instead of starting
    // that search.
    QTest::newRow("empty port is not no port")
        << QStringList{"read", "--port", "", "BF01"} << 1 << ""
        << "mm-tool: --port needs a path, not an empty text (see 'mm-tool read --help')\n";
    // Both ways of writing an option have to reach the same check, so the form with an equals sign
    // is tried as well.
    QTest::newRow("empty port, joined form")
        << QStringList{"verify", "--port="} << 1 << ""
        << "mm-tool: --port needs a path, not an empty text (see 'mm-tool verify --help')\n";
    // Neither the first nor the last path is picked: a repeated option ends the run, since the two
    // could name different modules.
    QTest::newRow("port twice") << QStringList{"verify", "--port", "/dev/a", "--port", "/dev/b"}
                                << 1 << ""
                                << "mm-tool: --port given more than once (see 'mm-tool verify "
                                   "--help')\n";
    // The port is given here so that the absence of a file id is the only mistake. Status 1
    // instead of 2 shows that the arguments were judged before the module was tried.
    QTest::newRow("read without file id")
        << QStringList{"read", "--port", "/dev/null"} << 1 << ""
        << "mm-tool: no file id given (see 'mm-tool read --help')\n";
    QTest::newRow("inventory takes no argument")
        << QStringList{"inventory", "BF01"} << 1 << ""
        << "mm-tool: unexpected argument 'BF01' (see 'mm-tool inventory --help')\n";
    // The range starts at 1 for a tool's time limit but at 0 for the wait for a lock, so the two
    // messages differ in their lower bound as well as in the option's name.
    QTest::newRow("time limit not a number")
        << QStringList{"verify", "--tool-timeout", "soon"} << 1 << ""
        << "mm-tool: --tool-timeout needs whole seconds, 1 to 86400 (see 'mm-tool verify "
           "--help')\n";
    QTest::newRow("help-all is help") << QStringList{"--help-all"} << 0 << "Usage: mm-tool COMMAND"
                                      << "";
    // Help never runs the command: no probing of every tty.
    QTest::newRow("command help-all")
        << QStringList{"verify", "--help-all"} << 0 << "Usage: mm-tool verify [options]\n"
        << "";
    // /dev/null can be opened but holds no module. Had the tool gone to the port first, the status
    // would be 2 and the message one about reading.
    QTest::newRow("malformed file id, before any port is opened")
        << QStringList{"read", "--port", "/dev/null", "BF0;"} << 1 << ""
        << "mm-tool: 'BF0;' is not a file id (four hex digits, such as BF01) (see 'mm-tool read "
           "--help')\n";
    // The ids are checked together before the first read, so BF01 is not printed although it is
    // well formed and comes first.
    QTest::newRow("a bad id among good ones reads none")
        << QStringList{"read", "--port", "/dev/null", "BF01", "ZZZZ"} << 1 << ""
        << "mm-tool: 'ZZZZ' is not a file id (four hex digits, such as BF01) (see 'mm-tool read "
           "--help')\n";
    // The argument carries an escape character and a bell, which a terminal would obey. The
    // message has to show them as the visible texts \e and \x07, because it repeats what the user
    // typed.
    QTest::newRow("what an error echoes is escaped")
        << QStringList{"read", "--port", "/dev/null", "B\x1b]0;x\a"} << 1 << ""
        << "mm-tool: 'B\\e]0;x\\x07' is not a file id (four hex digits, such as BF01) (see "
           "'mm-tool read --help')\n";
    // The value looks like an option but is taken as the argument of --lock-timeout, so the error
    // is about its range and not about an unknown option.
    QTest::newRow("lock wait not a number")
        << QStringList{"verify", "--lock-timeout", "-1"} << 1 << ""
        << "mm-tool: --lock-timeout needs whole seconds, 0 to 86400 (see 'mm-tool verify "
           "--help')\n";
    // Inventory reads the computer and not the module, so it has no lock to wait for, and the
    // option is unknown to it instead of being silently accepted.
    QTest::newRow("inventory takes no module lock")
        << QStringList{"inventory", "--lock-timeout", "5"} << 1 << ""
        << "mm-tool: Unknown option 'lock-timeout'. (see 'mm-tool inventory --help')\n";
    // The reverse of the row above: read runs no system tool whose time could be limited.
    QTest::newRow("read has no time limit")
        << QStringList{"read", "--tool-timeout", "5", "BF01"} << 1 << ""
        << "mm-tool: Unknown option 'tool-timeout'. (see 'mm-tool read --help')\n";
}

// Help and version go to standard output with status 0; a usage error is one
// line on standard error and status 1, nothing ever probed.
void TestMmTool::command_line() {
    // Each row runs the tool as given and, for usage errors, a second time with --json, so one
    // table covers both forms of the answer.
    QFETCH(QStringList, arguments);
    QFETCH(int, status);
    QFETCH(QString, out);
    QFETCH(QString, err);
    const Output o = mm_tool(arguments);
    QCOMPARE(o.status, status);
    // An empty expectation has its own branch because startsWith is true for an empty prefix and
    // would let any output pass.
    if (out.isEmpty())
        QCOMPARE(o.out, QByteArray());
    else
        QVERIFY2(QString::fromUtf8(o.out).startsWith(out), o.out.constData());
    QCOMPARE(o.err, err);
    // value(1) gives an empty string where there is no second argument, while at(1) would go past
    // the end. The check therefore applies to the help of a command, "verify --help" and "verify
    // --help-all", and not to a lone "--help" or to "read -h".
    if (arguments.value(1).contains("help"))
        QVERIFY(o.out.contains("mm-tool(8)"));

    // The same mistake with --json still gives one report.
    if (status == 1 && !arguments.isEmpty()) {
        // The option is put at the end, after the mistake, so the tool has to notice the wish for
        // JSON although parsing the line has failed.
        const Output j = mm_tool(arguments + QStringList{"--json"});
        const QJsonObject report = report_of(j);
        QCOMPARE(report.value("error").toObject().value("code").toString(), QString("usage"));
    }
}

// Each row sets up a computer, a module and options, and names the exit status, the error and the
// nine field statuses they lead to. The statuses used are 0 for a match, 2 for the module, 4 for a
// failed tool, 8 for a mismatch and 16 for an untrusted value.
void TestMmTool::verify_scenarios_data() {
    QTest::addColumn<QString>("sample");
    QTest::addColumn<Files>("replaced");
    QTest::addColumn<QStringList>("emulator"); // module files and mode; empty: no module at all
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("error");      // code and the start of the message
    QTest::addColumn<QStringList>("fields"); // statuses, empty when not compared

    // The machine's folder does not exist yet when the rows are built, so @ holds its place and is
    // replaced once the row's Machine is made.
    const QStringList files = {"--file", "BF01=@/module/BF01", "--file", "EF01=@/module/EF01"};
    // Nine matches are the starting point. The lists below change single positions of a copy: 5
    // and 6 for the disk, 1 for the device serial number.
    const QStringList all(9, "match");
    QStringList swapped = all;
    swapped[5] = swapped[6] = "mismatch";
    QStringList serial_failed = all;
    serial_failed[1] = "tool_failed";
    QStringList disk_failed = all;
    disk_failed[5] = disk_failed[6] = "tool_failed";
    QStringList no_disk = all;
    no_disk[5] = no_disk[6] = "untrusted";

    QTest::newRow("all match") << "thinkpad-e320" << Files{} << files << QStringList{} << 0 << ""
                               << all;
    QTest::newRow("swapped disk") << "thinkpad-e320-swapped-disk" << Files{} << files
                                  << QStringList{} << 8 << "" << swapped;
    // The empty list means that no emulator is started and no --port is passed, so the tool does
    // its own search. The row expects that search to find no module on the computer running the
    // tests.
    QTest::newRow("no module") << "thinkpad-e320" << Files{} << QStringList{} << QStringList{} << 2
                               << "module_not_found: no marking module answered on any serial "
                                  "port"
                               << QStringList{};
    // BF01 is served and EF01 is not, so the first read succeeds and the second fails. The message
    // has to name the file that failed and carry the card's status word, 6A 82, with its meaning.
    QTest::newRow("unknown file")
        << "thinkpad-e320" << Files{} << QStringList{"--file", "BF01=@/module/BF01"}
        << QStringList{} << 2
        << "module_read_failed: reading EF01 from the module on @port failed: file EF01 not "
           "found on the module (6A 82)"
        << QStringList{};
    // No files are handed to the emulator, since a silent module never gets as far as serving one:
    // the first read, BF01, already fails.
    QTest::newRow("silent module")
        << "thinkpad-e320" << Files{} << QStringList{"--mode", "silent"} << QStringList{} << 2
        << "module_read_failed: reading BF01 from the module on @port failed: the module did "
           "not answer within 0.1 s"
        << QStringList{};
    // Each value is asked of dmidecode by itself, so one refused keyword costs one field and the
    // other eight still match. The top-level error stays empty, as the collection went on.
    QTest::newRow("dmidecode failing for one value")
        << "thinkpad-e320"
        << Files{{"dmidecode.system-serial-number.fail",
                  "/sys/firmware/dmi/tables/smbios_entry_point: Permission denied\n"}}
        << files << QStringList{} << 4 << "" << serial_failed;
    // Without the list of disks the collection stops as a whole. In contrast to the row above, the
    // report has a top-level error and no fields. The expected text ends before the tool's last
    // words, as it is compared as a beginning.
    QTest::newRow("lsblk failing")
        << "thinkpad-e320"
        << Files{{"lsblk.fail",
                  "lsblk: failed to access sysfs directory: /sys/dev/block: No such file or "
                  "directory\n"}}
        << files << QStringList{} << 4
        << "collection_failed: collecting the system's values failed: lsblk failed: lsblk: "
           "failed to access sysfs directory: /sys/dev/block"
        << QStringList{};
    // The number is the duration of the sleep that stands in for a hanging smartctl, an odd one so
    // that the test can look for exactly this process afterwards. A limit of 1 s keeps the row
    // short.
    QTest::newRow("smartctl hanging past the time limit")
        << "thinkpad-e320" << Files{{"smartctl/sda.hang", "987"}} << files
        << QStringList{"--tool-timeout", "1"} << 4 << "" << disk_failed;
    // A disk that is present but not trusted differs from a failed tool: the status is 16 and not
    // 4, and there is no top-level error.
    QTest::newRow("untrusted value") << "thinkpad-e320" << Files{{"lsblk.json", NO_DISK}} << files
                                     << QStringList{} << 16 << "" << no_disk;
}

// One body serves all rows. Beside the row's own expectations it checks rules that tie the members
// of a report together: result and exit status, result and match, error and match.
void TestMmTool::verify_scenarios() {
    QFETCH(QString, sample);
    QFETCH(Files, replaced);
    QFETCH(QStringList, emulator);
    QFETCH(QStringList, options);
    QFETCH(int, status);
    QFETCH(QString, error);
    QFETCH(QStringList, fields);

    // Made before the emulator, because the module's files lie in the machine's folder and their
    // paths are needed to start it.
    Machine machine(sample, replaced);
    QStringList arguments = {"verify", "--json"};
    // Held by pointer since a row may have no module, and declared out here so that the emulator
    // lives until the tool has ended.
    std::unique_ptr<Emulator> module;
    if (!emulator.isEmpty()) {
        // The row's name becomes the name of the emulator's log, which keeps the rows apart in the
        // shared folder. replaceInStrings changes the fetched list in place and returns it.
        module = std::make_unique<Emulator>(work_.filePath(QTest::currentDataTag()),
                                            emulator.replaceInStrings("@", machine.path()));
        arguments << "--port" << module->path();
    }
    const Output o = mm_tool(arguments + options);
    QCOMPARE(o.status, status);
    const QJsonObject report = report_of(o);
    QVERIFY(!report.isEmpty());
    // For the rows with an empty list this demands a report without any field status, which is
    // what a check that could not be done has to give.
    QCOMPARE(statuses(report), fields);
    // The word is looked up from the exit status with the tool's own table, so this line pins the
    // agreement of the two, not the wording: 8 gives "mismatch", 2 and the failed collection's 4
    // give "unreadable".
    const QString result = classification().value(status);
    QCOMPARE(report.value("result").toString(), result);
    // Only a check that was done says whether the hardware matches.
    if (result == "unreadable")
        QVERIFY(report.value("match").isNull() && report.value("verdict_text").isNull());
    else
        QCOMPARE(report.value("match").toBool(), result == "match");
    // Every failed tool is named with its command.
    QStringList errors;
    // Warnings are left out, as they may accompany a check that went well.
    for (const QJsonValue& m : report.value("messages").toArray())
        if (m.toObject().value("severity").toString() == "error")
            errors << m.toObject().value("string").toString();
    if (fields.contains("tool_failed"))
        QVERIFY2(!errors.filter(QRegularExpression("^(dmidecode|smartctl) .* failed: ")).isEmpty(),
                 qPrintable(errors.join(" | ")));
    // With a single failing keyword the list is compared whole: exactly one error, with the
    // command and the tool's own words, and no second one for the same cause.
    if (QTest::currentDataTag() == QByteArray("dmidecode failing for one value"))
        QCOMPARE(errors, QStringList{"dmidecode -s system-serial-number failed: "
                                     "/sys/firmware/dmi/tables/smbios_entry_point: Permission "
                                     "denied"});
    const QJsonObject e = report.value("error").toObject();
    // Both directions are checked at once: a row that names an error needs one in the report, and
    // a row that names none needs an explicit null.
    QCOMPARE(error.isEmpty(), report.value("error").isNull());
    if (!error.isEmpty()) {
        // The emulator's port is known only now, so the mark in the row's text is replaced here.
        // The row without a module has no such mark, and the empty text used for it then has no
        // effect.
        QString expected = error;
        expected.replace("@port", module ? module->path() : QString());
        QVERIFY2((e.value("code").toString() + ": " + e.value("message").toString())
                     .startsWith(expected),
                 qPrintable(e.value("message").toString()));
        QVERIFY(report.value("match").isNull());
    } else if (result != "unreadable") {
        // The verdict has to follow from the fields: true for nine matches and false as soon as
        // one of them is anything else.
        QCOMPARE(report.value("match").toBool(), fields == QStringList(9, "match"));
        // The Russian sentence says that the marking module was found. It opens the verdict of a
        // finished check whether the hardware matches or not.
        QVERIFY(report.value("verdict_text").toString().startsWith("Модуль маркировки обнаружен."));
    }
    // The report keeps three views of the same value: as stored, in the lower-case form used for
    // comparing, and as items. "missing" lists what the record has and the computer lacks,
    // "unexpected" what the computer has and the record lacks.
    if (QTest::currentDataTag() == QByteArray("swapped disk")) {
        const QJsonObject disk = report.value("fields").toArray().at(5).toObject();
        QCOMPARE(disk.value("stored").toString(), QString("TW0HN71H5508549A1220"));
        QCOMPARE(disk.value("stored_normalised").toString(), QString("tw0hn71h5508549a1220"));
        QCOMPARE(disk.value("missing").toArray(), QJsonArray{"TW0HN71H5508549A1220"});
        QCOMPARE(disk.value("unexpected").toArray(), QJsonArray{"WS10SM2A"});
    }
    if (QTest::currentDataTag() == QByteArray("smartctl hanging past the time limit")) {
        // The hung tool was ended, not left behind.
        QProcess pgrep;
        // With -f the whole command line is searched and not just the process name, so the number
        // picks out this row's sleep among others. pgrep leaves itself out of its answer, so an
        // empty output means that none is left.
        pgrep.start("pgrep", {"-f", "sleep 987"});
        pgrep.waitForFinished();
        QCOMPARE(pgrep.readAllStandardOutput(), QByteArray());
    }
}

// Text for people: a header row, values as stored, and items named; control
// characters from a record can neither add a column nor reach the terminal.
void TestMmTool::verify_text_escapes_and_names_items() {
    // The device name is followed by a tab, which would add a column to a tab-separated line, and
    // by the terminal sequence that clears the screen. The sample is the one with the swapped
    // disk, so item lines are covered in the same run.
    Machine machine("thinkpad-e320-swapped-disk",
                    {{"module/BF01", "Dev_name\n1298A8G\t\x1b[2J\n\nDev_serial\nLR9NKZ7"}});
    Emulator emulator(work_.filePath("text"), machine.module_files());
    const Output o = mm_tool({"verify", "--port", emulator.path()});
    QCOMPARE(o.status, 8);
    // Empty lines are dropped before the lines are counted, so the numbers below refer to lines
    // with content.
    const QStringList lines = QString::fromUtf8(o.out).split('\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.value(0), QString("FIELD\tSTORED\tSYSTEM\tRESULT"));
    // The escaped text is what is shown, while the comparison works on the value itself: the added
    // characters make the name differ from the computer's, hence a mismatch.
    QCOMPARE(lines.value(1), QString("Dev_name\t1298A8G\\t\\e[2J\t1298A8G\tmismatch"));
    QCOMPARE(lines.value(6),
             QString("Disk (Serial Number)\tTW0HN71H5508549A1220\tWS10SM2A\tmismatch"));
    // Item lines leave the first column empty, so a script that picks fields by name passes over
    // them.
    QCOMPARE(lines.value(7), QString("\tmissing: TW0HN71H5508549A1220"));
    QCOMPARE(lines.value(8), QString("\tunexpected: WS10SM2A"));
    // Searches the whole output for a raw escape character, not just the one line looked at above.
    QVERIFY(!o.out.contains('\x1b'));
    // The verdict says that the module was found and that the hardware does NOT match the record.
    // It comes last, after the table.
    QCOMPARE(lines.last(),
             QString("Модуль маркировки обнаружен. Комплектация НЕ совпадает с исходной!"));
}

// Every piece the module received has its line, with the reply; every command
// run has its line, with how it ended and how long it took.
void TestMmTool::verbose_traces_exchanges_and_commands() {
    Machine machine("thinkpad-e320");
    Emulator emulator(work_.filePath("verbose"), machine.module_files());
    const Output o = mm_tool({"verify", "--verbose", "--port", emulator.path()});
    QCOMPARE(o.status, 0);
    const QStringList lines = o.err.split('\n', Qt::SkipEmptyParts);
    // The expected total adds up from three parts: 6 pieces for getting in step, 7 for BF01 and 43
    // for EF01, together 56. Both reads fit four pieces plus three a chunk: 4 + 3 for one chunk
    // and 4 + 39 for thirteen.
    const QStringList exchanges = lines.filter(" exchange on " + emulator.path() + ": sent ");
    const QStringList runs = lines.filter(" run: ");
    // Both kinds together have to account for each line of standard error, so a line of another
    // shape fails the test even if the two counts below are right.
    QCOMPARE(exchanges.size() + runs.size(), lines.size());
    // Getting in step takes 6 pieces (five fillers and the probe), BF01 (36
    // bytes, one chunk) 7, EF01 (813 bytes, 13 chunks) 43; the emulator's log
    // may join two pieces when it is starved of time.
    QCOMPARE(exchanges.size(), 56);
    // The line returns what is sent, so the reply to a single filler byte is that byte itself.
    QVERIFY(exchanges.first().endsWith(": sent 01, reply 01"));
    // Index 5 is the sixth piece, the probe. Its reply begins with the five bytes sent, followed
    // by the module's answer 6d 00, which shows that it took the probe as a command of its own.
    QVERIFY(exchanges.at(5).endsWith(": sent 00 2c 03 07 00, reply 002c0307006d00"));
    // The first piece of the first read. After the five returned bytes comes a4, the instruction
    // byte repeated, with which the module asks for the rest of the command.
    QVERIFY(exchanges.at(6).endsWith(": sent 00 a4 00 00 02, reply 00a4000002a4"));
    QCOMPARE(runs.size(), 8);
    // The pattern is anchored at both ends: a UTC time first, then the command with its arguments,
    // how it ended and a duration whose value is left open.
    QVERIFY(QRegularExpression("^\\S+Z run: smartctl -a /dev/sda: exit status 0, \\d+ ms$")
                .match(runs.last())
                .hasMatch());
}

// Into a pipe: the record alone for one file, a header with the file's size
// before each of several; bytes as the module holds them.
void TestMmTool::read_prints_each_file_byte_for_byte() {
    // Built by count, because a NUL written inside a plain string literal would end the text when
    // it is turned into a byte array.
    const QByteArray nul(1, '\0');
    // The record has 8 bytes: two letters, the NUL, two letters, a blank and two newlines. The
    // blank and the newlines at its end are there to be trimmed on output.
    Machine machine("thinkpad-e320", {{"module/BF01", "ab" + nul + "cd \n\n"}});
    Emulator emulator(work_.filePath("read"), machine.module_files());
    const Output one = mm_tool({"read", "--port", emulator.path(), "BF01"});
    QCOMPARE(one.status, 0);
    // The blanks and newlines at the end of the record give way to a single newline, while the NUL
    // in the middle is written as it is.
    QCOMPARE(one.out, "ab" + nul + "cd\n");

    // The second id is in lower case: it has to find the same file, and the header repeats it as
    // it was typed.
    const Output o = mm_tool({"read", "--port", emulator.path(), "BF01", "ef01"});
    QCOMPARE(o.status, 0);
    // The size in the header is that of the record on the module, 8 bytes, although only six bytes
    // are printed for it after trimming.
    QVERIFY(o.out.startsWith("== BF01 (8 bytes)\nab" + nul + "cd\n== ef01 (813 bytes)\n"));
    QVERIFY(o.out.contains("\nCPU (Version)\n"));
    QVERIFY(o.out.endsWith("\n"));
    QCOMPARE(o.err, QString());
}

// On a terminal a record cannot drive it: its control characters are shown
// as escapes, its lines kept.
void TestMmTool::read_onto_a_terminal_escapes_control_characters() {
    // The record tries three things on the terminal: setting the window title with a sequence
    // ended by a bell, and going back to the start of the line with a carriage return to write
    // over what stands there.
    Machine machine("thinkpad-e320",
                    {{"module/BF01", "Dev_name\n\x1b]0;owned\x07PC\r1\n\nDev_serial\nS1"}});
    Emulator emulator(work_.filePath("read-tty"), machine.module_files());
    QProcess script;
    // A terminal is needed, since the tool writes raw bytes into a pipe. script runs the command
    // on a pseudo-terminal and passes its output on: -q drops script's own messages, -e returns
    // the command's status, and the typescript file goes to /dev/null.
    script.start("script", {"-qec", QString("%1 read --port %2 BF01").arg(MM_TOOL, emulator.path()),
                            "/dev/null"});
    QVERIFY(script.waitForFinished(60000));
    // The terminal turns each newline into a carriage return and a newline, which is undone here.
    // The record's own carriage return is not touched by this, as it arrives as the visible text
    // \r.
    const QByteArray shown = script.readAllStandardOutput().replace("\r\n", "\n");
    QCOMPARE(shown, QByteArray("Dev_name\n\\e]0;owned\\x07PC\\r1\n\nDev_serial\nS1\n"));
}

// A failure in the middle does not cost what was read before it: BF01 is served and EF01 is not,
// so one report carries the first file's text beside the error, and the status is 2.
void TestMmTool::read_json() {
    Machine machine("thinkpad-e320");
    // Naming the file limits the emulator to BF01; without the argument it would be given both
    // records.
    Emulator emulator(work_.filePath("read-json"), machine.module_files({"BF01"}));
    const Output o = mm_tool({"read", "--json", "--port", emulator.path(), "BF01", "EF01"});
    QCOMPARE(o.status, 2);
    const QJsonObject report = report_of(o);
    QCOMPARE(report.value("port").toString(), emulator.path());
    const QJsonArray files = report.value("files").toArray();
    // The failed file gets no entry of its own. It is told by the top-level error alone.
    QCOMPARE(files.size(), 1);
    QCOMPARE(files.at(0).toObject().value("text").toString(), QString(THINKPAD_DEVICE));
    QCOMPARE(files.at(0).toObject().value("size").toInt(), THINKPAD_DEVICE.size());
    QCOMPARE(report.value("error").toObject().value("code").toString(),
             QString("module_read_failed"));
}

// Inventory prints the two records as they would be stored. The rows pin their layout when values
// are empty, and that each value which cannot be relied on is named on standard error.
void TestMmTool::inventory_data() {
    const QByteArray NUL(1, '\0');
    QTest::addColumn<Files>("replaced");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("out");
    QTest::addColumn<QStringList>("flagged"); // keys reported on standard error

    // The complete text output: the device record, an empty line, the component record and one
    // closing newline, with nothing on standard error.
    QTest::newRow("trusted") << Files{} << 0
                             << THINKPAD_DEVICE + "\n\n" + THINKPAD_COMPONENTS + "\n"
                             << QStringList{};
    // The expected text is made from the full record, so just the disk section differs from the
    // row above.
    QByteArray no_disk = THINKPAD_COMPONENTS;
    // Both value lines give way to one newline. Together with the newlines around it this leaves
    // three after the heading: an empty serial number, an empty model number and the empty line
    // that ends the section. The lines have to stay, since a value is known by its place.
    no_disk.replace("TW0HN71H5508549A1220\nLITEONIT LCT-512L9S-11 2.5 7mm 512GB", "\n");
    QTest::newRow("untrusted: no disk")
        << Files{{"lsblk.json", NO_DISK}} << 16 << THINKPAD_DEVICE + "\n\n" + no_disk + "\n"
        << QStringList{"Disk (Serial Number)", "Disk (Model Number)"};
    // No baseboard section at all: the record still ends with its two empty
    // value lines.
    QTest::newRow("empty last values laid out")
        << Files{{"dmidecode.txt", fixture("real-machines/hp_dl180_g6/dmidecode.txt")}} << 16
        << QByteArray() << QStringList{"Baseboard (Product Name)", "Baseboard (Serial Number)"};
    // The dmidecode text has just a system section, so the processor, memory and baseboard values
    // are flagged, five in all, while the disk comes from other tools. The NUL has to survive the
    // reading of the tool's output as well as the printing.
    QTest::newRow("NUL in a value, written whole")
        << Files{{"dmidecode.txt", "Handle 0x0001, DMI type 1, 27 bytes\nSystem Information\n"
                                   "\tProduct Name: PC" +
                                       NUL + " 1\n\tSerial Number: S1\n"}}
        << 16 << "Dev_name\nPC" + NUL + " 1\n\nDev_serial\nS1\n\nCPU (Version)\n\n"
        << QStringList{"CPU (Version)", "Baseboard (Product Name)", "Baseboard (Serial Number)",
                       "Memory (Serial Number)", "Memory (Part Number)"};
    // The output is left empty and therefore not compared. What counts is that the tool's
    // complaint turns into status 4 and a flagged field instead of becoming the serial number.
    QTest::newRow("dmidecode failing for one value: no error text to store")
        << Files{{"dmidecode.baseboard-serial-number.fail", "Permission denied\n"}} << 4
        << QByteArray() << QStringList{"Baseboard (Serial Number)"};
}

// Text and JSON are taken in two runs on the same machine and then compared with each other, so
// the two forms cannot drift apart.
void TestMmTool::inventory() {
    QFETCH(Files, replaced);
    QFETCH(int, status);
    QFETCH(QByteArray, out);
    QFETCH(QStringList, flagged);

    Machine machine("thinkpad-e320", replaced);
    const Output o = mm_tool({"inventory"});
    QCOMPARE(o.status, status);
    // Two rows compare just an end or a beginning, as the rest of their output is that of another
    // sample or not of interest. An empty expectation in the remaining rows means that the text is
    // checked solely against the JSON below.
    if (QTest::currentDataTag() == QByteArray("empty last values laid out"))
        QVERIFY(o.out.endsWith("Baseboard (Product Name, Serial Number)\n\n\n"));
    else if (QTest::currentDataTag() == QByteArray("NUL in a value, written whole"))
        QVERIFY(o.out.startsWith(out));
    else if (!out.isEmpty())
        QCOMPARE(o.out, out);
    QStringList reported;
    // Takes the second part of each line when it is split at a colon and a blank, which is the
    // field's name.
    for (const QString& line : o.err.split('\n', Qt::SkipEmptyParts))
        reported << line.section(": ", 1, 1);
    // Compared as sets, so neither the order of the lines nor a field named twice matters, while a
    // field too many or too few does.
    QCOMPARE(QSet<QString>(reported.begin(), reported.end()),
             QSet<QString>(flagged.begin(), flagged.end()));

    const QJsonObject report = report_of(mm_tool({"inventory", "--json"}));
    QCOMPARE(report.value("exit_status").toInt(), status);
    QCOMPARE(report.value("fields").toArray().size(), 9);
    // Joining the two records from the JSON with one empty line and a closing newline gives the
    // text output byte for byte. This holds for the row with the NUL too, as a QString can carry
    // that character.
    QCOMPARE(report.value("device_record").toString().toUtf8() + "\n\n" +
                 report.value("components_record").toString().toUtf8() + "\n",
             o.out);
}

// The daily check's report and metrics: each file replaced whole (no
// temporary file left beside it), the report on one line and for root and
// adm only, the metrics readable by node_exporter's user.
void TestMmTool::verify_keeps_its_report_and_metrics_whole() {
    // The swapped disk makes this a mismatch, so the test also shows that the files are written
    // when the check ends with a bad result.
    Machine machine("thinkpad-e320-swapped-disk");
    Emulator emulator(work_.filePath("kept"), machine.module_files());
    QTemporaryDir state;
    const QString kept = state.filePath("last-report.json");
    const QString metrics = state.filePath("mm-check.prom");
    // The file exists beforehand and is longer than the report to come. Were it overwritten from
    // the start without being cut, the dots would remain after the new text and the comparison
    // with standard output would fail.
    QFile stale(kept);
    QVERIFY(stale.open(QIODevice::WriteOnly));
    stale.write("an older report that is longer than the new one will be, so a rewrite in "
                "place would leave its tail" +
                QByteArray(8000, '.'));
    stale.close();

    const Output o = mm_tool({"verify", "--json=compact", "--port", emulator.path(),
                              "--save-report", kept, "--textfile", metrics});
    QCOMPARE(o.status, 8);
    // One newline in the whole output means that the report is a single line with its end marked,
    // as a log collector that works by lines needs it.
    QCOMPARE(o.out.count('\n'), 1);
    QCOMPARE(report_of(o).value("result").toString(), QString("mismatch"));
    // The kept file is the printed report to the byte, so whoever reads it gets what the caller of
    // the run got.
    QCOMPARE(fixture_at(kept), o.out);
    // The first kept report starts the history beside it.
    QCOMPARE(QDir(state.path()).entryList(QDir::Files | QDir::Hidden),
             QStringList({"history.jsonl", "last-report.json", "mm-check.prom"}));
    // The mode is 0640. Qt adds the User flags for what the running user may do, which is why they
    // stand beside those of the owner.
    QCOMPARE(QFileInfo(kept).permissions(), QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser |
                                                QFile::WriteUser | QFile::ReadGroup);
    // The mode alone would let the wrong group read: the group is part of what the report promises
    // to its readers.
    QCOMPARE(QFileInfo(kept).group(), QString("adm"));
    QVERIFY(QFileInfo(metrics).permissions() & QFile::ReadOther);
    QVERIFY(fixture_at(metrics).contains("mm_check_result{result=\"mismatch\"} 1\n"));
}

// Each row holds a kept report, the options and the one line expected from status. The plugin's
// answers are 0, 1, 2 and 3, apart from the status bits of verify, so a mismatch is 2 here and not
// 8.
void TestMmTool::status_answers_as_a_monitoring_plugin_data() {
    QTest::addColumn<QByteArray>("report"); // empty: no file at all
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("line");

    // Each line is a pattern. The age is perfdata, the bound its critical
    // value (26 h is 93600 s); the report's time is kept to the second and
    // the plugin runs a moment later, so the age may be up to a minute above
    // what the row was written with.
    QTest::newRow("match")
        << kept_report("match", 3.2) << QStringList{} << 0
        << R"(MM-CHECK OK - match, checked 3 h ago \| age=115[2-7][0-9]s;;93600)";
    // Below one hour the age is told in minutes: 0.25 h is 900 s, shown as 15 min, with the
    // pattern allowing 900 to 959.
    QTest::newRow("match within the hour")
        << kept_report("match", 0.25) << QStringList{} << 0
        << R"(MM-CHECK OK - match, checked 15 min ago \| age=9[0-5][0-9]s;;93600)";
    // Only the fields marked as unmatched are named; the third field of the report, the device
    // name, matches and stays out of the line. Hours are rounded down, so 5.5 h is told as 5.
    QTest::newRow("mismatch names the fields")
        << kept_report("mismatch", 5.5, {"Disk (Serial Number)", "Disk (Model Number)"})
        << QStringList{} << 2
        << R"(MM-CHECK CRITICAL - mismatch in Disk \(Serial Number\), Disk \(Model Number\), )"
           R"(checked 5 h ago \| age=198[0-5][0-9]s;;93600)";
    // The report has the full time of the change, the line just its day.
    QTest::newRow("mismatch says since when")
        << kept_report("mismatch", 5.5, {"Disk (Serial Number)"}, {},
                       {{"since", "2026-12-01T10:00:00Z"}})
        << QStringList{} << 2
        << R"(MM-CHECK CRITICAL - mismatch in Disk \(Serial Number\) since 2026-12-01, )"
           R"(checked 5 h ago \| age=198[0-5][0-9]s;;93600)";
    // Calculated in the same way as in used_acceptance, so that the date in the pattern and the
    // one in the report agree on whatever day the tests run.
    const QString until60 = QDate::currentDate().addDays(60).toString(Qt::ISODate);
    const QString until10 = QDate::currentDate().addDays(10).toString(Qt::ISODate);
    // Sixty days ahead is well outside the warning period, so an accepted difference counts as OK,
    // yet the line still says which field it is, under which ticket and until when.
    QTest::newRow("accepted names the ticket and the end")
        << kept_report("accepted", 3.2, {}, {},
                       {{"since", "2026-12-01T10:00:00Z"},
                        {"acceptances", QJsonArray{used_acceptance(60)}}})
        << QStringList{} << 0
        << R"(MM-CHECK OK - accepted since 2026-12-01: Disk \(Serial Number\) \(INC-42, until )" +
               until60 + R"(\), checked 3 h ago \| age=115[2-7][0-9]s;;93600)";
    // The same report with 10 days left: the number alone turns OK into WARNING, and the rest of
    // the line keeps its form.
    QTest::newRow("accepted warns in the last 14 days")
        << kept_report("accepted", 3.2, {}, {},
                       {{"since", "2026-12-01T10:00:00Z"},
                        {"acceptances", QJsonArray{used_acceptance(10)}}})
        << QStringList{} << 1
        << R"(MM-CHECK WARNING - accepted since 2026-12-01: Disk \(Serial Number\) \(INC-42, )"
           R"(until )" +
               until10 + R"(\), checked 3 h ago \| age=115[2-7][0-9]s;;93600)";
    // A check that could not be done says nothing about the hardware, so the answer is UNKNOWN
    // instead of CRITICAL, followed by the error from the report's messages.
    QTest::newRow("unreadable says why")
        << kept_report("unreadable", 1.1, {}, "no marking module answered on any serial port")
        << QStringList{} << 3
        << R"(MM-CHECK UNKNOWN - unreadable, checked 1 h ago: no marking module answered on )"
           R"(any serial port \| age=39[6-9][0-9]s;;93600)";
    // 27 h are 97200 s, above the bound of 93600 s. A good result that old is not passed on as OK,
    // but it is still mentioned.
    QTest::newRow("older than the default 26 h")
        << kept_report("match", 27) << QStringList{} << 3
        << R"(MM-CHECK UNKNOWN - no check for more than 26 h: last checked 27 h ago, with )"
           R"(result match \| age=972[0-5][0-9]s;;93600)";
    // Two hours make the bound 7200 s, and the last number of the perfdata follows the option. The
    // age is judged before the result: an outdated mismatch is UNKNOWN, not CRITICAL.
    QTest::newRow("older than --max-age")
        << kept_report("mismatch", 3.5, {"Dev_name"}) << QStringList{"--max-age", "2"} << 3
        << R"(MM-CHECK UNKNOWN - no check for more than 2 h: last checked 3 h ago, with )"
           R"(result mismatch \| age=126[0-5][0-9]s;;7200)";
    // Minus a sixtieth of an hour puts the report 60 s into the future. That much is tolerated,
    // and the age is given as 0 instead of a negative number.
    QTest::newRow("a minute ahead is a clock's difference")
        << kept_report("match", -1.0 / 60) << QStringList{} << 0
        << R"(MM-CHECK OK - match, checked 0 min ago \| age=0s;;93600)";
    // The distance shrinks while the plugin starts, so the pattern takes 3600 s or anything from
    // 3540 to 3599. No perfdata follows, as there is no meaningful age to give.
    QTest::newRow("an hour ahead is a wrong clock")
        << kept_report("match", -1) << QStringList{} << 3
        << R"(MM-CHECK UNKNOWN - the report is dated \S+, (3600|35[4-9][0-9]) s ahead of this )"
           R"(computer's clock)";
    // The empty byte array keeps the test from creating the file. The @ in the expected line is
    // replaced by the report's path.
    QTest::newRow("missing") << QByteArray() << QStringList{} << 3
                             << "MM-CHECK UNKNOWN - cannot read @: No such file or directory";
    // The closing brace is left out, so the text does not parse. The answer names the file and not
    // a position in it.
    QTest::newRow("malformed") << QByteArray("{\"result\": \"match\"") << QStringList{} << 3
                               << "MM-CHECK UNKNOWN - @ is not a report of mm-tool verify";
    // A vertical bar starts the perfdata in a plugin's line, so the one in the message has to
    // appear as \x7c, beside the escaped control characters. The real bar after the message stays
    // the first one.
    QTest::newRow("a message cannot drive the terminal nor start perfdata")
        << kept_report("unreadable", 2, {}, "module\x1b]0;x\a held by 7 (a|b)") << QStringList{}
        << 3
        << R"(MM-CHECK UNKNOWN - unreadable, checked 2 h ago: module\\e\]0;x\\x07 held by 7 )"
           R"(\(a\\x7cb\) \| age=72[0-5][0-9]s;;93600)";
    // The text before the perfdata comes to 500 characters: 48 up to the message, 449 of the
    // message and the three dots. The age follows uncut.
    QTest::newRow("a long message is cut")
        << kept_report("unreadable", 2, {}, QString(5000, 'x')) << QStringList{} << 3
        << R"(MM-CHECK UNKNOWN - unreadable, checked 2 h ago: x{449}\.\.\. \| age=72[0-5][0-9]s;;93600)";
    // Other commands answer a usage error with status 1, which a monitoring system would read as
    // WARNING. Status uses 3 and prints the complaint on standard output, where such a system
    // looks for it.
    QTest::newRow("plugin's own usage error")
        << kept_report("match", 1) << QStringList{"--max-age", "soon"} << 3
        << "MM-CHECK UNKNOWN - usage: --max-age needs whole hours, 1 to 8760";
}

// Run as an unprivileged user, as a monitoring agent runs its plugins.
void TestMmTool::status_answers_as_a_monitoring_plugin() {
    QFETCH(QByteArray, report);
    QFETCH(QStringList, options);
    QFETCH(int, status);
    QFETCH(QString, line);

    QTemporaryDir dir;
    // QTemporaryDir makes a folder that just its owner may enter. Without these rights for others
    // the unprivileged plugin could not reach the report, and each row would end like the one
    // without a file.
    QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                          QFile::ReadOther | QFile::ExeOther);
    const QString path = dir.filePath("last-report.json");
    // The file object ends with this block, which closes it and writes out its buffer before the
    // plugin starts.
    if (!report.isEmpty()) {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(report);
    }
    QProcess tool;
    // setpriv changes the user and group and drops the supplementary groups, so no right of the
    // test's own user is left over. Changing to another user needs root, so the test has to run as
    // root.
    tool.start("setpriv", QStringList{"--reuid=nobody", "--regid=nogroup", "--clear-groups",
                                      MM_TOOL, "status", "--report", path} +
                              options);
    QVERIFY(tool.waitForFinished(10000));
    QCOMPARE(tool.exitCode(), status);
    const QString out = QString::fromUtf8(tool.readAllStandardOutput());
    // The path goes into a regular expression, so its dots and other special characters are
    // escaped first.
    line.replace("@", QRegularExpression::escape(path));
    // The anchors demand exactly one line with its newline, so a second line or a stray warning on
    // standard output fails the row.
    QVERIFY2(QRegularExpression("^" + line + "\n$").match(out).hasMatch(), qPrintable(out));
}

// A report that is not a small regular file is refused at once: the plugin
// neither hangs on a FIFO nor reads a huge file.
void TestMmTool::status_never_waits_on_the_report_data() {
    // The expected reason is given for each kind of file. The FIFO and the folder share one, as
    // both fail the same test for a regular file.
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("why");
    QTest::newRow("FIFO") << "fifo"
                          << "not a regular file";
    // The bound is 1 MiB, and the file made for this row is about a hundred times as large.
    QTest::newRow("100 MB") << "huge"
                            << "larger than 1048576 bytes";
    QTest::newRow("folder") << "folder"
                            << "not a regular file";
}

void TestMmTool::status_never_waits_on_the_report() {
    QFETCH(QString, kind);
    QFETCH(QString, why);
    QTemporaryDir dir;
    const QString path = dir.filePath("last-report.json");
    // Opening a FIFO for reading waits until somebody opens it for writing, and here nobody does.
    // A plugin that simply opened its report would hang.
    if (kind == "fifo")
        QCOMPARE(mkfifo(QFile::encodeName(path).constData(), 0644), 0);
    if (kind == "folder")
        QVERIFY(QDir(dir.path()).mkdir("last-report.json"));
    // resize extends the file without writing its content, so the test costs neither the time nor,
    // on common file systems, the disk space of 100 MB.
    if (kind == "huge") {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        QVERIFY(f.resize(100'000'000));
    }
    const Output o = mm_tool({"status", "--report", path});
    QCOMPARE(o.status, 3);
    // The whole output is compared, so the refusal carries no perfdata and no result.
    QCOMPARE(QString::fromUtf8(o.out),
             QStringLiteral("MM-CHECK UNKNOWN - cannot read %1: %2\n").arg(path, why));
}

// The daily check's three outputs, each broken in turn, for each kind of
// result: the others are written, the result is the check's own, and the
// broken one is named in the outputs written after it and sets bit 32.
void TestMmTool::outputs_are_delivered_alone_data() {
    // Three outputs times three kinds of result give nine rows. `check` is the status without the
    // output's bit, which the test adds itself.
    QTest::addColumn<QString>("broken"); // metrics, report or journal
    QTest::addColumn<QString>("sample");
    QTest::addColumn<bool>("silent"); // the module does not answer
    QTest::addColumn<int>("check");   // the status the check itself gives
    // Bundles what makes a kind of result: the computer's sample, whether the module is silent,
    // and the status that follows from both.
    struct Kind {
        const char* name;
        const char* sample;
        bool silent;
        int check;
    };
    const Kind kinds[] = {{"match", "thinkpad-e320", false, 0},
                          {"mismatch", "thinkpad-e320-swapped-disk", false, 8},
                          {"unreadable", "thinkpad-e320", true, 2}};
    for (const char* broken : {"metrics", "report", "journal"})
        for (const Kind& k : kinds)
            QTest::newRow(qPrintable(QStringLiteral("%1 broken, %2").arg(broken, k.name)))
                << QString(broken) << QString(k.sample) << k.silent << k.check;
}

void TestMmTool::outputs_are_delivered_alone() {
    QFETCH(QString, broken);
    QFETCH(QString, sample);
    QFETCH(bool, silent);
    QFETCH(int, check);

    Machine machine(sample);
    // The module's files stay in the arguments even for a silent module; the mode alone decides
    // that it does not answer.
    QStringList emulated = machine.module_files();
    if (silent)
        emulated << "--mode"
                 << "silent";
    Emulator emulator(work_.filePath(QTest::currentDataTag()), emulated);
    QTemporaryDir dir;
    // A folder made this way is still writable. Its path is also passed to the wrapper as the
    // second argument, in the rows where another output is broken as well.
    QVERIFY(QDir(dir.path()).mkdir("read-only"));
    const QString entries = dir.filePath("journal");
    // The kept report is broken by pointing it into a folder that does not exist, while the
    // metrics are sent into the read-only one, so two different causes of a failed write are
    // covered.
    const QString report = broken == "report" ? dir.filePath("gone/last-report.json")
                                              : dir.filePath("last-report.json");
    const QString metrics = broken == "metrics" ? dir.filePath("read-only/mm-check.prom")
                                                : dir.filePath("mm-check.prom");
    QProcess tool;
    // The wrapper takes the journal's file first, empty for a journal that cannot be reached, then
    // the read-only folder, then the command to run. It is started directly because mm_tool has no
    // place for a wrapper.
    tool.start(MM_WITH_JOURNAL,
               {broken == "journal" ? QString() : entries, dir.filePath("read-only"), MM_TOOL,
                "verify", "--json=compact", "--port", emulator.path(), "--save-report", report,
                "--textfile", metrics, "--journal"});
    QVERIFY(tool.waitForFinished(120000));
    const Output o{tool.exitCode(), tool.readAllStandardOutput(),
                   QString::fromUtf8(tool.readAllStandardError())};
    const QString result = classification().value(check);
    const QString what = broken == "metrics"  ? "the metrics"
                         : broken == "report" ? "the kept report"
                                              : "the journal entry";

    // The bit is added to the check's own status and does not replace it: a mismatch with a broken
    // output ends with 8 + 32 = 40. The local variable named report does not get in the way, as a
    // name before :: is looked up among namespaces and types only.
    QCOMPARE(o.status, check | report::OUTPUT);
    // report_of also compares the printed exit_status with that of the process, so the printed
    // report has to know of failures in all three outputs.
    const QJsonObject printed = report_of(o);
    QCOMPARE(printed.value("result").toString(), result);
    QStringList errors;
    for (const QJsonValue& m : printed.value("messages").toArray())
        errors << m.toObject().value("string").toString();
    QVERIFY2(!errors.filter(QRegularExpression("^" + what + " could not be written: ")).isEmpty(),
             qPrintable(errors.join(" | ")));
    // The failure is told on standard error too, for whoever sees the run without reading the
    // JSON.
    QVERIFY2(o.err.contains(what + " could not be written"), qPrintable(o.err));

    // Written in this order: the metrics, the kept report, the journal entry.
    const QByteArray metric_lines = fixture_at(metrics);
    // Works in both directions: the broken file must be absent or empty, and the metrics must be
    // there when another output is the broken one.
    QCOMPARE(metric_lines.isEmpty(), broken == "metrics");
    if (broken != "metrics")
        QVERIFY(metric_lines.contains("mm_check_result{result=\"" + result.toUtf8() + "\"} 1\n"));
    // Empty bytes do not parse and give an empty object, so a report that was not written needs no
    // case of its own.
    const QJsonObject kept = QJsonDocument::fromJson(fixture_at(report)).object();
    QCOMPARE(kept.isEmpty(), broken == "report");
    if (broken != "report") {
        QCOMPARE(kept.value("result").toString(), result);
        // The kept report can tell just of what failed before it was written. For a mismatch it
        // holds 40 when the metrics are broken, but 8 when the journal is, although the process
        // ends with 40 in both cases.
        QCOMPARE(kept.value("exit_status").toInt(),
                 broken == "metrics" ? check | report::OUTPUT : check);
    }
    const QByteArray journal = fixture_at(entries);
    QCOMPARE(journal.isEmpty(), broken == "journal");
    if (broken != "journal") {
        // The journal entry keeps the check's own result as well: a broken output changes the
        // priority, not the word.
        QVERIFY(journal.contains("MM_CHECK_RESULT=" + result.toUtf8() + "\n"));
        // A broken output is an error for the administrator, whatever the result.
        QVERIFY(journal.contains("PRIORITY=3\n"));
        // In these rows the broken output was tried before the journal, so the entry can name it.
        QVERIFY(journal.contains(what.toUtf8() + " could not be written"));
    }
}

// A tool that writes without end cannot swell the report, the journal entry
// or the text: its words are cut where they are kept, and the cut is said.
void TestMmTool::a_tool_error_is_cut_everywhere() {
    // The fake lsblk fails with a complaint of 300000 characters. As seen in the scenarios, a
    // failing lsblk ends the collection, so the text goes into the report's top-level error as
    // well as into its messages.
    Machine machine("thinkpad-e320", {{"lsblk.fail", QByteArray(300'000, 'e') + "\n"}});
    Emulator emulator(work_.filePath("cut"), machine.module_files());
    QTemporaryDir dir;
    const QString kept = dir.filePath("last-report.json");
    const QString entries = dir.filePath("journal");
    QProcess tool;
    // The second argument is empty here, as no folder has to be read-only.
    tool.start(MM_WITH_JOURNAL, {entries, QString(), MM_TOOL, "verify", "--json=compact", "--port",
                                 emulator.path(), "--save-report", kept, "--journal"});
    QVERIFY(tool.waitForFinished(120000));
    const Output o{tool.exitCode(), tool.readAllStandardOutput(),
                   QString::fromUtf8(tool.readAllStandardError())};
    // The exact status shows that both outputs were delivered: bit 32 would be set if the long
    // text had stopped one of them.
    QVERIFY2(o.status == report::TOOL, o.out.left(600).constData());
    const QJsonObject report = report_of(o);
    // The count in the cut's note is taken before cutting: 14 characters of introduction and
    // 300000 of the tool. The newline that ended the tool's output is no longer part of it.
    const QString message = report.value("error").toObject().value("message").toString();
    // "lsblk failed: " and the tool's 300000 characters.
    QVERIFY2(
        message.endsWith(
            QStringLiteral("... [cut at %1 of 300014 characters]").arg(commands::MAX_ERROR_TEXT)),
        qPrintable(message.right(80)));
    // Two bounded texts (the error and the failed tool's message) and the rest.
    QVERIFY2(o.out.size() < 3 * commands::MAX_ERROR_TEXT + 4000,
             qPrintable(QString::number(o.out.size())));
    // The kept report has the same bound as the printed one, so a single failing tool cannot fill
    // the disk through it.
    QVERIFY(fixture_at(kept).size() < 3 * commands::MAX_ERROR_TEXT + 4000);
    const QByteArray journal = fixture_at(entries);
    QVERIFY(journal.contains("MM_CHECK_RESULT=unreadable\n"));
    // The bound is wider than the report's, but it still grows with the cut length and not with
    // what the tool wrote.
    QVERIFY(journal.size() < 5 * commands::MAX_ERROR_TEXT + 8000);
}

// The last line of the text for people says what was found; a check that
// could not be done says so and why, never that the hardware differs.
void TestMmTool::text_output_of_a_check_not_done_says_so() {
    // The fake smartctl prints nothing on standard output, a complaint on standard error, and ends
    // with status 2. The module and the other tools work, so the disk is all that cannot be
    // judged.
    Machine machine("thinkpad-e320", {{"smartctl/sda", ""},
                                      {"smartctl/sda.err", "Smartctl open device: /dev/sda failed: "
                                                           "Permission denied\n"},
                                      {"smartctl/sda.status", "2"}});
    Emulator emulator(work_.filePath("words"), machine.module_files());
    const Output o = mm_tool({"verify", "--port", emulator.path()});
    QCOMPARE(o.status, int(report::TOOL));
    const QStringList lines = QString::fromUtf8(o.out).split(u'\n', Qt::SkipEmptyParts);
    // In English: the marking module was found, the hardware check was not done, followed by the
    // command that failed. The first sentence stays because the module did answer.
    QVERIFY2(lines.last().startsWith("Модуль маркировки обнаружен. Проверка комплектации не "
                                     "выполнена: smartctl "),
             qPrintable(lines.last()));
    // The words looked for mean "does NOT match". They must be absent from the whole text and not
    // just from its last line.
    QVERIFY(!o.out.contains("НЕ совпадает"));

    // A second emulator on a port of its own with the same files, silent this time, so that the
    // module is the one thing that changed.
    Emulator silent(work_.filePath("words-silent"),
                    machine.module_files() + QStringList{"--mode", "silent"});
    const Output none = mm_tool({"verify", "--port", silent.path()});
    QCOMPARE(none.status, int(report::MODULE));
    // The complete output is this one line: no table, and no sentence about a module found, as
    // none answered. It says that the hardware check was not done and why.
    QCOMPARE(QString::fromUtf8(none.out),
             QStringLiteral("Проверка комплектации не выполнена: reading BF01 from the module "
                            "on %1 failed: the module did not answer within 0.1 s\n")
                 .arg(silent.path()));
}

// The daily service's search: the port kept from the last run first; a file
// that names no device is passed over and said so; when nothing answers, the
// message says where it looked.
void TestMmTool::known_port_is_tried_first_and_checked() {
    Machine machine("thinkpad-e320");
    Emulator emulator(work_.filePath("known"), machine.module_files());
    QTemporaryDir dir;
    const QString known = dir.filePath("port");
    QFile file(known);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(emulator.path().toUtf8() + "\n");
    file.close();
    // The second option keeps the search away from other terminals, so the emulator's port can be
    // found through the file alone.
    const QStringList search = {"verify", "--json", "--known-port", known, "--only-known-ports"};

    const Output found = mm_tool(search);
    QCOMPARE(found.status, 0);
    QCOMPARE(report_of(found).value("port").toString(), emulator.path());
    // After a successful search the file holds the port with a newline, ready for the next run.
    QCOMPARE(fixture_at(known), emulator.path().toUtf8() + "\n");

    // Truncate removes the longer path written before. The new content is a bare name without
    // /dev/, which the tool has to refuse as a port.
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write("ttyUSB0\n");
    file.close();
    const Output none = mm_tool(search);
    QCOMPARE(none.status, int(report::MODULE));
    const QJsonObject report = report_of(none);
    // The search goes on with its fixed list after passing over the file, and the message names
    // what was tried. The test expects that no module answers on these ports of the computer
    // running it.
    QCOMPARE(report.value("error").toObject().value("message").toString(),
             QString("no marking module answered on /dev/ttyACM0, /dev/ttyCH343USB0, /dev/ttyS0; "
                     "other terminals were not probed"));
    // The ignored file is a warning and comes last, so the error about the module stays the main
    // message. The object is compared whole, with no further member allowed.
    QCOMPARE(report.value("messages").toArray().last().toObject(),
             QJsonObject({{"severity", "warning"},
                          {"string", "the known port in " + known +
                                         " was ignored: it names no device under /dev"}}));
}

namespace {

// The swapped disk of thinkpad-e320-swapped-disk, as compared (blanks out,
// lower case): the record's disk and the one found.
const QString OLD_SERIAL = "tw0hn71h5508549a1220";
// These are the values in the form used for comparing, whereas reports and tables show them as
// stored, in upper case.
const QString NEW_SERIAL = "ws10sm2a";
// The blanks are removed without a replacement, so neighbouring parts run together: "11 2.5 7mm
// 512GB" becomes "112.57mm512gb".
const QString OLD_MODEL = "liteonitlct-512l9s-112.57mm512gb";
const QString NEW_MODEL = "st2000nm000a-2j2100";

// A negative number of days gives an acceptance that has ended, and 0 one that ends today. The
// reason uses the first four letters of the field, so both disk fields get the same one,
// TICKET-Disk, which the expected messages repeat.
QJsonObject acceptance_of(const QString& field, const QString& recorded, const QString& found,
                          int days_left) {
    return {{"field", field},
            {"recorded", recorded},
            {"found", found},
            {"reason", "TICKET-" + field.left(4)},
            {"by", "engineer"},
            {"until", QDate::currentDate().addDays(days_left).toString(Qt::ISODate)},
            {"accepted", "2026-12-01T10:00:00Z"}};
}

// An acceptance file as root keeps it, in a folder of its own.
QString write_acceptances(const QString& folder, const QJsonArray& list,
                          QFile::Permissions mode = QFile::ReadOwner | QFile::WriteOwner |
                                                    QFile::ReadGroup | QFile::ReadOther) {
    // An existing file is replaced. The default mode lets others read but not write, which is what
    // the tool asks for before it uses the file.
    const QString path = folder + "/accepted.json";
    QFile file(path);
    file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    file.write(QJsonDocument(QJsonObject{{"format_version", 1}, {"accepted", list}}).toJson());
    file.close();
    // Set after writing and explicitly, because the mode of a new file depends on the umask of
    // whoever runs the tests.
    QFile::setPermissions(path, mode);
    return path;
}

// Takes messages of all severities, as those about acceptances are not errors.
QStringList message_strings(const QJsonObject& report) {
    QStringList strings;
    for (const QJsonValue& m : report.value("messages").toArray())
        strings << m.toObject().value("string").toString();
    return strings;
}

// The module's records of thinkpad-e320 with its disk replaced by `serial`
// and `model`, as after the record was rewritten for the new disk.
QByteArray components_with_disk(const QByteArray& serial, const QByteArray& model) {
    // The text to replace has to stay equal to the two disk lines of THINKPAD_COMPONENTS. When
    // nothing matches, replace changes nothing, and the record would silently keep the old disk.
    QByteArray record = THINKPAD_COMPONENTS;
    record.replace("TW0HN71H5508549A1220\nLITEONIT LCT-512L9S-11 2.5 7mm 512GB",
                   serial + "\n" + model);
    return record;
}

} // namespace

// Each acceptance quiets exactly the difference it names, while it holds;
// anything else is compared as before.
void TestMmTool::accepted_changes_data() {
    // An acceptance names a field and both of its values. The rows change one of these facts at a
    // time and follow the effect on the exit status, the two disk fields and the acceptance's own
    // state.
    QTest::addColumn<QString>("sample");
    QTest::addColumn<Files>("replaced");
    QTest::addColumn<QJsonArray>("accepted");
    QTest::addColumn<bool>("others_write"); // the file is writable by group and others
    QTest::addColumn<int>("status");
    QTest::addColumn<QStringList>("disk");   // the statuses of the two disk fields
    QTest::addColumn<QStringList>("states"); // each acceptance's state, in order
    QTest::addColumn<QString>("message");    // a message that must be there; empty: none

    const QString serial = "Disk (Serial Number)";
    const QString model = "Disk (Model Number)";
    // The pair that covers the swap completely: a new disk differs in its serial and its model
    // number, so one acceptance would leave the other field open.
    const QJsonArray both = {acceptance_of(serial, OLD_SERIAL, NEW_SERIAL, 30),
                             acceptance_of(model, OLD_MODEL, NEW_MODEL, 30)};
    // With every difference accepted the status is 64 and not 0: the hardware still differs from
    // the record, and the report says so.
    QTest::newRow("exact acceptance")
        << "thinkpad-e320-swapped-disk" << Files{} << both << false << 64
        << QStringList{"accepted", "accepted"} << QStringList{"used", "used"}
        << "the acceptance of Disk (Serial Number) (TICKET-Disk, until " +
               QDate::currentDate().addDays(30).toString(Qt::ISODate) + ") is in force";
    // The acceptance names another new disk than the one found, so it does not cover this change.
    // One open difference is enough for status 8, although the model number is still accepted.
    QTest::newRow("a second change to the same field")
        << "thinkpad-e320-swapped-disk" << Files{}
        << QJsonArray{acceptance_of(serial, OLD_SERIAL, "s3z1nb0k123456", 30),
                      acceptance_of(model, OLD_MODEL, NEW_MODEL, 30)}
        << false << 8 << QStringList{"mismatch", "accepted"}
        << QStringList{"no_longer_applies", "used"}
        << "the acceptance of Disk (Serial Number) (TICKET-Disk, until " +
               QDate::currentDate().addDays(30).toString(Qt::ISODate) +
               ") no longer applies: the field's values are not those accepted";
    // The end was yesterday. The acceptance is reported as expired and not as one that does not
    // fit, although its values are still the right ones.
    QTest::newRow("expired") << "thinkpad-e320-swapped-disk" << Files{}
                             << QJsonArray{acceptance_of(serial, OLD_SERIAL, NEW_SERIAL, -1),
                                           acceptance_of(model, OLD_MODEL, NEW_MODEL, 30)}
                             << false << 8 << QStringList{"mismatch", "accepted"}
                             << QStringList{"expired", "used"}
                             << "the acceptance of Disk (Serial Number) (TICKET-Disk, until " +
                                    QDate::currentDate().addDays(-1).toString(Qt::ISODate) +
                                    ") has ended: the field counts as a mismatch again";
    // The end date belongs to the period, so an acceptance until today is in force today.
    QTest::newRow("the last day still holds")
        << "thinkpad-e320-swapped-disk" << Files{}
        << QJsonArray{acceptance_of(serial, OLD_SERIAL, NEW_SERIAL, 0),
                      acceptance_of(model, OLD_MODEL, NEW_MODEL, 0)}
        << false << 64 << QStringList{"accepted", "accepted"} << QStringList{"used", "used"} << "";
    // The module now records the new disk, so both fields match by themselves and the status is 0.
    // The acceptances are left without a difference to cover and are reported as such, with a
    // wording other than that for changed values.
    QTest::newRow("record rewritten")
        << "thinkpad-e320-swapped-disk"
        << Files{{"module/EF01", components_with_disk("WS10SM2A", "ST2000NM000A-2J2100")}} << both
        << false << 0 << QStringList{"match", "match"}
        << QStringList{"no_longer_applies", "no_longer_applies"}
        << "the acceptance of Disk (Model Number) (TICKET-Disk, until " +
               QDate::currentDate().addDays(30).toString(Qt::ISODate) +
               ") no longer applies: the field matches the record now";
    // Whoever can write the file could accept a swap of his own, so its content is dropped as a
    // whole: both fields are mismatches again, and the report lists no acceptances.
    QTest::newRow("file writable by others")
        << "thinkpad-e320-swapped-disk" << Files{} << both << true << 8
        << QStringList{"mismatch", "mismatch"} << QStringList{}
        << "the acceptances in @ are not used: others than root can write it";
    // The serial number is accepted, the model number is not, and no rule extends an acceptance to
    // its neighbour. The result is that of the open field.
    QTest::newRow("another field differs")
        << "thinkpad-e320-swapped-disk" << Files{}
        << QJsonArray{acceptance_of(serial, OLD_SERIAL, NEW_SERIAL, 30)} << false << 8
        << QStringList{"accepted", "mismatch"} << QStringList{"used"} << "";
}

void TestMmTool::accepted_changes() {
    QFETCH(QString, sample);
    QFETCH(Files, replaced);
    QFETCH(QJsonArray, accepted);
    QFETCH(bool, others_write);
    QFETCH(int, status);
    QFETCH(QStringList, disk);
    QFETCH(QStringList, states);
    QFETCH(QString, message);

    Machine machine(sample, replaced);
    Emulator emulator(work_.filePath(QTest::currentDataTag()), machine.module_files());
    QTemporaryDir etc;
    // The file lies in a folder of its own, and only its own mode differs between the rows.
    const QString file = write_acceptances(
        etc.path(), accepted,
        others_write ? QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::WriteGroup |
                           QFile::ReadOther | QFile::WriteOther
                     : QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);

    const Output o = mm_tool({"verify", "--json", "--port", emulator.path(), "--accepted", file});
    QCOMPARE(o.status, status);
    const QJsonObject report = report_of(o);
    QCOMPARE(report.value("result").toString(), classification().value(status));
    // Takes the two entries from index 5 on, the disk's serial and model numbers.
    QCOMPARE(statuses(report).mid(5, 2), disk);
    QStringList got;
    for (const QJsonValue& a : report.value("acceptances").toArray())
        got << a.toObject().value("state").toString();
    // The order is that of the file. For a file that is not used the list has to be empty.
    QCOMPARE(got, states);
    // The text is changed in place to bring in the file's path, and then has to equal one message
    // completely, not just be part of it.
    if (!message.isEmpty())
        QVERIFY2(message_strings(report).contains(message.replace("@", file)),
                 qPrintable(message_strings(report).join(" | ")));
    // Only the other field is named as the finding.
    if (QTest::currentDataTag() == QByteArray("another field differs")) {
        // Runs once more without --json, as the table for people has to show both cases next to
        // each other: the open field's line and one that ends in "accepted".
        const Output text = mm_tool({"verify", "--port", emulator.path(), "--accepted", file});
        QVERIFY(text.out.contains("Disk (Model Number)\t"));
        QVERIFY(text.out.contains("\taccepted\n"));
    }
}

// The story over a sequence of runs: an entry only where something changed,
// since right after each, and the history bounded and readable.
void TestMmTool::history_keeps_changes_not_runs() {
    QTemporaryDir state;
    QTemporaryDir etc;
    const QString kept = state.filePath("last-report.json");
    const QString history_file = state.filePath("history.jsonl");
    const QString accepted = write_acceptances(
        etc.path(), {acceptance_of("Disk (Serial Number)", OLD_SERIAL, NEW_SERIAL, 30),
                     acceptance_of("Disk (Model Number)", OLD_MODEL, NEW_MODEL, 30)});
    // This file is never created. It stands for a computer without acceptances, and passing it
    // keeps the runs away from a file at the tool's default place.
    const QString none = etc.filePath("none.json");
    // One step of the story: the computer and record it runs on, whether the acceptances are in
    // use, and what the report has to say about result and change.
    struct Run {
        const char* name;
        const char* sample;
        Files replaced;
        bool accepting;
        QString result;
        bool changed;
    };
    // The first run counts as a change, as there is no earlier report to compare it with. A
    // repeated run does not, and the last step changes from accepted to match because the record,
    // not the disk, was replaced.
    const QList<Run> runs = {
        {"match", "thinkpad-e320", {}, false, "match", true},
        {"match again", "thinkpad-e320", {}, false, "match", false},
        {"swap", "thinkpad-e320-swapped-disk", {}, false, "mismatch", true},
        {"swap again", "thinkpad-e320-swapped-disk", {}, false, "mismatch", false},
        {"accepted", "thinkpad-e320-swapped-disk", {}, true, "accepted", true},
        {"record rewritten",
         "thinkpad-e320-swapped-disk",
         {{"module/EF01", components_with_disk("WS10SM2A", "ST2000NM000A-2J2100")}},
         true,
         "match",
         true},
    };
    // Carried from run to run: it holds the time of the latest change, which each later report
    // without a change has to repeat.
    QString since;
    for (const Run& run : runs) {
        // Each step gets a new machine and emulator, while the kept report and the history stay,
        // as on a computer whose hardware changes between two daily checks.
        Machine machine(run.sample, run.replaced);
        Emulator emulator(work_.filePath(QStringLiteral("history-%1").arg(run.name)),
                          machine.module_files());
        const Output o = mm_tool({"verify", "--json", "--port", emulator.path(), "--save-report",
                                  kept, "--accepted", run.accepting ? accepted : none});
        const QJsonObject report = report_of(o);
        QVERIFY2(!report.isEmpty(), run.name);
        QCOMPARE(report.value("result").toString(), run.result);
        QCOMPARE(report.value("changed").toBool(), run.changed);
        // Updated before the comparison below, so a run with a change has to give its own time as
        // "since", and "swap again" the time of "swap".
        if (run.changed)
            since = report.value("time").toString();
        QCOMPARE(report.value("since").toString(), since);
    }

    const Output story = mm_tool({"history", "--report", kept, "--json"});
    QCOMPARE(story.status, 0);
    const QJsonArray entries =
        QJsonDocument::fromJson(story.out).object().value("history").toArray();
    // Each entry is written as its result and the one before, so "mismatch<match" reads as a
    // mismatch that followed a match. Six runs leave four entries, and the first has nothing after
    // the sign.
    QStringList results;
    for (const QJsonValue& e : entries)
        results << e.toObject().value("result").toString() + "<" +
                       e.toObject().value("previous_result").toString();
    QCOMPARE(results,
             QStringList({"match<", "mismatch<match", "accepted<mismatch", "match<accepted"}));
    // The swap names the disk fields, the found values before and after.
    const QJsonArray swap = entries.at(1).toObject().value("fields").toArray();
    QCOMPARE(swap.size(), 2);
    QCOMPARE(swap.at(0).toObject().value("key").toString(), QString("Disk (Serial Number)"));
    // The value found before is the old disk's as the computer showed it, not the record's,
    // although the two were equal at that time.
    QCOMPARE(swap.at(0).toObject().value("found_before").toString(),
             QString("TW0HN71H5508549A1220"));
    QCOMPARE(swap.at(0).toObject().value("found").toString(), QString("WS10SM2A"));
    QCOMPARE(swap.at(0).toObject().value("unexpected").toArray(), QJsonArray{"WS10SM2A"});
    // Accepting changed the result only; the rewritten record its recorded values.
    QCOMPARE(entries.at(2).toObject().value("fields").toArray(), QJsonArray());
    // The fourth entry is there because the record changed, so its first field gives the newly
    // recorded value, in the spelling of the record.
    QCOMPARE(entries.at(3)
                 .toObject()
                 .value("fields")
                 .toArray()
                 .at(0)
                 .toObject()
                 .value("recorded")
                 .toString(),
             QString("WS10SM2A"));

    const Output text = mm_tool({"history", "--report", kept});
    QVERIFY2(text.out.contains(" mismatch, was match\n  Disk (Serial Number): found "
                               "TW0HN71H5508549A1220 -> WS10SM2A\n"),
             text.out.constData());

    // Readable without root, as the kept report is to the adm group.
    QFile::setPermissions(state.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                            QFile::ReadOther | QFile::ExeOther);
    // Readable by others, unlike the kept report. The history is found through the report's
    // folder, so --report may name a file that this user cannot read.
    QFile::setPermissions(history_file, QFile::ReadOwner | QFile::ReadOther);
    QProcess unprivileged;
    unprivileged.start("setpriv", {"--reuid=nobody", "--regid=nogroup", "--clear-groups", MM_TOOL,
                                   "history", "--report", kept});
    QVERIFY(unprivileged.waitForFinished(10000));
    QCOMPARE(unprivileged.exitCode(), 0);
    // Byte for byte what root was shown: fewer rights do not lead to a shorter story.
    QCOMPARE(unprivileged.readAllStandardOutput(), text.out);

    // Who may not enter the folder is told so, not that nothing changed.
    QFile::setPermissions(state.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    unprivileged.start("setpriv", {"--reuid=nobody", "--regid=nogroup", "--clear-groups", MM_TOOL,
                                   "history", "--report", kept});
    QVERIFY(unprivileged.waitForFinished(10000));
    // The failure has to be visible in the status and on standard error, with nothing on standard
    // output that could be taken for an empty history.
    QCOMPARE(unprivileged.exitCode(), 1);
    QCOMPARE(unprivileged.readAllStandardOutput(), QByteArray());
    QVERIFY(unprivileged.readAllStandardError().contains(": Permission denied"));
}

// 500 changes are kept, the oldest dropped and counted; a line cut short (a
// full disk under a copy, say) costs that line only.
void TestMmTool::history_is_bounded_and_survives_a_cut_line() {
    QTemporaryDir state;
    const QString kept = state.filePath("last-report.json");
    QByteArray lines;
    // The history is filled exactly to its bound. The seconds wrap at 60 to stay valid times, the
    // results alternate, and the last entry, number 499, is a match.
    for (int n = 0; n < 500; ++n)
        lines += QJsonDocument(
                     QJsonObject{
                         {"time", QString("2026-01-01T00:00:%1Z").arg(n % 60, 2, 10, QChar('0'))},
                         {"result", n % 2 ? "match" : "mismatch"},
                         {"previous_result", n % 2 ? "mismatch" : "match"},
                         {"fields", QJsonArray()}})
                     .toJson(QJsonDocument::Compact) +
                 '\n';
    lines += "{\"time\": \"2026-01-02T00:00:00Z\", \"res";
    QFile file(state.filePath("history.jsonl"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(lines);
    file.close();

    // No kept report exists at this point: history uses the given path just to find the file
    // beside it.
    const Output before = mm_tool({"history", "--report", kept, "--json"});
    QCOMPARE(before.status, 0);
    const QJsonObject read = QJsonDocument::fromJson(before.out).object();
    QCOMPARE(read.value("history").toArray().size(), 500);
    // The cut line is counted and reported, while the 500 before it are read in full.
    QCOMPARE(read.value("unreadable_lines").toInt(), 1);

    Machine machine("thinkpad-e320");
    Emulator emulator(work_.filePath("bounded"), machine.module_files());
    // Without a kept report this check counts as a change, even though the last entry of the
    // history is a match too. That adds entry 501 and pushes out the oldest.
    QCOMPARE(mm_tool({"verify", "--port", emulator.path(), "--save-report", kept}).status, 0);
    const QJsonObject after =
        QJsonDocument::fromJson(mm_tool({"history", "--report", kept, "--json"}).out).object();
    const QJsonArray entries = after.value("history").toArray();
    QCOMPARE(entries.size(), 500);
    QCOMPARE(after.value("dropped").toInt(), 1);
    // Adding an entry writes the file anew from the lines that could be read, so the cut line is
    // gone afterwards.
    QCOMPARE(after.value("unreadable_lines").toInt(), 0);
    QCOMPARE(entries.last().toObject().value("result").toString(), QString("match"));
    // The text form opens with the number of dropped entries and the time of the last one, which
    // is that of entry 0 from the loop above.
    QVERIFY(mm_tool({"history", "--report", kept})
                .out.startsWith(
                    "(1 older changes dropped, the last of them from 2026-01-01T00:00:00Z)\n"));
}

// accept takes both values from the kept report, writes the file and its
// own journal entry; --list and --remove do the rest; a field without a
// difference of two read values, or an end beyond a year, is refused.
void TestMmTool::accept_records_one_exact_difference() {
    Machine machine("thinkpad-e320-swapped-disk");
    Emulator emulator(work_.filePath("accept"), machine.module_files());
    QTemporaryDir state;
    QTemporaryDir etc;
    const QString kept = state.filePath("last-report.json");
    // The folder mm-check does not exist yet, so the first accept has to create it along with the
    // file. The verify below takes the same path and has to treat the absent file as no
    // acceptances.
    const QString file = etc.filePath("mm-check/accepted.json");
    QCOMPARE(
        mm_tool({"verify", "--port", emulator.path(), "--save-report", kept, "--accepted", file})
            .status,
        8);
    const QString until = QDate::currentDate().addDays(90).toString(Qt::ISODate);
    // Runs accept through the journal wrapper with the same report and acceptance file each time;
    // the callers add just what differs. The empty second argument means that no folder is made
    // read-only.
    const auto accept = [&](const QStringList& arguments, const QString& journal) {
        QProcess tool;
        tool.start(MM_WITH_JOURNAL, QStringList{journal, QString(), MM_TOOL, "accept", "--report",
                                                kept, "--accepted", file} +
                                        arguments);
        tool.waitForFinished(30000);
        return Output{tool.exitCode(), tool.readAllStandardOutput(),
                      QString::fromUtf8(tool.readAllStandardError())};
    };
    const QString entries = state.filePath("journal");

    const Output made = accept({"--field", "Disk (Serial Number)", "--reason", "INC-42", "--until",
                                until, "--by", "petrov"},
                               entries);
    QCOMPARE(made.status, 0);
    const QJsonArray written =
        QJsonDocument::fromJson(fixture_at(file)).object().value("accepted").toArray();
    QCOMPARE(written.size(), 1);
    // What is stored are the forms used for comparing, in lower case, so a later check can hold
    // them against its own values directly.
    QCOMPARE(written.at(0).toObject().value("recorded").toString(), OLD_SERIAL);
    QCOMPARE(written.at(0).toObject().value("found").toString(), NEW_SERIAL);
    QCOMPARE(written.at(0).toObject().value("by").toString(), QString("petrov"));
    const QByteArray journal = fixture_at(entries);
    QVERIFY(journal.contains("MM_CHECK_ACCEPTED_FIELD=Disk (Serial Number)\n"));
    QVERIFY(journal.contains("MM_CHECK_ACCEPTED_UNTIL=" + until.toUtf8() + "\n"));

    // The name of the person is left out this time, so --by is optional. The outcome is proved by
    // the next check, which needs both fields accepted to end with 64.
    accept({"--field", "Disk (Model Number)", "--reason", "INC-42", "--until", until}, entries);
    // No --save-report here: the kept report stays that of the first check, and the refusals
    // further down depend on its mismatches.
    const Output quiet =
        mm_tool({"verify", "--json", "--port", emulator.path(), "--accepted", file});
    QCOMPARE(quiet.status, int(report::ACCEPTED));

    QVERIFY(accept({"--list"}, entries)
                .out.startsWith("Disk (Serial Number)\tuntil " + until.toUtf8() +
                                "\tINC-42\tby petrov\t"));
    QCOMPARE(accept({"--remove", "--field", "Disk (Model Number)"}, entries).status, 0);
    // The serial number's acceptance remains, so removing one field leaves the other alone.
    QCOMPARE(QJsonDocument::fromJson(fixture_at(file)).object().value("accepted").toArray().size(),
             1);

    struct Refusal {
        QStringList arguments;
        QString error;
    };
    // Each entry breaks one rule: a field that matches has no difference to accept, 400 days
    // exceed the 366 allowed, a reason is required, and the field's name has to be exact. The last
    // text ends where the list of names begins.
    const QList<Refusal> refusals = {
        {{"--field", "CPU (Version)", "--reason", "x", "--until", until},
         "CPU (Version) is match in " + kept},
        {{"--field", "Disk (Serial Number)", "--reason", "x", "--until",
          QDate::currentDate().addDays(400).toString(Qt::ISODate)},
         "--until needs a date (YYYY-MM-DD) from today to 366 days ahead"},
        {{"--field", "Disk (Serial Number)", "--until", until}, "--reason needs a text"},
        {{"--field", "Disks", "--reason", "x", "--until", until}, "--field needs one of: "},
    };
    for (const Refusal& r : refusals) {
        const Output o = accept(r.arguments, entries);
        // All of them end as usage errors with status 1, and the message comes first on standard
        // error.
        QCOMPARE(o.status, 1);
        QVERIFY2(o.err.startsWith("mm-tool: " + r.error), qPrintable(o.err));
    }
}

// A FIFO that someone without rights left as the port's lock file neither
// stalls nor stops a read: it is passed over, and the report says so.
void TestMmTool::a_strangers_lock_file_is_named_not_obeyed() {
    Machine machine("thinkpad-e320");
    Emulator emulator(work_.filePath("stranger"), machine.module_files());
    // The name follows the usual form for serial ports: LCK.. and the device without /dev/, with
    // slashes turned into underscores. A port /dev/pts/5 gives LCK..pts_5.
    const QString lock =
        "/run/lock/LCK.." + emulator.path().mid(QString("/dev/").size()).replace('/', '_');
    // mkfifo fails if the name is taken, so a file left there by something else ends the test
    // instead of being used or deleted.
    QCOMPARE(mkfifo(QFile::encodeName(lock).constData(), 0666), 0);
    const Output o = mm_tool({"read", "--json", "--port", emulator.path(), "BF01"});
    // Removed before the first check, because a failing check leaves the function at once and the
    // FIFO would stay in the system's folder for locks.
    QFile::remove(lock);
    // The read goes ahead without that lock file, so a strange entry in a folder that others can
    // write to costs a message and nothing more.
    QCOMPARE(o.status, 0);
    const QJsonObject report = report_of(o);
    QVERIFY2(message_strings(report).contains("lock file " + lock +
                                              " ignored: it is a FIFO, not a regular file"),
             qPrintable(message_strings(report).join(" | ")));
}

// The bits are one table in mm-tool; its manual and the fleet report's words
// for them must name the same bits, the fleet report in the same words.
void TestMmTool::exit_bits_are_told_alike() {
    // A map keeps its keys in ascending order, whatever the order of the tool's table, and
    // compares numbers and words in one step.
    QMap<int, QString> table;
    for (const report::Bit& bit : report::STATUS_BITS)
        table.insert(bit.value, QString::fromLatin1(bit.meaning));

    const QString manual = QString::fromUtf8(fixture_at(MM_MANUAL));
    // Cuts the manual from the heading to the next one, so a number set in bold in another section
    // is not taken for a status bit.
    const QString section = manual.section(".SH EXIT STATUS", 1).section("\n.SH ", 0, 0);
    QList<int> told;
    // An item is a .TP line followed by a line with just a bold number. Items with words, such as
    // the one for status, do not fit the pattern.
    const QRegularExpression item(R"(\n\.TP\n\.B (\d+)\n)");
    for (auto match = item.globalMatch(section); match.hasNext();)
        told << match.next().captured(1).toInt();
    // The keys are ascending, so the manual has to list its bits in that order, each of them once.
    QCOMPARE(told, table.keys());

    // The table is read as text and not by running the script: from the opening of EXIT_BITS to
    // the first bracket at the start of a line.
    const QString plugin = QString::fromUtf8(fixture_at(MM_FLEET_BITS));
    const QString bits = plugin.section("EXIT_BITS = (", 1).section("\n)", 0, 0);
    QMap<int, QString> words;
    // The raw string needs a delimiter of its own, because the pattern contains a closing bracket
    // followed by a quote, which would end a plain one.
    const QRegularExpression pair(R"re(\((\d+), "([^"]+)"\))re");
    for (auto match = pair.globalMatch(bits); match.hasNext();) {
        const QRegularExpressionMatch m = match.next();
        words.insert(m.captured(1).toInt(), m.captured(2));
    }
    // Numbers and meanings are compared together, so a new bit or a changed word in the tool fails
    // here until the fleet report has it too.
    QCOMPARE(words, table);
}

QTEST_MAIN(TestMmTool)
#include "test_mm_tool.moc"
