// The built mm-check run through a whole check under strace, as the operator
// starts it: it opens nothing for writing but the terminals it talks to,
// creates nothing, and starts no program other than the ones it names.
#include "support/emulator.h"
#include "support/machine.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QHash>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <optional>

namespace {

const QString PORT = "/dev/ttyACM0";
const QString FAKES = QDir::cleanPath(MM_FIXTURES_DIR "/../fakes");

// Every call that opens, creates, removes, renames or changes a file, and the
// ones that start processes and programs.
const QString TRACED = "execve,execveat,clone,clone3,fork,vfork,open,openat,openat2,creat,"
                       "mkdir,mkdirat,mknod,mknodat,rename,renameat,renameat2,unlink,unlinkat,"
                       "rmdir,link,linkat,symlink,symlinkat,truncate,chmod,fchmodat,chown,"
                       "lchown,fchownat,utimensat";

// What the tool may open for writing: the terminals it probes and talks to.
const QRegularExpression TERMINAL("^/dev/(pts/[0-9]+|tty[A-Za-z0-9]*|null)$");

// The programs the tool names: the privilege check, the tty listing's shell
// pipeline and the three system tools (here the fakes on PATH).
const QSet<QString> NAMED = {"mm-check", "sh",        "whoami", "ls",      "grep",
                             "awk",      "dmidecode", "lsblk",  "smartctl"};

struct Call {
    int pid;
    QString name;
    QString arguments;
    QString result;
};

std::optional<Call> parse(const QString& line) {
    static const QRegularExpression form("^(\\d+)\\s+(\\w+)\\((.*)\\)\\s+=\\s+(\\S+)");
    const QRegularExpressionMatch m = form.match(line);
    if (!m.hasMatch())
        return std::nullopt;
    return Call{m.captured(1).toInt(), m.captured(2), m.captured(3), m.captured(4)};
}

QString first_path(const QString& arguments) {
    static const QRegularExpression quoted("\"((?:[^\"\\\\]|\\\\.)*)\"");
    return quoted.match(arguments).captured(1);
}

QString program(const Call& exec) {
    return QDir::cleanPath(first_path(exec.arguments));
}

// The calls of one traced run, read for what they wrote and what they ran.
class Trace {
  public:
    explicit Trace(const QStringList& lines) {
        for (const QString& line : lines)
            if (const auto call = parse(line))
                calls_.append(*call);
        for (qsizetype i = 0; i < calls_.size(); ++i) {
            const Call& c = calls_.at(i);
            if (QSet<QString>{"clone", "clone3", "fork", "vfork"}.contains(c.name))
                parent_.insert(c.result.toInt(), {c.pid, i});
            if (c.name.startsWith("execve") && program(c).startsWith(FAKES + '/') &&
                !fake_since_.contains(c.pid))
                fake_since_.insert(c.pid, i);
        }
    }

    // Every file opened for writing or created, changed or removed, other
    // than a terminal.
    QStringList writes() const {
        static const QRegularExpression writing("O_WRONLY|O_RDWR|O_CREAT|O_TRUNC|O_APPEND");
        QStringList found;
        for (const Call& c : calls_) {
            const QString path = first_path(c.arguments);
            const bool opens = c.name.startsWith("open");
            if (c.name.startsWith("exec") || c.name.contains("clone") || c.name.contains("fork") ||
                (opens && !c.arguments.contains(writing)) || TERMINAL.match(path).hasMatch())
                continue;
            found << c.name + ' ' + path;
        }
        return found;
    }

    // The programs started by the tool and the shells it ran; what the fake
    // tools run inside themselves is theirs.
    QStringList programs() const {
        QStringList found;
        for (qsizetype i = 0; i < calls_.size(); ++i) {
            const Call& c = calls_.at(i);
            if (c.name.startsWith("execve") && !inside_fake(c.pid, i))
                found << program(c);
        }
        return found;
    }

    int first_pid() const { return calls_.isEmpty() ? 0 : calls_.first().pid; }

  private:
    bool inside_fake(int pid, qsizetype at) const {
        if (fake_since_.contains(pid) && fake_since_.value(pid) < at)
            return true;
        if (!parent_.contains(pid))
            return false;
        const auto [parent, forked_at] = parent_.value(pid);
        return inside_fake(parent, forked_at);
    }

    QList<Call> calls_;
    QHash<int, std::pair<int, qsizetype>> parent_; // child -> parent, line of the fork
    QHash<int, qsizetype> fake_since_;             // pid -> line where it became a fake tool
};

QStringList lines_of(const QString& file) {
    QFile f(file);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()).split('\n') : QStringList();
}

// Answers any message box, as the operator would.
void answer_boxes() {
    QProcess search;
    search.start("xdotool", {"search", "--onlyvisible", "--name", "^(Ошибка|Предупреждение)$"});
    search.waitForFinished();
    if (!search.readAllStandardOutput().trimmed().isEmpty())
        QProcess::execute("xdotool", {"key", "Return"});
}

} // namespace

class TestNothingWritten : public QObject {
    Q_OBJECT

  private slots:
    void whole_check_writes_nothing_data() {
        QTest::addColumn<QByteArray>("lsblk");
        QTest::newRow("matching computer") << QByteArray();
        // The path reaches smartctl as one argument; no shell runs what it holds.
        QTest::newRow("device path with shell metacharacters")
            << QByteArray("{\"blockdevices\": [{\"type\": \"disk\", \"tran\": \"sata\", \"path\": "
                          "\"/dev/sda; touch /tmp/mm-pwned $(id) `id` | id > /tmp/mm-id\"}]}");
    }
    void whole_check_writes_nothing() {
        QFETCH(QByteArray, lsblk);
        if (QFileInfo::exists(PORT))
            QSKIP("/dev/ttyACM0 is taken on this computer");
        QTemporaryDir work;
        qunsetenv("MM_FAKE_LOG");
        QMap<QString, QByteArray> replaced;
        if (!lsblk.isEmpty())
            replaced.insert("lsblk.json", lsblk);
        Machine machine("thinkpad-e320", replaced);
        Emulator module(work.filePath("pieces"),
                        machine.module_files() + QStringList{"--link", PORT});

        const QString log = work.filePath("trace");
        QProcess strace;
        strace.start("strace", {"-f", "-qq", "-z", "-s", "4096", "-o", log, "-e", "trace=" + TRACED,
                                MM_CHECK});
        QVERIFY(strace.waitForStarted());

        // The last step of the check run is the disk query; the run is over a
        // moment after it, once any box is answered.
        const QString last_step = FAKES + "/smartctl";
        QElapsedTimer clock;
        clock.start();
        while (!Trace(lines_of(log)).programs().contains(last_step) && clock.elapsed() < 60000) {
            answer_boxes();
            QTest::qWait(200);
        }
        for (int i = 0; i < 10; ++i) {
            answer_boxes();
            QTest::qWait(100);
        }
        const Trace before_end(lines_of(log));
        QVERIFY(before_end.first_pid() > 0);
        QCOMPARE(strace.state(), QProcess::Running); // the window stays until closed
        ::kill(before_end.first_pid(), SIGTERM);
        QVERIFY(strace.waitForFinished(20000));

        const Trace trace(lines_of(log));
        QVERIFY2(trace.programs().contains(last_step), "the check run did not finish");
        QVERIFY(module.pieces().contains("ef01"));
        const QStringList writes = trace.writes();
        QVERIFY2(writes.isEmpty(), qPrintable("written: " + writes.join(", ")));
        QStringList unnamed;
        for (const QString& program : trace.programs())
            if (!NAMED.contains(QFileInfo(program).fileName()))
                unnamed << program;
        QVERIFY2(unnamed.isEmpty(), qPrintable("started: " + unnamed.join(", ")));
    }
};

QTEST_GUILESS_MAIN(TestNothingWritten)
#include "test_nothing_written.moc"
