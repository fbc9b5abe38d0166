// mm-tool notify as the notify unit runs it: which hooks of the folder run,
// what each is given, and what is kept when one fails. The events come from
// notify --test, through the same spool as the daily check's.

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

namespace {

// Keeps each call in calls/NAME/N: the environment execve gave it, a line,
// its standard input. It fails while a file fail-NAME lies beside.
const QByteArray RECORDER = R"sh(#!/bin/sh
name=$(basename "$0")
top=$(dirname "$(dirname "$(readlink -f "$0")")")
mkdir -p "$top/calls/$name"
n=$(ls "$top/calls/$name" | wc -l)
{ tr "\0" "\n" </proc/$$/environ; echo "--- standard input:"; cat; } >"$top/calls/$name/$((n + 1))"
if [ -e "$top/fail-$name" ]; then
  echo "the webhook answered 503" >&2
  exit 1
fi
)sh";

struct Ran {
    int status;
    QString err;
};

} // namespace

class TestNotify : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;
    QString path(const QString& name) const { return dir_.filePath(name); }
    QString report() const { return path("state/last-report.json"); }

    Ran notify(const QStringList& more = {}, const QProcessEnvironment& env = {}) {
        QProcess tool;
        if (!env.isEmpty())
            tool.setProcessEnvironment(env);
        tool.start(MM_TOOL, QStringList{"notify", "--report", report(), "--hooks", path("hooks"),
                                        "--hook-timeout", "10"} +
                                more);
        tool.waitForFinished(60000);
        return {tool.exitCode(), QString::fromUtf8(tool.readAllStandardError())};
    }
    void add_hook(const QString& name, QFile::Permissions permissions) {
        QFile hook(path("hooks/" + name));
        QVERIFY(hook.open(QIODevice::WriteOnly));
        hook.write(RECORDER);
        hook.close();
        QVERIFY(hook.setPermissions(permissions));
    }
    int calls_of(const QString& hook) const {
        return int(QDir(path("calls/" + hook)).entryList(QDir::Files).size());
    }
    QStringList spooled() const { return QDir(path("state/events")).entryList(QDir::Files); }

  private slots:
    void init();
    void which_hooks_run_data();
    void which_hooks_run();
    void a_hook_gets_the_event_alone();
    void a_failed_hook_alone_is_tried_again();
};

void TestNotify::init() {
    QDir(dir_.path()).removeRecursively();
    QVERIFY(QDir().mkpath(path("state")));
    QVERIFY(QDir().mkpath(path("hooks")));
    // Root's folders that nobody else may write, as the package makes them.
    QVERIFY(QFile::setPermissions(dir_.path(), QFile::ReadOwner | QFile::WriteOwner |
                                                   QFile::ExeOwner | QFile::ReadOther |
                                                   QFile::ExeOther));
    QVERIFY(QFile::setPermissions(path("hooks"), QFile::ReadOwner | QFile::WriteOwner |
                                                     QFile::ExeOwner | QFile::ReadOther |
                                                     QFile::ExeOther));
}

void TestNotify::which_hooks_run_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("mode"); // 0: a symbolic link to a hook of mode 0755
    QTest::addColumn<bool>("failing");
    QTest::addColumn<int>("calls");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("said"); // on standard error (HOOKS: the folder, ID: the
                                       // event); empty: nothing
    QTest::addColumn<QString>("left"); // in the spool, after the event's name

    const QString refused = QStringLiteral("the hook HOOKS/10-hook is refused: ");
    QTest::newRow("root's, 0755: run") << "10-hook" << 0755 << false << 1 << 0 << ""
                                       << "";
    QTest::newRow("group-writable: refused")
        << "10-hook" << 0775 << false << 0 << 32 << refused + "others than root can write it"
        << "";
    QTest::newRow("writable by others: refused")
        << "10-hook" << 0757 << false << 0 << 32 << refused + "others than root can write it"
        << "";
    QTest::newRow("a symbolic link: refused")
        << "10-hook" << 0 << false << 0 << 32
        << refused + "HOOKS/10-hook is a symbolic link or not a folder"
        << "";
    QTest::newRow("not executable: switched off") << "10-hook" << 0644 << false << 0 << 0 << ""
                                                  << "";
    QTest::newRow("an editor's backup: never run") << "10-hook~" << 0755 << false << 0 << 0 << ""
                                                   << "";
    QTest::newRow("a package's leftover: never run")
        << "10-hook.dpkg-old" << 0755 << false << 0 << 0 << ""
        << "";
    QTest::newRow("failing: kept for the next check")
        << "10-hook" << 0755 << true << 1 << 32
        << "the hook HOOKS/10-hook failed on the event ID (exit status 1: the webhook answered "
           "503); it is tried again "
           "at the next check"
        << ".pending";
}

void TestNotify::which_hooks_run() {
    QFETCH(QString, name);
    QFETCH(int, mode);
    QFETCH(bool, failing);
    QFETCH(int, calls);
    QFETCH(int, status);
    QFETCH(QString, said);
    QFETCH(QString, left);

    if (mode == 0) {
        QVERIFY(QDir().mkpath(path("elsewhere")));
        QVERIFY(QFile(path("hooks")).rename(path("hooks-made")));
        QVERIFY(QDir().mkpath(path("hooks")));
        QFile::setPermissions(path("hooks"), QFile::permissions(path("hooks-made")));
    }
    const QString file = mode == 0 ? QStringLiteral("../elsewhere/") + name : name;
    add_hook(file, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadOther |
                       QFile::ExeOther);
    ::chmod(QFile::encodeName(path("hooks/" + file)).constData(), mode == 0 ? 0755 : mode);
    if (mode == 0)
        QVERIFY(QFile::link(path("elsewhere/" + name), path("hooks/" + name)));
    if (failing)
        QFile(path("fail-" + name)).open(QIODevice::WriteOnly);

    QCOMPARE(notify({"--test"}).status, 0);
    QCOMPARE(spooled().size(), 1);
    const QString id = spooled().first().section(u'.', 0, 0);
    const Ran ran = notify();
    QCOMPARE(calls_of(name), calls);
    QCOMPARE(ran.status, status);
    if (said.isEmpty())
        QCOMPARE(ran.err, QString());
    else
        QVERIFY2(ran.err.contains(said.replace("HOOKS", path("hooks")).replace("ID", id)),
                 qPrintable(ran.err));
    QCOMPARE(spooled(), left.isEmpty() ? QStringList() : QStringList{id + left});
}

// Nothing of mm-tool's own environment reaches a hook but PATH; the event is
// in MM_CHECK_* variables and the kept report on standard input.
void TestNotify::a_hook_gets_the_event_alone() {
    QFile kept(report());
    QVERIFY(kept.open(QIODevice::WriteOnly));
    kept.write(R"({"format_version":3,"command":"verify","time":"2026-03-01T12:00:00Z",)"
               R"("result":"mismatch","exit_status":8,"since":"2026-02-27T00:10:00Z"})");
    kept.close();
    add_hook("10-hook", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QProcessEnvironment env;
    env.insert("PATH", "/usr/bin:/bin");
    env.insert("SECRET_TOKEN", "not for hooks");
    env.insert("MM_CHECK_RESULT", "match");

    QCOMPARE(notify({"--test"}, env).status, 0);
    QCOMPARE(notify({}, env).status, 0);
    QFile call(path("calls/10-hook/1"));
    QVERIFY(call.open(QIODevice::ReadOnly));
    const QList<QByteArray> parts = call.readAll().split('\n');
    const qsizetype end = parts.indexOf("--- standard input:");
    QVERIFY(end > 0);
    const QList<QByteArray> variables = parts.mid(0, end);
    for (const QByteArray& variable : variables)
        QVERIFY2(variable.startsWith("MM_CHECK_") || variable == "PATH=/usr/bin:/bin",
                 variable.constData());
    for (const char* expected : {"MM_CHECK_EVENT=test", "MM_CHECK_RESULT=mismatch",
                                 "MM_CHECK_EXIT_STATUS=8", "MM_CHECK_SINCE=2026-02-27T00:10:00Z",
                                 "MM_CHECK_SUMMARY=Test of the hardware check's hooks; the last "
                                 "result: mismatch"})
        QVERIFY2(variables.contains(expected), expected);
    QVERIFY2(parts.value(end + 1).startsWith(R"({"acceptances":[],)") &&
                 parts.value(end + 1).contains(R"("result":"mismatch")"),
             parts.value(end + 1).constData());
}

// A hook that failed does not hold up the others, and only it is given the
// event again, once the check put it back in the queue.
void TestNotify::a_failed_hook_alone_is_tried_again() {
    const QFile::Permissions executable = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;
    add_hook("10-mail", executable);
    add_hook("20-webhook", executable);
    QFile(path("fail-20-webhook")).open(QIODevice::WriteOnly);
    QCOMPARE(notify({"--test"}).status, 0);
    const QString id = spooled().first().section(u'.', 0, 0);

    QCOMPARE(notify().status, 32);
    QCOMPARE(calls_of("10-mail"), 1);
    QCOMPARE(calls_of("20-webhook"), 1);
    QCOMPARE(spooled(), QStringList{id + ".pending"});
    // Waiting for the next check: another delivery leaves it.
    QCOMPARE(notify().status, 0);
    QCOMPARE(calls_of("20-webhook"), 1);

    // What the next check does first: the event is queued again.
    QVERIFY(QFile::rename(path("state/events/" + id + ".pending"),
                          path("state/events/" + id + ".json")));
    QVERIFY(QFile::remove(path("fail-20-webhook")));
    QCOMPARE(notify().status, 0);
    QCOMPARE(calls_of("10-mail"), 1);
    QCOMPARE(calls_of("20-webhook"), 2);
    QCOMPARE(spooled(), QStringList());
}

QTEST_GUILESS_MAIN(TestNotify)
#include "test_notify.moc"
