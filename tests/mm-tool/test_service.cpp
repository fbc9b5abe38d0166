// The daily service as systemd starts it: the settings file's assignments in
// the environment, the state and runtime folders in STATE_DIRECTORY and
// RUNTIME_DIRECTORY, the wrapper from packaging/systemd with /usr/sbin/mm-tool
// and /etc/default/mm-check laid over by the built tool and the test's
// settings (a mount namespace of its own), and journald's socket one the test
// reads. Whatever stops a start, it ends with the check's journal entry and
// never leaves an older answer standing.
#include "support/emulator.h"
#include "support/machine.h"
#include "support/tool_run.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QTest>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The journal entries of the daily check share this id.
const QByteArray MESSAGE_ID = "MESSAGE_ID=3a8a483258a1476b9242ac201002174b\n";

struct Start {
    int status;
    QString err;
};

// One start of the service with `settings` as /etc/default/mm-check; the
// journal entries it sends are appended to `journal`.
Start start_service(const QTemporaryDir& dir, const QByteArray& settings, const QString& journal) {
    QFile file(dir.filePath("default/mm-check"));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(settings) < 0)
        return {-1, "cannot write the settings"};
    file.close();
    // systemd's EnvironmentFile=, for the plain assignments the tests use.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const QByteArray& line : settings.split('\n'))
        if (!line.isEmpty() && !line.startsWith('#') && line.contains('='))
            environment.insert(QString::fromUtf8(line.left(line.indexOf('='))),
                               QString::fromUtf8(line.mid(line.indexOf('=') + 1)));
    environment.insert("STATE_DIRECTORY", dir.filePath("state"));
    environment.insert("RUNTIME_DIRECTORY", dir.filePath("run"));
    QProcess service;
    service.setProcessEnvironment(environment);
    service.start(MM_WITH_JOURNAL,
                  {journal, QString(), "sh", "-c",
                   "mount -t overlay overlay -o lowerdir=\"$1\":/usr/sbin /usr/sbin && "
                   "mount -t overlay overlay -o lowerdir=\"$2\":/etc/default /etc/default && "
                   "exec \"$3\"",
                   "sh", dir.filePath("sbin"), dir.filePath("default"), MM_WRAPPER});
    service.waitForFinished(120000);
    return {service.exitStatus() == QProcess::NormalExit ? service.exitCode() : -1,
            QString::fromUtf8(service.readAllStandardError())};
}

} // namespace

class TestService : public QObject {
    Q_OBJECT

  private slots:
    void a_refused_setting_is_a_check_not_done_data();
    void a_refused_setting_is_a_check_not_done();
    void a_textfile_folder_swapped_for_a_link_is_refused();
};

void TestService::a_refused_setting_is_a_check_not_done_data() {
    QTest::addColumn<QByteArray>("setting");
    QTest::addColumn<QString>("named");
    QTest::newRow("a unit in a number")
        << QByteArray("MM_CHECK_LOCK_TIMEOUT=2m") << "MM_CHECK_LOCK_TIMEOUT";
    QTest::newRow("a number beyond its range")
        << QByteArray("MM_CHECK_LOCK_TIMEOUT=90000") << "MM_CHECK_LOCK_TIMEOUT";
    QTest::newRow("an unknown value")
        << QByteArray("MM_CHECK_PROBE_ALL=maybe") << "MM_CHECK_PROBE_ALL=maybe";
    QTest::newRow("a misspelt name") << QByteArray("MM_CHEK_PORT=/dev/ttyACM0") << "MM_CHEK_PORT";
    QTest::newRow("a name of the check's that is no setting")
        << QByteArray("MM_CHECK_TOOL_TIMEOUT=60") << "MM_CHECK_TOOL_TIMEOUT";
}

// A match first, then the same settings with one bad line: the journal entry
// (with the check's id), the kept report and the metrics say unreadable and
// name the setting; status answers UNKNOWN with it, never the match.
void TestService::a_refused_setting_is_a_check_not_done() {
    QFETCH(QByteArray, setting);
    QFETCH(QString, named);
    QTemporaryDir dir;
    for (const char* folder : {"sbin", "default", "state", "run", "textfile"})
        QVERIFY(QDir(dir.path()).mkpath(folder));
    QVERIFY(QFile::link(MM_TOOL, dir.filePath("sbin/mm-tool")));
    Machine machine("thinkpad-e320");
    Emulator emulator(dir.filePath("emulator.log"), machine.module_files());
    const QByteArray good = "MM_CHECK_PORT=" + emulator.path().toUtf8() +
                            "\nMM_CHECK_TEXTFILE_DIR=" + dir.filePath("textfile").toUtf8() + "\n";
    const QString report = dir.filePath("state/last-report.json");
    const QString metrics = dir.filePath("textfile/mm-check.prom");

    const Start matched = start_service(dir, good, dir.filePath("journal-1"));
    QVERIFY2(matched.status == 0, qPrintable(matched.err));
    QVERIFY(content_of(metrics).contains("mm_check_result{result=\"match\"} 1\n"));

    const QString journal = dir.filePath("journal-2");
    const Start refused = start_service(dir, good + setting + '\n', journal);
    QVERIFY2(refused.status == 1, qPrintable(refused.err));
    QVERIFY2(refused.err.contains(named), qPrintable(refused.err));

    const QByteArray entry = content_of(journal);
    QVERIFY2(entry.contains(MESSAGE_ID), entry.constData());
    QVERIFY(entry.contains("\nMM_CHECK_RESULT=unreadable\n"));
    const QByteArray message = entry.mid(entry.indexOf("MESSAGE=")).split('\n').first();
    QVERIFY2(message.startsWith("MESSAGE=Hardware check: unreadable: "), message.constData());
    QVERIFY2(message.contains(named.toUtf8()), message.constData());

    const QJsonObject kept = QJsonDocument::fromJson(content_of(report)).object();
    QCOMPARE(kept.value("result").toString(), QString("unreadable"));
    QCOMPARE(kept.value("exit_status").toInt(), 1);
    QVERIFY2(kept.value("error").toObject().value("message").toString().contains(named),
             qPrintable(kept.value("error").toObject().value("message").toString()));
    const QByteArray shown = content_of(metrics);
    QVERIFY2(shown.contains("mm_check_result{result=\"unreadable\"} 1\n"), shown.constData());
    QVERIFY(shown.contains("mm_check_result{result=\"match\"} 0\n"));

    QProcess status;
    status.start(MM_TOOL, {"status", "--report", report, "--attempt",
                           dir.filePath("run/last-attempt.json")});
    QVERIFY(status.waitForFinished(30000));
    const QString line = QString::fromUtf8(status.readAllStandardOutput());
    QCOMPARE(status.exitCode(), 3);
    QVERIFY2(line.startsWith("MM-CHECK UNKNOWN - unreadable") && line.contains(named),
             qPrintable(line));
}

// node_exporter's textfile folder is root's in a folder of the prometheus
// user, who can put a link in its place (here nobody owns the parent): the
// check still runs and keeps its report, but writes no metrics through the
// link, and its journal entry says why.
void TestService::a_textfile_folder_swapped_for_a_link_is_refused() {
    QTemporaryDir dir;
    for (const char* folder : {"sbin", "default", "state", "run", "parent/textfile", "target"})
        QVERIFY(QDir(dir.path()).mkpath(folder));
    QVERIFY(QFile::link(MM_TOOL, dir.filePath("sbin/mm-tool")));
    QVERIFY(chmod(QFile::encodeName(dir.path()).constData(), 0755) == 0);
    const passwd* nobody = getpwnam("nobody");
    QVERIFY(nobody);
    QVERIFY(chown(QFile::encodeName(dir.filePath("parent")).constData(), nobody->pw_uid,
                  gid_t(-1)) == 0);
    QProcess swap;
    swap.start("setpriv", {"--reuid=nobody", "--regid=nogroup", "--clear-groups", "sh", "-c",
                           "cd \"$1\" && mv textfile old && ln -s ../target textfile", "sh",
                           dir.filePath("parent")});
    QVERIFY(swap.waitForFinished());
    QVERIFY2(swap.exitCode() == 0, swap.readAllStandardError().constData());
    Machine machine("thinkpad-e320");
    Emulator emulator(dir.filePath("emulator.log"), machine.module_files());
    const QString journal = dir.filePath("journal");

    const Start run =
        start_service(dir,
                      "MM_CHECK_PORT=" + emulator.path().toUtf8() + "\nMM_CHECK_TEXTFILE_DIR=" +
                          dir.filePath("parent/textfile").toUtf8() + "\n",
                      journal);
    QVERIFY2(run.status == 32, qPrintable(run.err));
    QCOMPARE(QDir(dir.filePath("target"))
                 .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList());
    QVERIFY(!QFile::exists(dir.filePath("parent/old/mm-check.prom")));
    const QByteArray entry = content_of(journal);
    QVERIFY(entry.contains("\nMM_CHECK_RESULT=match\n"));
    QVERIFY2(entry.contains("; the metrics could not be written: Cannot write " +
                            dir.filePath("parent/textfile/mm-check.prom").toUtf8() +
                            ": its folder " + dir.filePath("parent/textfile").toUtf8() +
                            " is a link\n"),
             entry.constData());
}

QTEST_MAIN(TestService)
#include "test_service.moc"
