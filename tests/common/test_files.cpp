// Whole-file writes that nobody but root can send elsewhere, and bounded
// reads that cost what the file holds, not the bound.
#include "common/fd.h"
#include "common/files.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QByteArray content_of(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("(unreadable)");
}

// Runs a shell command as nobody, as the owner of a shared folder would.
void as_nobody(const QString& command) {
    QProcess p;
    p.start("setpriv",
            {"--reuid=nobody", "--regid=nogroup", "--clear-groups", "sh", "-c", command});
    QVERIFY(p.waitForFinished());
    QVERIFY2(p.exitCode() == 0, p.readAllStandardError().constData());
}

uid_t nobody() {
    const passwd* pw = getpwnam("nobody");
    return pw ? pw->pw_uid : uid_t(65534);
}

} // namespace

class TestFiles : public QObject {
    Q_OBJECT

  private slots:
    void write_whole_replaces_the_file();
    void a_folder_others_can_redirect_is_refused_data();
    void a_folder_others_can_redirect_is_refused();
    void a_bounded_read_costs_what_the_file_holds_data();
    void a_bounded_read_costs_what_the_file_holds();
};

// The new content with its mode, an old file of the same name replaced, a
// link of that name replaced rather than followed, and no temporary left.
void TestFiles::write_whole_replaces_the_file() {
    QTemporaryDir dir;
    const QString path = dir.filePath("mm-check.prom");
    const QString elsewhere = dir.filePath("elsewhere");
    QVERIFY(QFile(elsewhere).open(QIODevice::WriteOnly));
    QVERIFY(QFile::link(elsewhere, path));
    files::write_whole(path, "new\n", 0644);
    QCOMPARE(content_of(path), QByteArray("new\n"));
    QCOMPARE(content_of(elsewhere), QByteArray());
    struct stat st {};
    QCOMPARE(lstat(QFile::encodeName(path).constData(), &st), 0);
    QVERIFY(S_ISREG(st.st_mode));
    QCOMPARE(st.st_mode & 07777, mode_t(0644));
    files::write_whole(path, "newer\n", 0640);
    QCOMPARE(content_of(path), QByteArray("newer\n"));
    QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList({"elsewhere", "mm-check.prom"}));
}

// node_exporter's textfile folder is root's, in a folder of the prometheus
// user: that user may rename it and put a link or a folder of their own in
// its place. Here nobody owns the parent. Nothing is written outside the
// folder, and the message says why.
void TestFiles::a_folder_others_can_redirect_is_refused_data() {
    QTest::addColumn<QString>("swap");
    QTest::addColumn<QString>("why");
    QTest::newRow("swapped for a link by the parent's owner")
        << "mv parent/textfile parent/old && ln -s ../target parent/textfile"
        << "its folder @/parent/textfile is a link";
    QTest::newRow("swapped for the owner's own folder")
        << "mv parent/textfile parent/old && mkdir parent/textfile"
        << QString("its folder @/parent/textfile belongs to user %1, not root").arg(nobody());
}

void TestFiles::a_folder_others_can_redirect_is_refused() {
    QFETCH(QString, swap);
    QFETCH(QString, why);
    QTemporaryDir dir;
    QVERIFY(QDir(dir.path()).mkpath("parent/textfile"));
    QVERIFY(QDir(dir.path()).mkpath("target"));
    QVERIFY(chmod(QFile::encodeName(dir.path()).constData(), 0755) == 0);
    QVERIFY(chown(QFile::encodeName(dir.filePath("parent")).constData(), nobody(), gid_t(-1)) == 0);
    as_nobody(QString("cd '%1' && %2").arg(dir.path(), swap));
    const QString path = dir.filePath("parent/textfile/mm-check.prom");
    try {
        files::write_whole(path, "mm_check_result 1\n", 0644);
        QFAIL("written");
    } catch (const std::runtime_error& e) {
        QCOMPARE(QString::fromUtf8(e.what()),
                 QString("Cannot write %1: %2").arg(path, QString(why).replace("@", dir.path())));
    }
    QCOMPARE(QDir(dir.filePath("target"))
                 .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList());
    QVERIFY(!QFile::exists(dir.filePath("parent/old/mm-check.prom")));
}

// A bound far beyond this machine's memory: a read that set aside its bound
// would fail; one sized from the file reads the file. A pipe tells no size
// and grows its buffer; a bound below the content stops there.
void TestFiles::a_bounded_read_costs_what_the_file_holds_data() {
    QTest::addColumn<bool>("pipe");
    QTest::addColumn<qsizetype>("size");
    QTest::addColumn<qsizetype>("limit");
    QTest::addColumn<qsizetype>("expected");
    const qsizetype huge = qsizetype(1) << 44;
    QTest::newRow("a small file, a huge bound")
        << false << qsizetype(3500) << huge << qsizetype(3500);
    QTest::newRow("an empty file, a huge bound") << false << qsizetype(0) << huge << qsizetype(0);
    QTest::newRow("a file beyond a page, a huge bound")
        << false << qsizetype(300000) << huge << qsizetype(300000);
    QTest::newRow("a file over its bound")
        << false << qsizetype(10000) << qsizetype(4097) << qsizetype(4097);
    QTest::newRow("a pipe, a huge bound") << true << qsizetype(50000) << huge << qsizetype(50000);
    QTest::newRow("a pipe over its bound")
        << true << qsizetype(50000) << qsizetype(9000) << qsizetype(9000);
}

void TestFiles::a_bounded_read_costs_what_the_file_holds() {
    QFETCH(bool, pipe);
    QFETCH(qsizetype, size);
    QFETCH(qsizetype, limit);
    QFETCH(qsizetype, expected);
    QByteArray bytes(size, '\0');
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = char('a' + i % 26);
    QTemporaryDir dir;
    const QString path = dir.filePath("file");
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    QCOMPARE(f.write(bytes), size);
    f.close();
    const Fd fd(pipe ? ::open("/dev/null", O_RDONLY) : ::open(QFile::encodeName(path), O_RDONLY));
    QProcess writer;
    int ends[2] = {-1, -1};
    if (pipe) {
        // The pipe's buffer is smaller than the content: a writer feeds it.
        QVERIFY(::pipe(ends) == 0);
        writer.setStandardInputFile(path);
        writer.setChildProcessModifier([&] {
            ::dup2(ends[1], STDOUT_FILENO);
            ::close(ends[0]);
        });
        writer.start("cat", {});
        QVERIFY(writer.waitForStarted());
        ::close(ends[1]);
    }
    const std::optional<QByteArray> got = files::read_up_to(pipe ? ends[0] : fd.get(), limit);
    if (pipe) {
        ::close(ends[0]);
        QVERIFY(writer.waitForFinished());
    }
    QVERIFY(got);
    QCOMPARE(got->size(), expected);
    QVERIFY(*got == bytes.left(expected));
}

QTEST_MAIN(TestFiles)
#include "test_files.moc"
