// The report and the daily check's story in-process: the classification and
// its names, the report read back, change detection, since, acceptances and
// the status line's words; and the schema and the fleet collection held to
// the library's tables.

#include "report/acceptance.h"
#include "report/classification.h"
#include "report/history.h"
#include "report/report.h"
#include "report/status_line.h"

#include "support/fixtures.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

namespace cc = check_configuration;

namespace {

// Taking the table by reference to an array lets the compiler find its length N. The names keep
// the table's order, and the comparisons with the schema and the collection depend on that order
// too.
template <typename T, size_t N> QStringList names(const report::Named<T> (&table)[N]) {
    QStringList list;
    for (const report::Named<T>& each : table)
        list << QString::fromLatin1(each.name);
    return list;
}

// The trailing Z in the strings makes the time UTC, so the tests do not depend on the machine's
// time zone.
QDateTime at(const char* iso) {
    return QDateTime::fromString(QLatin1String(iso), Qt::ISODate);
}

// The normalised form comes from the library's own function, so it follows the real rule for
// comparing. The two optional lists of missing and unexpected items stay unset, as for a field
// with a single value.
report::Field field(const QString& key, const QString& stored, const QString& system,
                    report::FieldStatus status = report::FieldStatus::match) {
    return {key, stored, cc::normalised(stored), system, status, std::nullopt, std::nullopt};
}

// A verify report of two fields, as a run at `time` keeps it.
report::Report verify(const char* time, report::Result result = report::Result::match,
                      const QString& disk = QStringLiteral("S1")) {
    // The recorded disk is S1 in every report made here and `disk` is what the run found, so S1
    // matches and another value is a mismatch. The result is not derived from that: the caller
    // passes it and has to keep the two in step.
    report::Report r;
    r.command = QStringLiteral("verify");
    r.time = at(time);
    r.result = result;
    // Dev_name is always first and the disk second. Tests below change the disk through fields[1].
    r.fields = {field("Dev_name", "T420", "T420"),
                field("Disk (Serial Number)", "S1", disk,
                      disk == QLatin1String("S1") ? report::FieldStatus::match
                                                  : report::FieldStatus::mismatch)};
    return r;
}

// The values are in the form used for comparing, s1 and s2, while the reports hold S1 and S2 as
// read. The acceptance has to fit them all the same.
acceptance::Acceptance accepted_disk(const QDate& until) {
    return {"Disk (Serial Number)", "s1", "s2", "T-17", "anna", until, {}};
}

// `match` is set as told and not worked out from `system`, so a row can also describe a comparison
// that failed because its tool did.
cc::FieldResult compared_disk(const QString& system, bool match, bool tool_failed = false) {
    cc::FieldResult f;
    f.key = QStringLiteral("Disk (Serial Number)");
    f.stored = QStringLiteral("S1");
    f.stored_normalised = QStringLiteral("s1");
    f.system = system;
    f.match = match;
    f.tool_failed = tool_failed;
    return f;
}

} // namespace

// A slot whose name ends in _data fills the rows for the slot of the same name. The slots share no
// members, and those that need files make a temporary folder of their own. The acceptance files
// have to belong to root and some rows give them to nobody, so that test needs to run as root; the
// collection's test needs python3.
class TestReport : public QObject {
    Q_OBJECT
  private slots:
    void result_classification_data();
    void result_classification();
    void names_read_back_as_their_values();
    void schema_enums_are_the_tables();
    void collection_names_are_the_tables();
    void a_report_reads_back_as_written();
    void a_malformed_report_is_none_data();
    void a_malformed_report_is_none();
    void change_data();
    void change();
    void since();
    void decided_against_the_history_data();
    void decided_against_the_history();
    void an_unreadable_history_is_moved_aside();
    void acceptance_states_data();
    void acceptance_states();
    void list_items_match_in_any_order();
    void acceptance_files_data();
    void acceptance_files();
    void status_wording_data();
    void status_wording();
    void history_keeps_its_bound();
};

void TestReport::result_classification_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("result");
    const QMap<int, QString> table = classification();
    // The number of rows is checked before any is added. A table read short or empty would
    // otherwise give fewer rows, and the test would pass on what is left.
    QCOMPARE(table.size(), 128);
    for (auto row = table.begin(); row != table.end(); ++row)
        QTest::newRow(qPrintable(QString::number(row.key()))) << row.key() << row.value();
}

// The table from the fixtures is the expected side, so a status whose meaning changes in the
// library fails under its own number.
void TestReport::result_classification() {
    QFETCH(int, status);
    QFETCH(QString, result);
    QCOMPARE(report::result_name(report::result_of(status)), result);
}

void TestReport::names_read_back_as_their_values() {
    // Each name has to lead back to its own value. If two values shared a name, the lookup could
    // return only one of them and the other's comparison would fail.
    for (const auto& each : report::RESULTS)
        QCOMPARE(report::result_named(QLatin1String(each.name)), each.value);
    for (const auto& each : report::FIELD_STATUSES)
        QCOMPARE(report::field_status_named(QLatin1String(each.name)), each.value);
    for (const auto& each : acceptance::STATES)
        QCOMPARE(acceptance::state_named(QLatin1String(each.name)), each.value);
    // Names are exact: a reader never guesses.
    QCOMPARE(report::result_named("Match"), std::nullopt);
    QCOMPARE(report::result_named(""), std::nullopt);
    QCOMPARE(report::field_status_named("not stored"), std::nullopt);
    QCOMPARE(acceptance::state_named("in force"), std::nullopt);
}

void TestReport::schema_enums_are_the_tables() {
    QFile file(QStringLiteral(MM_SCHEMA));
    QVERIFY(file.open(QIODevice::ReadOnly));
    // Text that does not parse gives an empty object here. The lists taken from it are then empty
    // too, and the comparisons below fail, so there is no separate check for it.
    const QJsonObject schema = QJsonDocument::fromJson(file.readAll()).object();
    const QJsonObject defs = schema.value("$defs").toObject();
    // A missing member reads as an empty list, and an item that is no string as an empty string.
    // Neither can equal a table's names, so a moved or renamed part of the schema shows as a
    // difference.
    const auto strings = [](const QJsonValue& array) {
        QStringList list;
        for (const QJsonValue& v : array.toArray())
            list << v.toString();
        return list;
    };
    const QJsonObject members = schema.value("properties").toObject();
    // These are comparisons of lists, so the order counts as well as the names: a value added to a
    // table has to go in the same place in the schema.
    QCOMPARE(strings(members.value("result").toObject().value("enum")), names(report::RESULTS));
    QCOMPARE(strings(defs.value("verify_field")
                         .toObject()
                         .value("properties")
                         .toObject()
                         .value("status")
                         .toObject()
                         .value("enum")),
             names(report::FIELD_STATUSES));
    QCOMPARE(strings(members.value("acceptances")
                         .toObject()
                         .value("items")
                         .toObject()
                         .value("properties")
                         .toObject()
                         .value("state")
                         .toObject()
                         .value("enum")),
             names(acceptance::STATES));
    QCOMPARE(strings(defs.value("field_key").toObject().value("enum")), cc::FIELD_KEYS);
    // An absent const would read as 0.
    QCOMPARE(members.value("format_version").toObject().value("const").toInt(),
             report::FORMAT_VERSION);
}

// The collection restates the names in Python; a test that imports them
// catches a result or a field status added on one side only.
void TestReport::collection_names_are_the_tables() {
    QProcess python;
    // With -c the first argument after the program is sys.argv[1], the collection's root. It is
    // put at the front of the search path so that this tree's modules are found before any
    // installed copy.
    python.start("python3", {"-c",
                             "import json, sys\n"
                             "sys.path.insert(0, sys.argv[1])\n"
                             "from ansible_collections.veldoris.mm_check.plugins.plugin_utils "
                             "import fleet_rows, host_report\n"
                             "print(json.dumps({'results': list(host_report.REPORT_RESULTS),\n"
                             "  'field_statuses': list(host_report.FIELD_STATUSES),\n"
                             "  'field_keys': list(host_report.FIELD_KEYS),\n"
                             "  'list_keys': list(host_report.LIST_KEYS),\n"
                             "  'rows': [r.name for r in fleet_rows.RESULTS]}))\n",
                             QStringLiteral(MM_COLLECTION_ROOT)});
    // This is also false when python3 cannot be started at all, not only when it takes longer than
    // 30 seconds.
    QVERIFY(python.waitForFinished(30000));
    QVERIFY2(python.exitCode() == 0, python.readAllStandardError().constData());
    // The whole standard output is parsed as one JSON object, so anything else the imported
    // modules printed there would leave every list empty.
    const QJsonObject told = QJsonDocument::fromJson(python.readAllStandardOutput()).object();
    const auto strings = [&](const char* name) {
        QStringList list;
        for (const QJsonValue& v : told.value(name).toArray())
            list << v.toString();
        return list;
    };
    QCOMPARE(strings("results"), names(report::RESULTS));
    QCOMPARE(strings("field_statuses"), names(report::FIELD_STATUSES));
    QCOMPARE(strings("field_keys"), cc::FIELD_KEYS);
    // The library has no ready list of these keys, so it is built by asking is_list_field() about
    // each one. It comes out in the order of FIELD_KEYS, and the collection has to keep that
    // order.
    QStringList lists;
    for (const QString& key : cc::FIELD_KEYS)
        if (cc::is_list_field(key))
            lists << key;
    QCOMPARE(strings("list_keys"), lists);
    // A row has more results than a report (unreachable, say), never fewer.
    for (const QString& result : names(report::RESULTS))
        QVERIFY2(strings("rows").contains(result), qPrintable(result));
}

// The report is filled with the members an ordinary run may leave out, then written to JSON and
// read back. The checks go member by member, so one that the writer or the reader forgets is named
// by the line that fails.
void TestReport::a_report_reads_back_as_written() {
    report::Report r = verify("2026-12-19T08:00:00Z", report::Result::accepted, "S2");
    r.since = QStringLiteral("2026-12-01T06:00:00Z");
    // False is not the same as unset: the member is optional, and the check below wants a false
    // that was really stored.
    r.changed = false;
    r.messages = {{"warning", "a lock file was passed over"}};
    r.fields[1].status = report::FieldStatus::accepted;
    r.fields[1].missing = QStringList{"S1"};
    r.fields[1].unexpected = QStringList{"S2"};
    r.acceptances = {{accepted_disk(QDate(2027, 1, 31)), acceptance::State::used, {}}};
    const std::optional<report::Report> back = report::verify_report(report::to_json(r));
    QVERIFY(back);
    QCOMPARE(back->time, r.time);
    QCOMPARE(back->result, report::Result::accepted);
    QCOMPARE(back->since, r.since);
    QCOMPARE(back->changed, std::optional<bool>(false));
    QCOMPARE(back->messages.size(), 1);
    QCOMPARE(back->messages.first().text, QStringLiteral("a lock file was passed over"));
    QCOMPARE(back->fields.size(), 2);
    // The first field was written without its lists and has to come back without them. An empty
    // list would say that items were compared and none was missing.
    QCOMPARE(back->fields[0].missing, std::nullopt);
    QCOMPARE(back->fields[1].status, report::FieldStatus::accepted);
    // The disk is recorded as S1, and its normalised form s1 is carried in the JSON beside it.
    QCOMPARE(back->fields[1].stored_normalised, std::optional<QString>("s1"));
    QCOMPARE(back->fields[1].unexpected, std::optional<QStringList>(QStringList{"S2"}));
    QCOMPARE(back->acceptances.size(), 1);
    QCOMPARE(back->acceptances[0].acceptance.until, QDate(2027, 1, 31));
    QCOMPARE(back->acceptances[0].acceptance.reason, QStringLiteral("T-17"));
    QCOMPARE(back->acceptances[0].state, acceptance::State::used);
}

void TestReport::a_malformed_report_is_none_data() {
    QTest::addColumn<QByteArray>("json");
    // The smallest report these rows need: one field and no optional members. Each row spoils one
    // thing in a copy of it.
    const QByteArray good = R"({"command":"verify","time":"2026-12-19T08:00:00Z","result":"match",)"
                            R"("fields":[{"key":"Dev_name","stored":"A","system":"A",)"
                            R"("status":"match"}]})";
    // The unspoiled report must be accepted first. Otherwise every row could be refused for some
    // fault they share, and the test would prove nothing.
    QVERIFY(report::verify_report(QJsonDocument::fromJson(good).object()));
    QTest::newRow("another command") << QByteArray(good).replace("verify", "inventory");
    // The comma picks out the result alone: the field's status is also "match", but a brace
    // follows it. A replacement that found nothing would leave a valid report, and the row would
    // fail.
    QTest::newRow("an unknown result") << QByteArray(good).replace(R"("match",)", R"("fine",)");
    QTest::newRow("an unknown field status")
        << QByteArray(good).replace(R"("status":"match")", R"("status":"ok")");
    QTest::newRow("a time that is none")
        << QByteArray(good).replace("2026-12-19T08:00:00Z", "yesterday");
    QTest::newRow("fields not a list")
        << QByteArray(good).replace(R"([{"key":"Dev_name","stored":"A","system":"A",)"
                                    R"("status":"match"}])",
                                    "{}");
    QTest::newRow("a value of the wrong type")
        << QByteArray(good).replace(R"("system":"A")", R"("system":7)");
    // The list itself is well formed and only its item is a number. One bad item refuses the whole
    // report and is not skipped.
    QTest::newRow("a list item of the wrong type")
        << QByteArray(good).replace(R"("status":"match"})", R"("status":"match","missing":[1]})");
}

void TestReport::a_malformed_report_is_none() {
    QFETCH(QByteArray, json);
    QCOMPARE(report::verify_report(QJsonDocument::fromJson(json).object()).has_value(), false);
}

void TestReport::change_data() {
    QTest::addColumn<bool>("first");
    // The results travel through the table as plain integers and are turned back into
    // report::Result in change().
    QTest::addColumn<int>("previous_result");
    QTest::addColumn<QString>("disk_before");
    QTest::addColumn<int>("result");
    QTest::addColumn<QString>("disk_now");
    // The keys of the fields the entry names; "-" for no entry at all.
    QTest::addColumn<QStringList>("changed");
    const int match = int(report::Result::match);
    const int mismatch = int(report::Result::mismatch);
    const int unreadable = int(report::Result::unreadable);
    // The dash tells no entry from an entry without fields, which the last row expects.
    QTest::newRow("the same again") << false << match << "S1" << match << "S1" << QStringList{"-"};
    // With no earlier report every field is new, so both are named although they match. The
    // earlier result and disk in this row are not used.
    QTest::newRow("the first check names every field")
        << true << match << "S1" << match << "S1"
        << QStringList{"Dev_name", "Disk (Serial Number)"};
    QTest::newRow("a disk swapped")
        << false << match << "S1" << mismatch << "S2" << QStringList{"Disk (Serial Number)"};
    QTest::newRow("another disk again")
        << false << mismatch << "S2" << mismatch << "S3" << QStringList{"Disk (Serial Number)"};
    // The values are the same on both days, so the entry names no field. It exists because match
    // became unreadable.
    QTest::newRow("the result alone")
        << false << match << "S1" << unreadable << "S1" << QStringList{};
}

void TestReport::change() {
    QFETCH(bool, first);
    QFETCH(int, previous_result);
    QFETCH(QString, disk_before);
    QFETCH(int, result);
    QFETCH(QString, disk_now);
    QFETCH(QStringList, changed);
    const std::optional<report::Report> previous =
        first ? std::nullopt
              : std::optional(
                    verify("2026-12-18T08:00:00Z", report::Result(previous_result), disk_before));
    const report::Report current = verify("2026-12-19T08:00:00Z", report::Result(result), disk_now);
    const std::optional<history::Entry> entry = history::change(previous, current);
    // The dash means that change() gave nothing, and no entry is left to look into.
    if (changed == QStringList{"-"}) {
        QCOMPARE(entry.has_value(), false);
        return;
    }
    QVERIFY(entry);
    QCOMPARE(entry->time, QStringLiteral("2026-12-19T08:00:00Z"));
    QCOMPARE(int(entry->result), result);
    QCOMPARE(entry->previous_result.has_value(), !first);
    QStringList keys;
    for (const history::FieldChange& f : entry->fields)
        keys << f.key;
    QCOMPARE(keys, changed);
    // Dev_name is the same in both reports, so the disk is the entry's first field here. In a
    // first check Dev_name would come first, which is why that case is left out.
    if (!first && keys.contains("Disk (Serial Number)")) {
        const history::FieldChange& disk = entry->fields.first();
        QCOMPARE(disk.found_before, std::optional<QString>(disk_before));
        QCOMPARE(disk.found, std::optional<QString>(disk_now));
        // The record says S1 on both days; only the found side moved. Both recorded values are
        // still filled in, so an entry can be read without its neighbours.
        QCOMPARE(disk.recorded_before, std::optional<QString>("S1"));
        QCOMPARE(disk.recorded, std::optional<QString>("S1"));
    }
    // The entry reads back as written: history.jsonl holds these.
    const std::optional<history::Entry> back = history::entry_from_json(history::to_json(*entry));
    QVERIFY(back);
    QCOMPARE(back->fields.size(), entry->fields.size());
    QCOMPARE(back->previous_result, entry->previous_result);
}

// The last argument says whether this run is a change. Without one the earlier report's since is
// carried on, so a state keeps the day it began however many runs repeat it.
void TestReport::since() {
    const report::Report current = verify("2026-12-19T08:00:00Z");
    report::Report previous = verify("2026-12-18T08:00:00Z");
    // A report of an older mm-tool has no since: its own time is the best known.
    QCOMPARE(history::since(previous, current, false), QStringLiteral("2026-12-18T08:00:00Z"));
    previous.since = QStringLiteral("2026-11-30T08:00:00Z");
    QCOMPARE(history::since(previous, current, false), QStringLiteral("2026-11-30T08:00:00Z"));
    // A change starts a new state, so the time is that of the current run and the earlier since is
    // dropped.
    QCOMPARE(history::since(previous, current, true), QStringLiteral("2026-12-19T08:00:00Z"));
    // Without an earlier report there is nothing to carry on, so the current run's time is used
    // even though no change is claimed.
    QCOMPARE(history::since(std::nullopt, current, false), QStringLiteral("2026-12-19T08:00:00Z"));
}

// The kept report and the history's last entry disagree when one of their
// writes failed; the history decides.
void TestReport::decided_against_the_history_data() {
    QTest::addColumn<QString>("kept_disk");    // the kept report's found disk; "" for none
    QTest::addColumn<QString>("kept_since");   //  and its since
    QTest::addColumn<QString>("history_disk"); // the history's last entry's; "" for none
    QTest::addColumn<QString>("history_time"); //  and its time
    QTest::addColumn<bool>("with_values");     // whether that entry holds every value
    QTest::addColumn<QString>("entry_time");   // the entry to add; "" for none
    QTest::addColumn<QString>("since");
    // Now: 2026-12-19T08:00:00Z, disk S2 (a mismatch).
    const QString d10 = "2026-12-10T08:00:00Z";
    const QString d17 = "2026-12-17T08:00:00Z";
    const QString d18 = "2026-12-18T08:00:00Z";
    const QString d19 = "2026-12-19T08:00:00Z";
    // Both sources already hold S2, as this run does. Nothing is added and the since of the 17th
    // goes on.
    QTest::newRow("both agree, nothing new") << "S2" << d17 << "S2" << d17 << true << "" << d17;
    QTest::newRow("both agree, a change") << "S1" << d10 << "S1" << d10 << true << d19 << d19;
    // The kept report still says S1, but the history already has S2 from the 18th. Going by the
    // report alone would add the same change a second time and move its since to the 19th.
    QTest::newRow("the report was not written") << "S1" << d10 << "S2" << d18 << true << "" << d18;
    // The reverse case: the report has known S2 since the 18th while the history stops at S1. The
    // entry is added late and carries the 18th, when the change was first seen, not the time of
    // this run.
    QTest::newRow("the history was not written")
        << "S2" << d18 << "S1" << d10 << true << d18 << d18;
    // An entry without values cannot be compared with the current run, so it gives no reason to
    // add one. The kept report agrees with this run and supplies the since.
    QTest::newRow("an older history holds no values")
        << "S2" << d18 << "S1" << d10 << false << "" << d18;
    QTest::newRow("no history yet") << "S2" << d18 << ""
                                    << "" << true << "" << d18;
    // The history alone shows that S1 became S2. No report says when, so this run's own time is
    // used for both.
    QTest::newRow("no kept report") << ""
                                    << ""
                                    << "S1" << d10 << true << d19 << d19;
}

void TestReport::decided_against_the_history() {
    QFETCH(QString, kept_disk);
    QFETCH(QString, kept_since);
    QFETCH(QString, history_disk);
    QFETCH(QString, history_time);
    QFETCH(bool, with_values);
    QFETCH(QString, entry_time);
    QFETCH(QString, since);
    // The record is S1 in every report here, so the result follows from the disk alone.
    const auto result = [](const QString& disk) {
        return disk == QLatin1String("S1") ? report::Result::match : report::Result::mismatch;
    };
    std::optional<report::Report> kept;
    if (!kept_disk.isEmpty()) {
        // The report's own time is the 18th in every row, so only its since can explain a
        // different answer.
        kept = verify("2026-12-18T08:00:00Z", result(kept_disk), kept_disk);
        kept->since = kept_since;
    }
    history::Story story;
    if (!history_disk.isEmpty()) {
        // The entry of a run that saw the disk as given, after one that saw S0.
        report::Report seen = verify("2026-12-19T08:00:00Z", result(history_disk), history_disk);
        seen.time = QDateTime::fromString(history_time, Qt::ISODate);
        // S0 is in no row, so the disk always differs from the run before and change() is sure to
        // give an entry, for S1 as well as S2.
        std::optional<history::Entry> last =
            history::change(verify("2026-12-01T08:00:00Z", report::Result::mismatch, "S0"), seen);
        QVERIFY(last);
        // Clearing the values leaves the entry as an older history would hold it, with its time,
        // result and changed fields only.
        if (!with_values)
            last->values.clear();
        story.entries = {*last};
    }
    const report::Report current = verify("2026-12-19T08:00:00Z", report::Result::mismatch, "S2");
    const history::Decision decision = history::decide(kept, story, current);
    // No entry becomes a null string, which equals the row's empty one.
    QCOMPARE(decision.entry ? decision.entry->time : QString(), entry_time);
    QCOMPARE(decision.since, since);
}

void TestReport::an_unreadable_history_is_moved_aside() {
    QTemporaryDir dir;
    const QString path = dir.filePath("history.jsonl");
    // This is valid JSON, but the time is a number, so it fails as a history entry and not as text
    // that cannot be parsed.
    const QByteArray broken = "{\"time\": 17}\n";
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(broken);
    file.close();
    const history::Story story = history::read(path);
    QCOMPARE(story.error, QStringLiteral("line 1 is not a history entry"));
    // No new entry is passed: the error in the story is enough to have the old file moved aside
    // and a new one begun. The time given here, to the second, becomes the end of the moved file's
    // name.
    const QString moved = history::write(path, story, std::nullopt, at("2026-12-19T12:00:00Z"));
    QCOMPARE(moved, path + ".unreadable-20261219T120000Z");
    QFile aside(moved);
    QVERIFY(aside.open(QIODevice::ReadOnly));
    QCOMPARE(aside.readAll(), broken);
    // The new file remembers the move, so a later reader can tell where the earlier history went
    // and why, without looking through the folder.
    const history::Story fresh = history::read(path);
    QCOMPARE(fresh.error, QString());
    QCOMPARE(fresh.moved_to, moved);
    QCOMPARE(fresh.moved_why, QStringLiteral("line 1 is not a history entry"));
    QCOMPARE(fresh.moved_time, QStringLiteral("2026-12-19T12:00:00Z"));
    // A second one that same second never replaces the first moved aside.
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(broken);
    file.close();
    // Both moves are given the same second and so want the same name. The second write has to
    // throw, because going on would cost the file that was moved first.
    QVERIFY_THROWS_EXCEPTION(
        std::runtime_error,
        history::write(path, history::read(path), std::nullopt, at("2026-12-19T12:00:00Z")));
    QVERIFY(aside.seek(0));
    QCOMPARE(aside.readAll(), broken);
}

void TestReport::acceptance_states_data() {
    QTest::addColumn<QString>("system");
    QTest::addColumn<bool>("match");
    QTest::addColumn<bool>("tool_failed");
    QTest::addColumn<QDate>("until");
    QTest::addColumn<QString>("state");
    QTest::addColumn<bool>("accepted");
    // The same day is passed to apply() in acceptance_states(), so the ends below are counted from
    // it and not from the real date.
    const QDate today(2026, 12, 19);
    // The acceptance: recorded s1, found s2 (as compared: trimmed, lower case).
    QTest::newRow("in force") << "S2" << false << false << today << "used" << true;
    // The space inside the value goes too, so " s 2" compares as s2.
    QTest::newRow("in force, written otherwise")
        << " s 2" << false << false << today << "used" << true;
    QTest::newRow("ended yesterday")
        << "S2" << false << false << today.addDays(-1) << "expired" << false;
    QTest::newRow("matches again")
        << "S1" << true << false << today << "no_longer_applies" << false;
    QTest::newRow("another disk") << "S3" << false << false << today << "no_longer_applies"
                                  << false;
    // The values are exactly the accepted pair, so only the failed tool keeps the acceptance from
    // being used.
    QTest::newRow("a broken tool is never quieted")
        << "S2" << false << true << today << "no_longer_applies" << false;
}

void TestReport::acceptance_states() {
    QFETCH(QString, system);
    QFETCH(bool, match);
    QFETCH(bool, tool_failed);
    QFETCH(QDate, until);
    QFETCH(QString, state);
    QFETCH(bool, accepted);
    // apply() marks the accepted fields in this list itself, so it has to be a variable that can
    // be looked at after the call.
    QList<cc::FieldResult> fields{compared_disk(system, match, tool_failed)};
    const QList<acceptance::Use> uses =
        acceptance::apply({accepted_disk(until)}, fields, QDate(2026, 12, 19));
    // An acceptance that is not used still gets an entry with its state and a message, so it does
    // not disappear from the report.
    QCOMPARE(uses.size(), 1);
    QCOMPARE(acceptance::state_name(uses.first().state), state);
    QCOMPARE(fields.first().accepted, accepted);
    QVERIFY2(uses.first().message.contains("T-17"), qPrintable(uses.first().message));
}

void TestReport::list_items_match_in_any_order() {
    // The disks renamed at a reboot: the same two items, the other way round.
    cc::FieldResult disks;
    disks.key = QStringLiteral("Disk (Serial Number)");
    disks.stored = QStringLiteral("S1,S2");
    disks.stored_normalised = QStringLiteral("s1,s2");
    disks.system = QStringLiteral("S4, S3");
    QList<cc::FieldResult> fields{disks};
    // Both sides are turned round: S1,S2 is recorded against s2,s1 here, and S4, S3 is found
    // against s3,s4. The space after the comma makes no difference either.
    const acceptance::Acceptance a{disks.key,          "s2,s1", "s3,s4", "T-17", "anna",
                                   QDate(2027, 1, 31), {}};
    const QList<acceptance::Use> uses = acceptance::apply({a}, fields, QDate(2026, 12, 19));
    QCOMPARE(acceptance::state_name(uses.first().state), QStringLiteral("used"));
    QVERIFY(fields.first().accepted);
}

// The file of acceptances, and the folders above it, as the reader takes
// them or refuses them (with the reason named).
void TestReport::acceptance_files_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("setup"); // what is done to the files first
    QTest::addColumn<QString>("refused");
    // The raw strings need the extra x, because the field's name ends in a bracket followed by a
    // quote, which would close a plain raw string there.
    const QByteArray entry = R"x({"field":"Disk (Serial Number)","recorded":"s1","found":"s2",)x"
                             R"x("reason":"T-17","by":"anna","until":"2027-01-31"})x";
    const QByteArray good = R"({"format_version":1,"accepted":[)" + entry + "]}";
    QTest::newRow("taken") << good << ""
                           << "";
    // Empty content means that the file is not created. A missing file is no error: nothing is
    // refused and the list is empty.
    QTest::newRow("no file") << QByteArray() << ""
                             << "";
    QTest::newRow("an end more than a year ahead")
        << QByteArray(good).replace("2027-01-31", "9999-12-31") << ""
        << "entry 1: its end 9999-12-31 is more than 366 days ahead";
    // From 2026-12-19 to 2027-12-20 is 366 days, exactly the bound, so it is still taken.
    QTest::newRow("the last day a year ahead")
        << QByteArray(good).replace("2027-01-31", "2027-12-20") << ""
        << "";
    QTest::newRow("a blank reason") << QByteArray(good).replace("T-17", " \t ") << ""
                                    << "entry 1: its reason is blank";
    // If one of the two lists silently won, entries could be lost or come back unseen, so the
    // whole file is refused.
    QTest::newRow("the list twice") << R"({"accepted":[)" + entry + R"(],"accepted":[]})"
                                    << ""
                                    << "the key \"accepted\" appears twice in one object";
    // The second name is written with an escape for its y and is the same key once decoded.
    // Comparing the raw text would miss it.
    QTest::newRow("a member twice in an entry")
        << QByteArray(good).replace(R"("by":"anna")", R"("by":"anna","b\u0079":"x")") << ""
        << "the key \"by\" appears twice in one object";
    // Each entry is an object of its own, so the repeated names are no duplicates and both entries
    // count. The row also shows that a file without format_version is taken.
    QTest::newRow("the same key in two objects") << R"({"accepted":[)" + entry + "," + entry + "]}"
                                                 << ""
                                                 << "";
    QTest::newRow("a file others can write") << good << "chmod 0666 FILE"
                                             << "others than root can write it";
    QTest::newRow("a file of another owner") << good << "chown nobody FILE"
                                             << "it is not owned by root";
    QTest::newRow("a folder others can write") << good << "chmod 0777 DIR"
                                               << "its folder DIR: others than root can write it";
    // In a sticky folder other users cannot rename or remove a file that is not theirs, so the
    // folder may be open to all, as /tmp is. Without the sticky bit, in the row of mode 0777, it
    // is refused.
    QTest::newRow("a sticky folder others can write") << good << "chmod 1777 DIR"
                                                      << "";
    QTest::newRow("a folder of another owner") << good << "chown nobody DIR"
                                               << "its folder DIR: it is not owned by root";
    // The folder that holds the file is in order here. Whoever owns one above it could swap it for
    // another, so the check goes up the path.
    QTest::newRow("a folder above of another owner")
        << good << "chown nobody DIR/.."
        << "its folder DIR/..: it is not owned by root";
    // The target is the same good file, owned by root, so the link itself is what is refused.
    QTest::newRow("a link in place of the file")
        << good << "mv FILE FILE.real && ln -s FILE.real FILE"
        << "FILE is a symbolic link or not a folder";
    QTest::newRow("a link in place of a folder") << good << "mv DIR DIR.real && ln -s DIR.real DIR"
                                                 << "DIR is a symbolic link or not a folder";
}

void TestReport::acceptance_files() {
    QFETCH(QByteArray, content);
    QFETCH(QString, setup);
    QFETCH(QString, refused);
    QTemporaryDir work;
    // The file in a folder of a folder, all root's and 0755 but the one the
    // setup changes.
    const QString top = work.filePath("etc");
    const QString dir = top + "/mm-check";
    const QString path = dir + "/accepted.json";
    QVERIFY(QDir().mkpath(dir));
    // The permission flags are hexadecimal digits, not octal ones: 0x7755 is 0755, with separate
    // digits for the owner and the current user. Setting all three folders takes the umask and the
    // temporary folder's private mode out of the result.
    for (const QString& folder : {work.path(), top, dir})
        QVERIFY(QFile::setPermissions(folder, QFileDevice::Permissions(0x7755)));
    if (!content.isEmpty()) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
        file.close();
        // This is 0644 in the same notation: the owner may write, everyone may read.
        QVERIFY(QFile::setPermissions(path, QFileDevice::Permissions(0x6444)));
    }
    // The order matters: DIR/.. has to go before DIR, or it would become the inner folder followed
    // by two dots, which is not how the refusal names the folder above.
    const auto named = [&](QString text) {
        return text.replace("FILE", path).replace("DIR/..", top).replace("DIR", dir);
    };
    if (!setup.isEmpty())
        QCOMPARE(QProcess::execute("sh", {"-c", named(setup)}), 0);
    const acceptance::Loaded loaded = acceptance::load(path, QDate(2026, 12, 19));
    if (refused.isEmpty()) {
        QCOMPARE(loaded.refused, QString());
        // The expected number is counted in the content, one "field" for each entry: 0 without a
        // file, 2 for the row with two entries.
        QCOMPARE(loaded.list.size(), content.count("\"field\""));
    } else {
        QCOMPARE(
            loaded.refused,
            QStringLiteral("the acceptances in %1 are not used: %2").arg(path, named(refused)));
        // A refusal covers the whole file. One bad entry leaves none of the others in use.
        QCOMPARE(loaded.list.size(), 0);
    }
}

void TestReport::status_wording_data() {
    QTest::addColumn<QByteArray>("attempt"); // the last attempt's record; empty: none
    QTest::addColumn<QByteArray>("kept");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("line");
    // Now is 2026-12-19T12:00:00Z; the bound is 26 hours.
    const auto kept = [](report::Report r) { return report::compact(r); };
    // From 10:30 to 12:00 is 90 minutes, given as 5400 s in the figures and as 1 h in the words,
    // since whole hours are counted. The 93600 is the bound, 26 times 3600; the empty place before
    // it is the warning level, which is not set.
    QTest::newRow("match") << QByteArray() << kept(verify("2026-12-19T10:30:00Z")) << 0
                           << "MM-CHECK OK - match, checked 1 h ago | age=5400s;;93600";
    report::Report mismatch = verify("2026-12-19T11:50:00Z", report::Result::mismatch, "S2");
    mismatch.since = QStringLiteral("2026-12-01T08:00:00Z");
    QTest::newRow("mismatch since") << QByteArray() << kept(mismatch) << 2
                                    << "MM-CHECK CRITICAL - mismatch in Disk (Serial Number) since "
                                       "2026-12-01, checked 10 min ago | age=600s;;93600";
    // 2027-01-02 is 14 days after the 19th and still OK; 2027-01-01, 13 days off, is a warning in
    // the next row.
    report::Report accepted = verify("2026-12-19T12:00:00Z", report::Result::accepted, "S2");
    accepted.fields[1].status = report::FieldStatus::accepted;
    accepted.acceptances = {{accepted_disk(QDate(2027, 1, 2)), acceptance::State::used, {}}};
    QTest::newRow("accepted, 14 days left")
        << QByteArray() << kept(accepted) << 0
        << "MM-CHECK OK - accepted: Disk (Serial Number) (T-17, until 2027-01-02), checked 0 min "
           "ago | age=0s;;93600";
    // The same report is used again with another end. The row above is not touched, because kept()
    // had already turned it into text.
    accepted.acceptances = {{accepted_disk(QDate(2027, 1, 1)), acceptance::State::used, {}}};
    QTest::newRow("accepted, 13 days left")
        << QByteArray() << kept(accepted) << 1
        << "MM-CHECK WARNING - accepted: Disk (Serial Number) (T-17, until 2027-01-01), checked 0 "
           "min ago | age=0s;;93600";
    report::Report unreadable = verify("2026-12-19T12:00:00Z", report::Result::unreadable);
    // An unreadable run has no fields to name, so the line takes its reason from the error
    // message.
    unreadable.fields.clear();
    unreadable.messages = {{"error", "no marking module answered on any serial port"}};
    QTest::newRow("unreadable") << QByteArray() << kept(unreadable) << 3
                                << "MM-CHECK UNKNOWN - unreadable, checked 0 min ago: no marking "
                                   "module answered on any serial port | age=0s;;93600";
    // From 09:00 the day before to 12:00 is 27 h, or 97200 s, past the 93600. The old match is
    // mentioned, but the answer is UNKNOWN: a result that old says nothing about now.
    QTest::newRow("too old") << QByteArray() << kept(verify("2026-12-18T09:00:00Z")) << 3
                             << "MM-CHECK UNKNOWN - no check for more than 26 h: last checked 27 h "
                                "ago, with result match | age=97200s;;93600";
    // A report 10 minutes ahead has no sensible age, so the line ends without the age figure.
    QTest::newRow("from the future")
        << QByteArray() << kept(verify("2026-12-19T12:10:00Z")) << 3
        << "MM-CHECK UNKNOWN - the report is dated 2026-12-19T12:10:00Z, 600 s ahead of this "
           "computer's clock";
    // The @ stands for the report's path, which differs on each run; status_wording() puts it in.
    QTest::newRow("not a report") << QByteArray() << QByteArray("{\"command\":\"read\"}") << 3
                                  << "MM-CHECK UNKNOWN - @ is not a report of mm-tool verify";
    // The run of 11:00 could not keep its report: the kept one of 10:30 is
    // not current; an attempt older than the report, or one that kept it,
    // changes nothing.
    const auto attempt = [](const char* time, std::optional<QString> failure) {
        return report::compact(report::Attempt{at(time), report::Result::match, failure, {}});
    };
    const QString full = "the kept report could not be written: Cannot write x: No space left "
                         "on device";
    // The attempt of 11:00 is newer than the report of 10:30 and failed to replace it. The old
    // match cannot answer for the later run, so even a good result becomes UNKNOWN.
    QTest::newRow("a failed attempt since")
        << attempt("2026-12-19T11:00:00Z", full) << kept(verify("2026-12-19T10:30:00Z")) << 3
        << "MM-CHECK UNKNOWN - the check of 2026-12-19T11:00:00Z (match) could not keep its "
           "report: the kept report could not be written: Cannot write x: No space left on "
           "device; the kept one, checked 1 h ago with result match, is not current | "
           "age=5400s;;93600";
    // The same failure an hour earlier: a report was kept after it, at 10:30, so it no longer
    // counts.
    QTest::newRow("a failed attempt before")
        << attempt("2026-12-19T10:00:00Z", full) << kept(verify("2026-12-19T10:30:00Z")) << 0
        << "MM-CHECK OK - match, checked 1 h ago | age=5400s;;93600";
    QTest::newRow("an attempt that kept it")
        << attempt("2026-12-19T10:30:00Z", std::nullopt) << kept(verify("2026-12-19T10:30:00Z"))
        << 0 << "MM-CHECK OK - match, checked 1 h ago | age=5400s;;93600";
}

void TestReport::status_wording() {
    QFETCH(QByteArray, attempt);
    QFETCH(QByteArray, kept);
    QFETCH(int, code);
    QFETCH(QString, line);
    QTemporaryDir dir;
    const QString path = dir.filePath("last-report.json");
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(kept);
    // Closing writes the buffered text out before status() opens the file by its path.
    file.close();
    const QString attempt_path = dir.filePath("last-attempt.json");
    // Without an attempt the file does not exist, and status() still gets its path: no record of
    // an attempt is an ordinary case.
    if (!attempt.isEmpty()) {
        QFile record(attempt_path);
        QVERIFY(record.open(QIODevice::WriteOnly));
        record.write(attempt);
    }
    // The bound in hours and the present time are passed in, so the ages in the rows never depend
    // on when the test runs.
    const status_line::Status answer =
        status_line::status(path, attempt_path, 26, at("2026-12-19T12:00:00Z"));
    QCOMPARE(answer.line, QString(line).replace(u'@', path));
    QCOMPARE(answer.code, code);
}

void TestReport::history_keeps_its_bound() {
    QTemporaryDir dir;
    const QString path = dir.filePath("history.jsonl");
    // The number becomes both the second and the key, so an entry can be recognised after the file
    // is cut: 1 gives 08:00:01 and n1, 501 gives 08:08:21 and n501.
    const auto entry = [](int i) {
        history::Entry e;
        e.time = QStringLiteral("2026-12-19T08:%1:%2Z")
                     .arg(i / 60, 2, 10, QLatin1Char('0'))
                     .arg(i % 60, 2, 10, QLatin1Char('0'));
        e.result = report::Result::mismatch;
        e.fields = {{QStringLiteral("n%1").arg(i), {}, {}, {}, {}, {}, {}}};
        return e;
    };
    // A history at its bound, then two more changes.
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // The lines are written directly, so the file is full without write() having dropped anything
    // yet.
    for (int i = 0; i < history::MAX_ENTRIES; ++i)
        file.write(QJsonDocument(history::to_json(entry(i))).toJson(QJsonDocument::Compact) + '\n');
    file.close();
    const QDateTime now = at("2026-12-19T12:00:00Z");
    // Each write is given the history as just read, because the story passed in is what is written
    // back with the new entry. Using the first one twice would lose the entry added in between.
    history::write(path, history::read(path), entry(history::MAX_ENTRIES), now);
    history::write(path, history::read(path), entry(history::MAX_ENTRIES + 1), now);
    const history::Story story = history::read(path);
    QCOMPARE(story.error, QString());
    QCOMPARE(story.unreadable, 0);
    QCOMPARE(story.entries.size(), history::MAX_ENTRIES);
    // One entry was dropped by each write. The count is read back from the file, so it has to be
    // carried on from one write to the next.
    QCOMPARE(story.dropped, 2);
    // The two oldest went: n0 and n1, the last of them written at 08:00:01.
    QCOMPARE(story.dropped_until, QStringLiteral("2026-12-19T08:00:01Z"));
    // With 502 entries made and two dropped, n2 to n501 remain, which is the bound of 500. The
    // newest stay and the order is kept.
    QCOMPARE(story.entries.first().fields.first().key, QStringLiteral("n2"));
    QCOMPARE(story.entries.last().fields.first().key, QStringLiteral("n501"));
}

// Nothing here needs a display, so the test runs on a plain core application. The include after it
// brings in the generated code for the class above, which is declared in this source and not in a
// header.
QTEST_GUILESS_MAIN(TestReport)
#include "test_report.moc"
