// What the daily check keeps when its writes fail: each output failed in
// turn (a read-only bind mount over that one file, in a mount namespace of
// its own) or the run killed between two writes, then a run that can write
// must leave the change in the history exactly once; an unreadable history
// is moved aside, named, and a new one started.

#include "report/classification.h"
#include "support/emulator.h"
#include "support/machine.h"

#include <QDate>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

namespace {

// What a finished command leaves behind. The output stays as raw bytes because tests count its
// newlines and hand it to the JSON parser as it is; the error text is decoded so that it can be
// compared and printed as a string.
struct Run {
    int status; // -1: ended by a signal
    QByteArray out;
    QString err;
};

// mm-tool, with `prefix` (a fault's wrapper) before it.
Run run(const QStringList& prefix, const QStringList& arguments) {
    QProcess tool;
    // The wrapper, when there is one, becomes the program and mm-tool one of its arguments, so a
    // wrapper has to end by running the rest of its own command line. With an empty prefix,
    // mm-tool itself comes first.
    const QStringList command = prefix + QStringList{MM_TOOL} + arguments;
    tool.start(command.first(), command.mid(1));
    tool.waitForFinished(120000);
    // An exit code means nothing for a process ended by a signal, so -1 stands in for it and
    // cannot be mistaken for one of mm-tool's own codes.
    return {tool.exitStatus() == QProcess::NormalExit ? tool.exitCode() : -1,
            tool.readAllStandardOutput(), QString::fromUtf8(tool.readAllStandardError())};
}

// A verify of `sample` that keeps its report in `state`, with `more`
// arguments.
Run verify(const QString& sample, const QString& state, const QStringList& prefix,
           const QStringList& more) {
    // The machine and its emulator are locals of this function, so they live until the tool has
    // ended and are torn down after each verify. The log goes beside the state folder, leaving
    // that folder to the tool's files; the path passes through `state`, which must therefore exist
    // already.
    Machine machine(sample);
    Emulator emulator(state + "/../emulator.log", machine.module_files());
    return run(prefix, QStringList{"verify", "--port", emulator.path(), "--save-report",
                                   state + "/last-report.json"} +
                           more);
}

// Runs the command with `file` read-only: writes and renames onto it fail,
// the rest of its folder stays writable.
QStringList read_only(const QString& file) {
    // Bound onto itself, the file becomes a mount point, which can be remounted read-only on its
    // own and cannot be renamed over. The file has to exist before this runs. In the script `$1`
    // is the file, `shift` drops it, and `exec` puts the command in the shell's place, so its exit
    // status comes back unchanged. Private propagation keeps the mount out of the host's
    // namespace.
    return {"unshare",
            "--mount",
            "--propagation",
            "private",
            "sh",
            "-c",
            "mount --bind \"$1\" \"$1\" && mount -o remount,bind,ro \"$1\" \"$1\" && shift && "
            "exec \"$@\"",
            "sh",
            file};
}

// The history as the tool itself tells it, not as the file holds it. Output that does not parse
// gives an empty object, so the caller's comparisons fail on missing values.
QJsonObject history_json(const QString& state) {
    return QJsonDocument::fromJson(
               run({}, {"history", "--report", state + "/last-report.json", "--json"}).out)
        .object();
}

// A kept report of a swapped disk, as accept reads it.
void keep_swapped_disk_report(const QString& path) {
    // The status follows from the two values as written: equal strings make a match, anything else
    // a mismatch. Only the stored value gets a normalised form here.
    const auto field = [](const char* key, const char* stored, const char* system) {
        // Spaces go and letters become small: "LITEONIT LCT-512L9S-11" turns into
        // "liteonitlct-512l9s-11", the form the acceptances further down use for their recorded
        // values.
        const QString normalised = QString::fromLatin1(stored).remove(u' ').toLower();
        return QJsonObject{{"key", key},
                           {"stored", stored},
                           {"stored_normalised", normalised},
                           {"system", system},
                           {"status", qstrcmp(stored, system) ? "mismatch" : "match"}};
    };
    const QJsonObject report{
        {"command", "verify"},
        {"time", QDateTime::currentDateTimeUtc().toString(Qt::ISODate)},
        {"result", "mismatch"},
        {"fields", QJsonArray{field("Dev_name", "1298A8G", "1298A8G"),
                              field("Disk (Serial Number)", "TW0HN71H5508549A1220", "WS10SM2A"),
                              field("Disk (Model Number)", "LITEONIT LCT-512L9S-11",
                                    "ST2000NM000A-2J2100")}}};
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write(QJsonDocument(report).toJson());
}

// Temporary files still lying in the folder: a leading dot, then a last dot followed by exactly
// six characters. `.last-report.json` would not count, having four after its last dot. Without
// QDir::Hidden, names with a leading dot would not be listed and the result would be empty
// whatever was there.
QStringList leftovers(const QString& state) {
    return QDir(state).entryList({".*.??????"}, QDir::Files | QDir::Hidden);
}

} // namespace

// Qt Test runs the private slots in the order they are declared, and a slot ending in `_data`
// supplies the rows for the one named without it. The slots share no state: those that keep files
// make a temporary folder of their own. Mounting and changing the user id need root's privileges,
// so the whole set is meant to run with them.
class TestOutputs : public QObject {
    Q_OBJECT
  private slots:
    void a_failed_write_loses_no_change_data();
    void a_failed_write_loses_no_change();
    void an_unreadable_history_is_moved_aside_data();
    void an_unreadable_history_is_moved_aside();
    void a_full_state_folder_leaves_no_result_as_current();
    void accept_under_umask_002_writes_what_its_reader_takes();
    void accept_list_tells_where_each_stands();
    void a_refused_file_of_acceptances_is_named();
    void a_failed_tool_names_every_field_it_feeds();
    void json_compact_on_every_command_data();
    void json_compact_on_every_command();
    void history_of_a_report_that_is_not_there();
    void status_tells_a_reader_without_the_group_where_to_turn();
};

// Each value except "kill" is also the name of a file in the state folder, which the test joins to
// the folder's path to make that one file read-only. A new output needs only a row with its file
// name, provided the first run creates it.
void TestOutputs::a_failed_write_loses_no_change_data() {
    QTest::addColumn<QString>("fault");
    QTest::newRow("the history fails") << "history.jsonl";
    QTest::newRow("the kept report fails") << "last-report.json";
    QTest::newRow("the metrics fail") << "mm-check.prom";
    // Killed as the second file is renamed into place: after the first of
    // the history and the kept report, before the other.
    QTest::newRow("killed between two writes") << "kill";
}

void TestOutputs::a_failed_write_loses_no_change() {
    QFETCH(QString, fault);
    QTemporaryDir work;
    const QString state = work.filePath("state");
    QVERIFY(QDir().mkpath(state));
    const bool kill = fault == QLatin1String("kill");
    // Killed at the second rename: the metrics would be the first.
    const QStringList metrics =
        kill ? QStringList{} : QStringList{"--textfile", state + "/mm-check.prom"};
    // The first run does two jobs: it records the match that the later change is measured against,
    // and it creates the files, without which there would be nothing to mount read-only.
    QCOMPARE(verify("thinkpad-e320", state, {}, metrics).status, 0);

    // The disk is swapped; this run cannot write one of its outputs.
    const QStringList prefix =
        kill ? QStringList{"strace", "-qq",
                           "-o",     "/dev/null",
                           "-e",     "trace=rename,renameat",
                           "-e",     "inject=rename,renameat:signal=KILL:when=2"}
             : read_only(state + "/" + fault);
    const Run broken = verify("thinkpad-e320-swapped-disk", state, prefix, metrics);
    if (kill) {
        // strace ends itself with the signal that ended the program it traced, so the kill shows
        // up here as -1 although strace is the direct child.
        QCOMPARE(broken.status, -1);
        // A killed process cannot tidy up, so the file it was about to rename stays under its
        // temporary name. Exactly one shows that the kill struck at a rename and not before the
        // writing began.
        QCOMPARE(leftovers(state).size(), 1);
        // Old enough that no live run can be writing it.
        QFile left(state + "/" + leftovers(state).first());
        // A file time can be set only through an open file, hence the open. Moved an hour back,
        // the file must be cleared away by the next run, which the empty list of leftovers below
        // checks.
        QVERIFY(left.open(QIODevice::ReadWrite));
        QVERIFY(left.setFileTime(QDateTime::currentDateTimeUtc().addSecs(-3600),
                                 QFileDevice::FileModificationTime));
    } else {
        // The exit code is a set of bits: a failed write adds OUTPUT and must not hide the
        // MISMATCH found by the same run.
        QVERIFY2(broken.status == (report::MISMATCH | report::OUTPUT), qPrintable(broken.err));
    }

    // The next run can write: the change is there once, whichever write failed.
    QCOMPARE(verify("thinkpad-e320-swapped-disk", state, {}, metrics).status,
             int(report::MISMATCH));
    const QJsonArray entries = history_json(state).value("history").toArray();
    QStringList told;
    // Each entry is boiled down to one phrase. The first has no earlier result, its value is not a
    // string, and so the default "none" is used.
    for (const QJsonValue& e : entries)
        told << e.toObject().value("result").toString() + " was " +
                    e.toObject().value("previous_result").toString("none");
    // Exactly two entries whichever write failed. If the history failed, this last run has to add
    // the change late; if only the kept report failed, the change may already be in the history
    // while the report still says match, and must not be added again. The brackets keep the macro
    // from splitting the list at its comma.
    QCOMPARE(told, (QStringList{"match was none", "mismatch was match"}));
    const QJsonArray fields = entries.last().toObject().value("fields").toArray();
    QCOMPARE(fields.size(), 2);
    QCOMPARE(fields.first().toObject().value("key").toString(), QString("Disk (Serial Number)"));
    QCOMPARE(fields.first().toObject().value("found").toString(), QString("WS10SM2A"));
    QCOMPARE(leftovers(state), QStringList());
    // The history alone would not show that the kept report caught up as well; status reads that
    // report, so its line proves it.
    QVERIFY(run({}, {"status", "--report", state + "/last-report.json"})
                .out.startsWith("MM-CHECK CRITICAL - mismatch in Disk (Serial Number)"));
}

void TestOutputs::an_unreadable_history_is_moved_aside_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<qint64>("size"); // a sparse file of this size, when content is empty
    QTest::addColumn<QString>("why");
    const QByteArray entry = R"({"time":"2026-12-01T08:00:00Z","result":"match",)"
                             R"("previous_result":null,"fields":[]})"
                             "\n";
    QTest::newRow("a line that does not parse")
        << entry + "{\"time\": 17}\n" + entry << qint64(0) << "line 2 is not a history entry";
    // 64 * 1024 * 1024 is 67108864, the largest size still accepted going by the message, so one
    // byte more is the smallest file that must be refused.
    QTest::newRow("larger than its bound")
        << QByteArray() << qint64(64 * 1024 * 1024 + 1) << "larger than 67108864 bytes";
}

void TestOutputs::an_unreadable_history_is_moved_aside() {
    QFETCH(QByteArray, content);
    QFETCH(qint64, size);
    QFETCH(QString, why);
    QTemporaryDir work;
    const QString state = work.filePath("state");
    QVERIFY(QDir().mkpath(state));
    const QString path = state + "/history.jsonl";
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // Resizing gives the file its length without writing 64 MiB to the disk.
    if (content.isEmpty())
        QVERIFY(file.resize(size));
    else
        file.write(content);
    file.close();
    // Measured after the close, when buffered bytes have reached the file. The file moved aside
    // must have this same size, so nothing was cut off or added on the way.
    const qint64 bytes = QFileInfo(path).size();

    // Until a run can write, history says what is wrong with it.
    const Run before = run({}, {"history", "--report", state + "/last-report.json"});
    QCOMPARE(before.status, 1);
    QCOMPARE(before.err, QStringLiteral("mm-tool: cannot read %1: %2\n").arg(path, why));

    const QString journal = work.filePath("journal");
    // Status 0: an unreadable history does not change the verdict on the hardware. It is reported
    // in the journal message instead, which is read further down.
    QCOMPARE(
        verify("thinkpad-e320", state, {MM_WITH_JOURNAL, journal, QString()}, {"--journal"}).status,
        0);
    // The end of the name is chosen by the tool, so it is found by pattern and then used in each
    // expected message below.
    const QStringList aside = QDir(state).entryList({"history.jsonl.unreadable-*"}, QDir::Files);
    QCOMPARE(aside.size(), 1);
    QCOMPARE(QFileInfo(state + "/" + aside.first()).size(), bytes);
    QFile entries(journal);
    QVERIFY(entries.open(QIODevice::ReadOnly));
    // All four values go into a single `arg` call, which fills the places in one pass; a percent
    // sign inside a value could otherwise be taken for another place.
    const QString told = QStringLiteral("MESSAGE=Hardware check: match; the history %1 could not "
                                        "be read (%2): it was moved aside to %3/%4 and a new one "
                                        "started\n")
                             .arg(path, why, state, aside.first());
    QVERIFY2(entries.readAll().contains(told.toUtf8()), qPrintable(told));
    const QJsonObject story = history_json(state);
    QCOMPARE(story.value("moved_aside").toObject().value("file").toString(),
             state + "/" + aside.first());
    QCOMPARE(story.value("moved_aside").toObject().value("why").toString(), why);
    // Only the entry of the run just made: even the good lines of the old file are not carried
    // over into the new one.
    QCOMPARE(story.value("history").toArray().size(), 1);
    const Run text = run({}, {"history", "--report", state + "/last-report.json"});
    QVERIFY2(text.out.contains(QStringLiteral("the history before could not be read (%1) and was "
                                              "moved aside to %2/%3)\n")
                                   .arg(why, state, aside.first())
                                   .toUtf8()),
             text.out.constData());
}

// A match is kept, then the state folder (a small file system of its own) is
// full: the next run can keep neither its report nor its metrics, and from
// then on neither status nor the metrics may say match as current.
void TestOutputs::a_full_state_folder_leaves_no_result_as_current() {
    QTemporaryDir work;
    const QString state = work.filePath("state");
    QVERIFY(QDir().mkpath(state));
    // The attempt file lies outside both small file systems, so it can still be written when they
    // are full. It is how status can learn of a later check than the one in the kept report.
    const QString attempt = work.filePath("run/last-attempt.json");
    QVERIFY(QDir().mkpath(work.filePath("run")));
    Machine machine("thinkpad-e320");
    Emulator emulator(work.filePath("emulator.log"), machine.module_files());
    // The metrics' folder is full too (a file system of its own, as
    // node_exporter's folder may be).
    const QString script =
        "set -e; state=$1; metrics=$state/metrics; shift\n"
        "mount -t tmpfs -o size=64k tmpfs \"$state\"\n"
        "mkdir \"$metrics\" && mount -t tmpfs -o size=64k tmpfs \"$metrics\"\n"
        "\"$@\" verify --port \"$PORT\" --save-report \"$state/last-report.json\" "
        "--textfile \"$metrics/mm-check.prom\" --attempt \"$ATTEMPT\" >/dev/null\n"
        "echo \"first $?\"\n"
        "for full in \"$state\" \"$metrics\"; do\n"
        "  head -c 1M /dev/zero >\"$full/filler\" 2>/dev/null || true\n"
        "done\n"
        "status=0\n"
        "\"$@\" verify --port \"$PORT\" --save-report \"$state/last-report.json\" "
        "--textfile \"$metrics/mm-check.prom\" --attempt \"$ATTEMPT\" >/dev/null 2>&1 || "
        "status=$?\n"
        "echo \"second $status\"\n"
        "\"$@\" status --report \"$state/last-report.json\" --attempt \"$ATTEMPT\" || true\n"
        "if [ -e \"$metrics/mm-check.prom\" ]; then echo metrics kept; else echo metrics gone; "
        "fi\n";
    // Both verifies, the filling and the status call run in one shell, because the mounts exist
    // only inside its namespace. That is why the `verify` helper, which starts a separate process
    // each time, is not used here.
    QProcess inside;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("PORT", emulator.path());
    environment.insert("ATTEMPT", attempt);
    inside.setProcessEnvironment(environment);
    inside.start("unshare",
                 {"--mount", "--propagation", "private", "sh", "-c", script, "sh", state, MM_TOOL});
    QVERIFY(inside.waitForFinished(120000));
    const QStringList lines = QString::fromUtf8(inside.readAllStandardOutput()).split(u'\n');
    // The script prints four lines, and splitting after the last newline adds an empty fifth.
    // Because of `set -e` a failed mount or first verify ends the script early, which shows up
    // here as too few lines, before any of them is read by index.
    QVERIFY2(lines.size() == 5, qPrintable(lines.join(" | ") + inside.readAllStandardError()));
    QCOMPARE(lines.at(0), QString("first 0"));
    // OUTPUT alone: the hardware still matches, and only the keeping of the result failed.
    QCOMPARE(lines.at(1), QStringLiteral("second %1").arg(int(report::OUTPUT)));
    const QString told = lines.at(2);
    QVERIFY2(told.startsWith("MM-CHECK UNKNOWN - the check of ") &&
                 told.contains(" (match) could not keep its report: the kept report could not be "
                               "written: ") &&
                 told.contains("No space left on device; the kept one, checked 0 min ago with "
                               "result match, is not current | age="),
             qPrintable(told));
    // Old metrics would go on saying match to whoever collects them. Replacing them needs space,
    // removing them does not, so gone is the right outcome on a full disk.
    QCOMPARE(lines.at(3), QString("metrics gone"));
}

void TestOutputs::accept_under_umask_002_writes_what_its_reader_takes() {
    QTemporaryDir work;
    const QString kept = work.filePath("last-report.json");
    keep_swapped_disk_report(kept);
    // /etc/mm-check as a fresh install has it: not there yet.
    const QString file = work.filePath("etc/mm-check/accepted.json");
    QVERIFY(QDir().mkpath(work.filePath("etc")));
    // Qt keeps one hex digit each for owner, current user, group and others, so 0x7755 is the mode
    // 755 in the usual octal notation.
    QVERIFY(QFile::setPermissions(work.filePath("etc"), QFileDevice::Permissions(0x7755)));
    const QString until = QDate::currentDate().addDays(30).toString(Qt::ISODate);
    // The shell sets the umask and then gives its place to mm-tool; the last "sh" only fills `$0`,
    // so that `$@` starts at the tool's path.
    const Run made =
        run({MM_WITH_JOURNAL, work.filePath("journal"), QString(), "sh", "-c",
             "umask 002 && exec \"$@\"", "sh"},
            {"accept", "--report", kept, "--accepted", file, "--field", "Disk (Serial Number)",
             "--reason", "INC-7", "--until", until, "--by", "anna"});
    QVERIFY2(made.status == 0, qPrintable(made.err));
    QCOMPARE(int(QFileInfo(work.filePath("etc/mm-check")).permissions()), 0x7755);
    // The mask drops the owner digit and compares user, group and others: mode 640. With umask 002
    // an ordinary creation mode of 666 would give 664, writable by the group, so the tool has to
    // set the mode itself.
    QCOMPARE(int(QFileInfo(file).permissions() & 0x0777), 0x0640 & 0x0777);
    // Its own reader takes it: the list is shown, not refused.
    const Run listed = run({}, {"accept", "--list", "--report", kept, "--accepted", file});
    QVERIFY2(listed.status == 0, qPrintable(listed.err));
    QVERIFY2(listed.out.endsWith("\tin force, ends in 30 days\n"), listed.out.constData());
}

void TestOutputs::accept_list_tells_where_each_stands() {
    QTemporaryDir work;
    const QString kept = work.filePath("last-report.json");
    keep_swapped_disk_report(kept);
    const QDate today = QDate::currentDate();
    const auto entry = [](const char* field, const char* recorded, const char* found,
                          const QDate& until) {
        return QJsonObject{{"field", field},
                           {"recorded", recorded},
                           {"found", found},
                           {"reason", "INC-7"},
                           {"by", "anna"},
                           {"until", until.toString(Qt::ISODate)},
                           {"accepted", "2026-12-01T08:00:00Z"}};
    };
    // One entry for each outcome, held against the report written above. The serial number's found
    // value agrees with it and has 12 days left; the model number's agrees too, but ended
    // yesterday; for Dev_name the report has 1298A8G and not x220, so the entry does not apply
    // although its date is 100 days off.
    const QJsonObject accepted{
        {"format_version", 1},
        {"accepted", QJsonArray{entry("Disk (Serial Number)", "tw0hn71h5508549a1220", "ws10sm2a",
                                      today.addDays(12)),
                                entry("Disk (Model Number)", "liteonitlct-512l9s-11",
                                      "st2000nm000a-2j2100", today.addDays(-1)),
                                entry("Dev_name", "1298a8g", "x220", today.addDays(100))}}};
    const QString file = work.filePath("accepted.json");
    QFile out(file);
    QVERIFY(out.open(QIODevice::WriteOnly));
    out.write(QJsonDocument(accepted).toJson());
    out.close();

    const Run text = run({}, {"accept", "--list", "--report", kept, "--accepted", file});
    QCOMPARE(text.status, 0);
    QStringList states;
    // The state is whatever follows the last tab. The output ends with a newline, so the split
    // leaves an empty last piece, which is skipped.
    for (const QByteArray& line : text.out.split('\n'))
        if (!line.isEmpty())
            states << QString::fromUtf8(line.split('\t').last());
    QCOMPARE(states, (QStringList{"in force, ends in 12 days", "ended", "no longer applies"}));

    const Run json =
        run({}, {"accept", "--list", "--json=compact", "--report", kept, "--accepted", file});
    QCOMPARE(json.status, 0);
    QCOMPARE(json.out.count('\n'), 1);
    QStringList told;
    for (const QJsonValue& v :
         QJsonDocument::fromJson(json.out).object().value("accepted").toArray())
        told << v.toObject().value("state").toString() + " " +
                    QString::number(v.toObject().value("days_left").toInt());
    // The days are counted for every entry whatever its state: negative once the date has passed,
    // and still 100 for the one that no longer applies.
    QCOMPARE(told, (QStringList{"in_force 12", "ended -1", "no_longer_applies 100"}));
}

void TestOutputs::a_refused_file_of_acceptances_is_named() {
    QTemporaryDir work;
    const QString state = work.filePath("state");
    QVERIFY(QDir().mkpath(state));
    const QString file = work.filePath("accepted.json");
    QFile out(file);
    QVERIFY(out.open(QIODevice::WriteOnly));
    out.write(R"({"format_version":1,"accepted":[]})");
    out.close();
    // Mode 666. The list itself is well formed and empty, so the permissions are the only ground
    // for refusing it.
    QVERIFY(QFile::setPermissions(file, QFileDevice::Permissions(0x6666)));
    const QString journal = work.filePath("journal");
    const Run checked =
        verify("thinkpad-e320-swapped-disk", state, {MM_WITH_JOURNAL, journal, QString()},
               {"--journal", "--accepted", file});
    // Refusing the acceptances adds no bit of its own to the exit code; the run reports the
    // mismatch as if no file had been given.
    QCOMPARE(checked.status, int(report::MISMATCH));
    const QString why =
        QStringLiteral("the acceptances in %1 are not used: others than root can write it")
            .arg(file);
    QFile entries(journal);
    QVERIFY(entries.open(QIODevice::ReadOnly));
    QVERIFY2(entries.readAll().contains(
                 ("MESSAGE=Hardware check: mismatch in Disk (Serial Number), Disk (Model "
                  "Number); " +
                  why + "\n")
                     .toUtf8()),
             qPrintable(why));
    // Status is not told about the file of acceptances, yet must name it, so the verify has to
    // have kept the reason with its results.
    const Run status = run({}, {"status", "--report", state + "/last-report.json"});
    QCOMPARE(status.status, 2);
    QVERIFY2(status.out.startsWith(("MM-CHECK CRITICAL - mismatch in Disk (Serial Number), Disk "
                                    "(Model Number) since " +
                                    QDate::currentDate().toString(Qt::ISODate) +
                                    ", checked 0 min ago: " + why + " | ")
                                       .toUtf8()),
             status.out.constData());
}

// dmidecode -t memory fails (no DMI tables): both memory fields carry its
// words, as every other failed tool's fields do, never an empty list with
// the recorded modules "missing".
void TestOutputs::a_failed_tool_names_every_field_it_feeds() {
    QTemporaryDir work;
    // The extra file makes the memory call fail with these words. The expected text below has them
    // without the newline, behind the tool's own prefix.
    Machine machine("thinkpad-e320",
                    {{"dmidecode.memory.fail", "/dev/mem: No such file or directory\n"}});
    Emulator emulator(work.filePath("emulator.log"), machine.module_files());
    const QString failure =
        QStringLiteral("Ошибка выполнения команды: /dev/mem: No such file or directory");
    const Run json = run({}, {"verify", "--json", "--port", emulator.path()});
    // TOOL alone, with no MISMATCH beside it: a value that could not be read is not counted as a
    // different one.
    QCOMPARE(json.status, int(report::TOOL));
    int memory = 0;
    for (const QJsonValue& v :
         QJsonDocument::fromJson(json.out).object().value("fields").toArray()) {
        const QJsonObject f = v.toObject();
        if (!f.value("key").toString().startsWith("Memory"))
            continue;
        ++memory;
        QCOMPARE(f.value("status").toString(), QString("tool_failed"));
        QCOMPARE(f.value("system").toString(), failure);
        QCOMPARE(f.value("missing").toArray(), QJsonArray());
        QCOMPARE(f.value("unexpected").toArray(), QJsonArray());
    }
    // Without this count the loop would pass just as well if no memory field were listed at all.
    QCOMPARE(memory, 2);
    const Run text = run({}, {"verify", "--port", emulator.path()});
    QVERIFY2(text.out.contains(("Memory (Serial Number)\tB52A5D9F,947C2F3B\t" + failure +
                                "\ttool_failed\nMemory (Part Number)\t")
                                   .toUtf8()),
             text.out.constData());
    QVERIFY2(!text.out.contains("missing"), text.out.constData());
}

void TestOutputs::json_compact_on_every_command_data() {
    QTest::addColumn<QStringList>("arguments"); // @: the kept report's folder
    // PORT and @ are placeholders, since neither the emulator nor the folder exists yet when the
    // rows are built; the test fills them in.
    QTest::newRow("verify") << QStringList{"verify", "--port", "PORT"};
    QTest::newRow("history") << QStringList{"history", "--report", "@/last-report.json"};
    QTest::newRow("accept --list") << QStringList{
        "accept", "--list", "--report", "@/last-report.json", "--accepted", "@/accepted.json"};
    QTest::newRow("a usage error") << QStringList{"history", "--bogus"};
}

void TestOutputs::json_compact_on_every_command() {
    QFETCH(QStringList, arguments);
    QTemporaryDir work;
    const QString state = work.filePath("state");
    QVERIFY(QDir().mkpath(state));
    // This run leaves the kept report and history that two of the rows read. Nothing here writes
    // accepted.json, so the accept row also covers a list that is not there.
    QCOMPARE(verify("thinkpad-e320", state, {}, {}).status, 0);
    Machine machine("thinkpad-e320");
    Emulator emulator(work.filePath("emulator.log"), machine.module_files());
    // The replacement heeds case, so the option `--port` is left alone and only the placeholder
    // PORT changes.
    for (QString& argument : arguments)
        argument.replace("@", state).replace("PORT", emulator.path());
    const Run o = run({}, arguments + QStringList{"--json=compact"});
    // A single newline, and that at the very end, means the whole document sits on one line. The
    // exit status is not compared, because the row with the usage error cannot share one with the
    // others.
    QCOMPARE(o.out.count('\n'), 1);
    QVERIFY(o.out.endsWith('\n'));
    QJsonParseError error;
    QVERIFY(QJsonDocument::fromJson(o.out, &error).isObject());
    QCOMPARE(error.error, QJsonParseError::NoError);
}

void TestOutputs::history_of_a_report_that_is_not_there() {
    const Run o = run({}, {"history", "--report", "/no/such/file"});
    QCOMPARE(o.status, 1);
    QCOMPARE(o.out, QByteArray());
    QCOMPARE(o.err, QString("mm-tool: no kept report at /no/such/file, nor a history beside it\n"));
}

void TestOutputs::status_tells_a_reader_without_the_group_where_to_turn() {
    QTemporaryDir work;
    const QString kept = work.filePath("last-report.json");
    keep_swapped_disk_report(kept);
    // A temporary folder is open to its owner only. Opened to 755, it lets the other user reach
    // the file, so that the refusal comes from the report's own mode, 640, set next.
    QVERIFY(QFile::setPermissions(work.path(), QFileDevice::Permissions(0x7755)));
    QVERIFY(QFile::setPermissions(kept, QFileDevice::Permissions(0x6640)));
    // Clearing the supplementary groups matters: any kept from the caller could include the one
    // that may read the report.
    const Run o = run({"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"},
                      {"status", "--report", kept});
    // Status gives its answer on standard output with code 3, the code for UNKNOWN, even when it
    // cannot read the report, so a monitoring system gets a line it can show.
    QCOMPARE(o.status, 3);
    QCOMPARE(o.out, QStringLiteral("MM-CHECK UNKNOWN - cannot read %1: Permission denied (the "
                                   "report is for root and the group adm: run status as a member "
                                   "of adm)\n")
                        .arg(kept)
                        .toUtf8());
}

// A main without a graphical application, so no display is needed. The moc output is included
// after it because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestOutputs)
#include "test_outputs.moc"
