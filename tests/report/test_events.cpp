// When the daily check tells the hooks: one event for a run whose result, a
// field's recorded or found value, or an acceptance's state differs from the
// run kept last, none otherwise; and what a hook reads of it.

#include "report/events.h"

#include <QTest>

#include <optional>

namespace {

using report::FieldStatus;
using report::Result;

const QString DISK = QStringLiteral("Disk (Serial Number)");
const QString BOARD = QStringLiteral("Baseboard (Serial Number)");

// The end day and the state of the one acceptance a built report can carry. Its field, reason and
// author are the same in every report run() makes, so these two values are what a row can vary.
struct Acc {
    QString until; // YYYY-MM-DD
    acceptance::State state;
};

// A verify report of the day `day` (noon UTC) with the disk's and the
// board's values, recorded/found, and the disk's acceptance, if any.
report::Report run(const char* day, Result result, const char* disk_recorded,
                   const char* disk_found, std::optional<Acc> accepted = std::nullopt,
                   const char* board = "B1") {
    // The result is taken as given and is not worked out from the values, so a caller has to pass
    // one that fits them: match for D1 and D1, mismatch for D1 and D2.
    report::Report r;
    r.command = QStringLiteral("verify");
    r.time = QDateTime(QDate::fromString(QLatin1String(day), Qt::ISODate), QTime(12, 0), Qt::UTC);
    r.result = result;
    const auto status = [&](const char* a, const char* b) {
        return QLatin1String(a) == QLatin1String(b) ? FieldStatus::match : FieldStatus::mismatch;
    };
    // The disk comes before the board. The status set through fields[0] below relies on that, and
    // so does the row that expects both changed fields in this order.
    r.fields = {{DISK, QString::fromLatin1(disk_recorded), QString::fromLatin1(disk_recorded),
                 QString::fromLatin1(disk_found), status(disk_recorded, disk_found), std::nullopt,
                 std::nullopt},
                {BOARD, QStringLiteral("B1"), QStringLiteral("b1"), QString::fromLatin1(board),
                 status("B1", board), std::nullopt, std::nullopt}};
    // The acceptance covers exactly the recorded and found values this report holds for the disk,
    // whatever its state.
    if (accepted) {
        acceptance::Use use;
        use.acceptance = {DISK,
                          QString::fromLatin1(disk_recorded),
                          QString::fromLatin1(disk_found),
                          QStringLiteral("INC-42"),
                          QStringLiteral("root"),
                          QDate::fromString(accepted->until, Qt::ISODate),
                          {}};
        use.state = accepted->state;
        r.acceptances = {use};
        // Only an acceptance in use turns the disk's mismatch into accepted. With an expired one,
        // or one that no longer applies, the status stays as the two values compare.
        if (use.state == acceptance::State::used)
            r.fields[0].status = FieldStatus::accepted;
    }
    return r;
}

using Run = std::optional<report::Report>;

// As the check decides: the history's entry for the run, then the event.
// The history holds the previous run as its last entry.
std::optional<events::Event> decided(const Run& previous, const report::Report& current) {
    // Made against no earlier run, the entry carries the previous run's values, so history and
    // previous report agree here. Without a previous run the story stays empty, which is the very
    // first check.
    history::Story story;
    if (previous)
        if (const std::optional<history::Entry> entry = history::change(std::nullopt, *previous))
            story.entries = {*entry};
    return events::decide(history::decide(previous, story, current).entry, previous, current);
}

} // namespace

// The slots share no members: each one builds its reports in memory, sends them through decided()
// and looks at the event that comes back. Nothing is written to disk and no hook is started.
class TestEvents : public QObject {
    Q_OBJECT

  private slots:
    void decision_data();
    void decision();
    void a_hook_reads_one_line_per_variable();
    void an_event_survives_the_spool();
};

// A row without an event leaves its last three columns empty, and decision() returns before it
// reads them.
void TestEvents::decision_data() {
    QTest::addColumn<Run>("previous");
    QTest::addColumn<report::Report>("current");
    // Nothing: no event. Otherwise the previous result ("" for none), the
    // fields whose values changed and each acceptance whose state changed.
    QTest::addColumn<bool>("event");
    // An empty string stands both for a row without an event and for an event that had no run
    // before it.
    QTest::addColumn<QString>("previous_result");
    QTest::addColumn<QStringList>("changed");
    QTest::addColumn<QStringList>("acceptances");
    // The latest run that uses this one is of 2026-03-04, 57 days before its end, so it stays
    // in_force and never reaches ending.
    const Acc used{"2026-04-30", acceptance::State::used};
    const Acc used_until_15th{"2026-03-15", acceptance::State::used};

    // Only the day differs between the two runs, and a later time alone is no change.
    QTest::newRow("the same match again") << Run(run("2026-03-01", Result::match, "D1", "D1"))
                                          << run("2026-03-02", Result::match, "D1", "D1") << false
                                          << "" << QStringList() << QStringList();
    // The first run makes an event, but its list of changed fields is empty: there were no earlier
    // values for them to differ from.
    QTest::newRow("the first run kept") << Run() << run("2026-03-01", Result::match, "D1", "D1")
                                        << true << "" << QStringList() << QStringList();
    QTest::newRow("the disk swapped") << Run(run("2026-03-01", Result::match, "D1", "D1"))
                                      << run("2026-03-02", Result::mismatch, "D1", "D2") << true
                                      << "match" << QStringList{DISK} << QStringList();
    // A mismatch that stands is told once, on the day it appears, and not again on each daily run.
    QTest::newRow("the same swap again") << Run(run("2026-03-02", Result::mismatch, "D1", "D2"))
                                         << run("2026-03-03", Result::mismatch, "D1", "D2") << false
                                         << "" << QStringList() << QStringList();
    QTest::newRow("another disk while mismatching: the result stays")
        << Run(run("2026-03-02", Result::mismatch, "D1", "D2"))
        << run("2026-03-03", Result::mismatch, "D1", "D3") << true << "mismatch"
        << QStringList{DISK} << QStringList();
    // Here the found value stays D2 and the recorded one goes from D1 to D2. A change on either
    // side puts the field in the list.
    QTest::newRow("the record rewritten, the disk as found")
        << Run(run("2026-03-02", Result::mismatch, "D1", "D2"))
        << run("2026-03-03", Result::match, "D2", "D2") << true << "mismatch" << QStringList{DISK}
        << QStringList();
    QTest::newRow("the board's value changed too")
        << Run(run("2026-03-01", Result::match, "D1", "D1"))
        << run("2026-03-02", Result::mismatch, "D1", "D2", std::nullopt, "B2") << true << "match"
        << QStringList{DISK, BOARD} << QStringList();
    // The values are D1 and D2 in both runs, so no field has changed. The event comes from the
    // result and from the acceptance that was not there before.
    QTest::newRow("the swap accepted")
        << Run(run("2026-03-02", Result::mismatch, "D1", "D2"))
        << run("2026-03-03", Result::accepted, "D1", "D2", used) << true << "mismatch"
        << QStringList() << QStringList{DISK + ": none -> in_force"};
    QTest::newRow("accepted, nothing new")
        << Run(run("2026-03-03", Result::accepted, "D1", "D2", used))
        << run("2026-03-04", Result::accepted, "D1", "D2", used) << false << "" << QStringList()
        << QStringList();
    // 2026-03-15 is 14 days after the 1st (still in force) and 13 after the
    // 2nd (ending): the same run otherwise.
    QTest::newRow("the acceptance's end comes within 14 days")
        << Run(run("2026-03-01", Result::accepted, "D1", "D2", used_until_15th))
        << run("2026-03-02", Result::accepted, "D1", "D2", used_until_15th) << true << "accepted"
        << QStringList() << QStringList{DISK + ": in_force -> ending"};
    // The end is 13 days off in the first run and 12 in the second. Both are ending, so the
    // countdown itself sends nothing.
    QTest::newRow("ending, a day nearer")
        << Run(run("2026-03-02", Result::accepted, "D1", "D2", used_until_15th))
        << run("2026-03-03", Result::accepted, "D1", "D2", used_until_15th) << false << ""
        << QStringList() << QStringList();
    // On the 15th, the last day, the acceptance still holds with 0 days left and counts as ending.
    // The run of the 16th has it expired, which the event calls ended.
    QTest::newRow("the acceptance ended")
        << Run(run("2026-03-15", Result::accepted, "D1", "D2", used_until_15th))
        << run("2026-03-16", Result::mismatch, "D1", "D2",
               Acc{"2026-03-15", acceptance::State::expired})
        << true << "accepted" << QStringList() << QStringList{DISK + ": ending -> ended"};
    QTest::newRow("the acceptance no longer applies: the record rewritten")
        << Run(run("2026-03-03", Result::accepted, "D1", "D2", used))
        << run("2026-03-04", Result::match, "D2", "D2",
               Acc{"2026-04-30", acceptance::State::no_longer_applies})
        << true << "accepted" << QStringList{DISK}
        << QStringList{DISK + ": in_force -> no_longer_applies"};
    // An acceptance missing from the current report is still listed, with none as its new state,
    // so that a hook learns why the result fell back to mismatch.
    QTest::newRow("the acceptance removed")
        << Run(run("2026-03-03", Result::accepted, "D1", "D2", used))
        << run("2026-03-04", Result::mismatch, "D1", "D2") << true << "accepted" << QStringList()
        << QStringList{DISK + ": in_force -> none"};
}

void TestEvents::decision() {
    QFETCH(Run, previous);
    QFETCH(report::Report, current);
    QFETCH(bool, event);
    QFETCH(QString, previous_result);
    QFETCH(QStringList, changed);
    QFETCH(QStringList, acceptances);

    const std::optional<events::Event> e = decided(previous, current);
    QCOMPARE(e.has_value(), event);
    // Rows that expect no event are done here, since everything below reads through e.
    if (!e)
        return;
    QCOMPARE(e->kind, events::Kind::change);
    QCOMPARE(e->result, std::optional<Result>(current.result));
    // An absent previous result becomes a null string, which compares equal to the empty one in
    // the row.
    QCOMPARE(e->previous_result ? report::result_name(*e->previous_result) : QString(),
             previous_result);
    QCOMPARE(e->changed_fields, changed);
    // Each change is written out as one line of text, with none for a missing side, so a failed
    // comparison shows the whole transition.
    QStringList got;
    for (const events::AcceptanceChange& a : e->acceptances) {
        const auto said = [](const std::optional<events::AcceptanceState>& s) {
            return s ? events::acceptance_state_name(*s) : QStringLiteral("none");
        };
        got << QStringLiteral("%1: %2 -> %3").arg(a.field, said(a.before), said(a.now));
    }
    QCOMPARE(got, acceptances);
}

// A value from outside (a ticket's text here) must not add a line to a
// mail header or a variable of its own.
void TestEvents::a_hook_reads_one_line_per_variable() {
    report::Report previous = run("2026-03-02", Result::mismatch, "D1", "D2");
    report::Report current =
        run("2026-03-03", Result::accepted, "D1", "D2", Acc{"2026-04-30", acceptance::State::used});
    // This is a real line break inside the reason. In the expected variable below it has become
    // two characters, a backslash and an n, so the text stays on one line.
    current.acceptances[0].acceptance.reason = QStringLiteral("INC-42\nSubject: forged");
    current.exit_status = 64;
    const std::optional<events::Event> e = decided(previous, current);
    QVERIFY(e);
    const QByteArrayList env = events::environment(*e, QStringLiteral("20260303T120000Z-7"));
    for (const QByteArray& variable : env) {
        QVERIFY2(variable.startsWith("MM_CHECK_"), variable.constData());
        QVERIFY2(!variable.contains('\n'), variable.constData());
    }
    // Both field lists are expected to be present but empty: the disk's values are the same in the
    // two runs, and its difference is accepted in the current one.
    const QByteArrayList expected = {
        "MM_CHECK_EVENT=change",
        "MM_CHECK_EVENT_ID=20260303T120000Z-7",
        "MM_CHECK_RESULT=accepted",
        "MM_CHECK_PREVIOUS_RESULT=mismatch",
        "MM_CHECK_EXIT_STATUS=64",
        "MM_CHECK_FIELDS=",
        "MM_CHECK_CHANGED_FIELDS=",
        "MM_CHECK_ACCEPTANCES=Disk (Serial Number): none -> in_force (INC-42\\nSubject: forged, "
        "until 2026-04-30)",
    };
    // Each expected line must be there, in whatever order. More variables may be present, and the
    // loop above has already checked their prefix and that they hold no line break.
    for (const QByteArray& line : expected)
        QVERIFY2(env.contains(line), line.constData());
}

// The event a hook gets later, from the spool, is the one decided: nothing
// of the report (its command line, its error) is lost on the way.
void TestEvents::an_event_survives_the_spool() {
    report::Report current = run("2026-03-02", Result::mismatch, "D1", "D2");
    // The command line and the error play no part in the values compared, so they would be easy to
    // lose in the JSON without another test noticing.
    current.argv = {"mm-tool", "verify", "--notify"};
    current.error = report::Error{"collection_failed", "smartctl failed"};
    const std::optional<events::Event> e =
        decided(run("2026-03-01", Result::match, "D1", "D1"), current);
    QVERIFY(e);
    const std::optional<events::Event> back = events::from_json(events::to_json(*e));
    QVERIFY(back);
    // The id is passed in and not stored in the event, so the same one is given on both sides to
    // make the two lists comparable.
    QCOMPARE(events::environment(*back, "x"), events::environment(*e, "x"));
    QVERIFY(back->report);
    // Comparing the compact text covers every member that the report writes, not only those the
    // environment shows.
    QCOMPARE(report::compact(*back->report), report::compact(current));
    QCOMPARE(events::from_json(QJsonObject{{"event", "nonsense"}}).has_value(), false);
}

QTEST_GUILESS_MAIN(TestEvents)
#include "test_events.moc"
