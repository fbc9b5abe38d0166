// What crosses from the operator's session to the window started as root.

#include "launch/session_environment.h"

#include <QFile>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// toStdString encodes as UTF-8 and keeps control characters, so the launch functions see the very
// bytes a row spells out, such as the line break in "DISPLAY=:0\n".
std::vector<std::string> to_std(const QStringList& list) {
    std::vector<std::string> out;
    for (const QString& s : list)
        out.push_back(s.toStdString());
    return out;
}

QStringList to_qt(const std::vector<std::string>& list) {
    QStringList out;
    for (const std::string& s : list)
        out << QString::fromStdString(s);
    return out;
}

// What pkexec leaves of the caller's environment for a graphical action.
const QStringList PKEXEC_ENVIRONMENT = {
    "SHELL=/bin/bash", "LANG=ru_RU.UTF-8", "PATH=/usr/sbin:/usr/bin:/sbin:/bin:/root/bin",
    "LOGNAME=root",    "USER=root",        "HOME=/root",
    "PKEXEC_UID=1000", "DISPLAY=:0",       "XAUTHORITY=/run/user/1000/xauth_Qa7r",
};

// Expected at the end of each window environment that is compared as a list, after the settings
// taken from the arguments. The comparisons are ordered, so the position counts as well as the
// values.
const QStringList WINDOW_FIXED = {"QT_QPA_PLATFORM=xcb", "DBUS_SESSION_BUS_ADDRESS=disabled:"};

} // namespace

// Follows a setting through three steps: helper_arguments picks from the session and silently
// drops the rest, window_environment checks the picked arguments again and throws on a bad one,
// and hold_authority_file swaps the XAUTHORITY path for an open descriptor. Slots ending in _data
// supply the rows of the slot with the same stem.
class TestLaunch : public QObject {
    Q_OBJECT

  private slots:
    void helper_arguments_keep_only_allowed_settings_data();
    void helper_arguments_keep_only_allowed_settings();
    void window_environment_from_checked_settings_data();
    void window_environment_from_checked_settings();
    void helper_refuses_what_the_launcher_never_sends_data();
    void helper_refuses_what_the_launcher_never_sends();
    void launcher_output_passes_the_helper_check();
    void authority_file_taken_only_as_the_callers_own_data();
    void authority_file_taken_only_as_the_callers_own();
    void helper_says_why_it_refuses_an_authority_file();
};

// The expected lists follow an order of their own, with DISPLAY first, and not the order of the
// session; the rows shuffle their input to show it.
void TestLaunch::helper_arguments_keep_only_allowed_settings_data() {
    QTest::addColumn<QStringList>("environment");
    QTest::addColumn<QStringList>("expected");

    // Nine entries shrink to three. DISPLAY comes last in the session and first in the result, and
    // the screen factors keep their closing semicolon.
    QTest::newRow("Wayland desktop with Xwayland and screen scales")
        << QStringList{"HOME=/home/operator",
                       "WAYLAND_DISPLAY=wayland-0",
                       "QT_QPA_PLATFORM=wayland",
                       "XDG_RUNTIME_DIR=/run/user/1000",
                       "QT_SCREEN_SCALE_FACTORS=eDP-1=1.5;HDMI-A-1=1;",
                       "LD_PRELOAD=/tmp/x.so",
                       "QT_PLUGIN_PATH=/tmp/plugins",
                       "XAUTHORITY=/run/user/1000/.mutter-Xwaylandauth.AB12CD",
                       "DISPLAY=:0"}
        << QStringList{"DISPLAY=:0", "XAUTHORITY=/run/user/1000/.mutter-Xwaylandauth.AB12CD",
                       "QT_SCREEN_SCALE_FACTORS=eDP-1=1.5;HDMI-A-1=1;"};
    QTest::newRow("X11 desktop with every scale setting")
        << QStringList{"QT_FONT_DPI=144", "QT_SCALE_FACTOR_ROUNDING_POLICY=PassThrough",
                       "QT_ENABLE_HIGHDPI_SCALING=1", "QT_SCALE_FACTOR=1.25",
                       "DISPLAY=localhost:10.0"}
        << QStringList{"DISPLAY=localhost:10.0", "QT_SCALE_FACTOR=1.25",
                       "QT_ENABLE_HIGHDPI_SCALING=1", "QT_SCALE_FACTOR_ROUNDING_POLICY=PassThrough",
                       "QT_FONT_DPI=144"};
    // One bad value costs only its own setting. Each of these begins acceptably or looks close to
    // a good value, so a check of the beginning alone would let some through; the whole value has
    // to fit.
    QTest::newRow("values of another form are left out")
        << QStringList{"DISPLAY=:0",
                       "QT_SCALE_FACTOR=2 -platform offscreen",
                       "XAUTHORITY=relative/xauth",
                       "QT_FONT_DPI=96;id",
                       "QT_SCREEN_SCALE_FACTORS=eDP-1=1.5;$(id)",
                       "QT_SCALE_FACTOR_ROUNDING_POLICY=Roundish"}
        << QStringList{"DISPLAY=:0"};
    // An end anchor that also matches before a final newline would accept this display. The row
    // also shows that XAUTHORITY is passed on without a DISPLAY: this step does not demand one.
    QTest::newRow("a display with a line break is left out")
        << QStringList{"DISPLAY=:0\n", "XAUTHORITY=/home/operator/.Xauthority"}
        << QStringList{"XAUTHORITY=/home/operator/.Xauthority"};
    // Names are compared whole, up to the equals sign. A prefix test would take DISPLAYX for
    // DISPLAY.
    QTest::newRow("names that only begin like allowed ones")
        << QStringList{"DISPLAYX=:5", "QT_SCALE_FACTORS=3", "DISPLAY=:1"}
        << QStringList{"DISPLAY=:1"};
    // An empty result is no error at this step. The missing display is refused later, by
    // window_environment.
    QTest::newRow("no session settings at all")
        << QStringList{"HOME=/home/operator", "PATH=/usr/bin:/bin"} << QStringList{};
}

void TestLaunch::helper_arguments_keep_only_allowed_settings() {
    QFETCH(QStringList, environment);
    QFETCH(QStringList, expected);
    QCOMPARE(to_qt(launch::helper_arguments(to_std(environment))), expected);
}

// "arguments" is what crossed from the session, "own" the environment the helper itself was
// started with. The result is what is kept of "own", then the arguments, then the fixed pair.
void TestLaunch::window_environment_from_checked_settings_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QStringList>("own");
    QTest::addColumn<QStringList>("expected");

    // The first seven entries, SHELL to PKEXEC_UID. DISPLAY and XAUTHORITY are left off because
    // they must come back from the arguments; an entry added before them in the list changes this
    // count.
    const QStringList pkexec_kept = PKEXEC_ENVIRONMENT.mid(0, 7);
    QTest::newRow("pkexec's environment and the operator's scale")
        << QStringList{"DISPLAY=:0", "XAUTHORITY=/run/user/1000/xauth_Qa7r", "QT_SCALE_FACTOR=1.25"}
        << PKEXEC_ENVIRONMENT
        << pkexec_kept +
               QStringList{"DISPLAY=:0", "XAUTHORITY=/run/user/1000/xauth_Qa7r",
                           "QT_SCALE_FACTOR=1.25"} +
               WINDOW_FIXED;
    // Root's XAUTHORITY and QT_SCALE_FACTOR go although no argument replaces them. A setting the
    // caller may give never falls back to root's value, so only PATH survives here.
    QTest::newRow("root's own Qt and bus settings give way")
        << QStringList{"DISPLAY=:1"}
        << QStringList{"QT_QPA_PLATFORM=wayland", "PATH=/usr/bin:/bin",
                       "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/0/bus", "QT_SCALE_FACTOR=3",
                       "XAUTHORITY=/root/.Xauthority"}
        << QStringList{"PATH=/usr/bin:/bin", "DISPLAY=:1"} + WINDOW_FIXED;
    // As long as an argument may be: each value is read once, not by a
    // matcher whose depth grows with the length.
    const QStringList long_settings = {"DISPLAY=:0", "XAUTHORITY=/" + QString(200000, 'a'),
                                       "QT_SCREEN_SCALE_FACTORS=" +
                                           QString("eDP-1=1.5;").repeated(20000)};
    // Each long value has about 200000 characters: "eDP-1=1.5;" is ten, repeated 20000 times. With
    // an empty "own", the result is just the arguments and the fixed pair.
    QTest::newRow("long values") << long_settings << QStringList{} << long_settings + WINDOW_FIXED;
}

void TestLaunch::window_environment_from_checked_settings() {
    QFETCH(QStringList, arguments);
    QFETCH(QStringList, own);
    QFETCH(QStringList, expected);
    QCOMPARE(to_qt(launch::window_environment(to_std(arguments), to_std(own))), expected);
}

// Here one bad argument refuses the whole call, where the launcher's side would merely drop it.
// "named" is text the refusal has to contain.
void TestLaunch::helper_refuses_what_the_launcher_never_sends_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("named");

    // A good DISPLAY leads this and many other rows, so that the refusal can come only from the
    // argument under test and not from a missing display.
    QTest::newRow("a name off the list")
        << QStringList{"DISPLAY=:0", "LD_PRELOAD=/tmp/x.so"} << "LD_PRELOAD";
    QTest::newRow("Wayland socket")
        << QStringList{"DISPLAY=:0", "WAYLAND_DISPLAY=wayland-0"} << "WAYLAND_DISPLAY";
    QTest::newRow("a Qt option inside a value")
        << QStringList{"DISPLAY=:0 -platform offscreen"} << "DISPLAY=:0 -platform offscreen";
    QTest::newRow("relative authority file")
        << QStringList{"DISPLAY=:0", "XAUTHORITY=xauth"} << "XAUTHORITY=xauth";
    // Only the name is looked for, so the row does not fix how the message shows the escape
    // character.
    QTest::newRow("authority file with a control character")
        << QStringList{"DISPLAY=:0", "XAUTHORITY=/tmp/a\x1b[2Jb"} << "XAUTHORITY";
    QTest::newRow("an option instead of a setting") << QStringList{"--help"} << "--help";
    QTest::newRow("an empty name") << QStringList{"DISPLAY=:0", "=:0"} << "=:0";
    // Both values are good by themselves. The repetition is refused; neither the first nor the
    // last one wins.
    QTest::newRow("a setting given twice") << QStringList{"DISPLAY=:0", "DISPLAY=:1"} << "DISPLAY";
    // The fault sits behind 20000 good factors, so the check has to read the value to its end.
    QTest::newRow("a long list of screen factors with a bad last one")
        << QStringList{"DISPLAY=:0", "QT_SCREEN_SCALE_FACTORS=" +
                                         QString("eDP-1=1.5;").repeated(20000) + "eDP-2=x"}
        << "QT_SCREEN_SCALE_FACTORS";
    // The first equals sign ends the setting's name, which leaves "=1.5": a factor with an empty
    // screen name. A factor with no equals sign at all, as in "1.5;1", is accepted.
    QTest::newRow("screen factor without a screen name")
        << QStringList{"DISPLAY=:0", "QT_SCREEN_SCALE_FACTORS==1.5"} << "QT_SCREEN_SCALE_FACTORS";
    QTest::newRow("scale without its fraction")
        << QStringList{"DISPLAY=:0", "QT_SCALE_FACTOR=1."} << "QT_SCALE_FACTOR";
    QTest::newRow("display without a number") << QStringList{"DISPLAY=localhost:"} << "DISPLAY";
    QTest::newRow("no display") << QStringList{"QT_SCALE_FACTOR=2"} << "DISPLAY";
    QTest::newRow("nothing at all") << QStringList{} << "DISPLAY";
}

void TestLaunch::helper_refuses_what_the_launcher_never_sends() {
    QFETCH(QStringList, arguments);
    QFETCH(QString, named);
    try {
        // PKEXEC_ENVIRONMENT holds a DISPLAY of its own, so the rows without one also show that it
        // cannot stand in for the missing argument.
        launch::window_environment(to_std(arguments), to_std(PKEXEC_ENVIRONMENT));
        // Reached only when nothing was thrown. An exception of another type is not caught below
        // and fails the test too.
        QFAIL("accepted");
    } catch (const launch::RefusedArgument& e) {
        QVERIFY2(QString::fromStdString(e.what()).contains(named), e.what());
    }
}

// Whatever the launcher picks out of any session must get through the
// helper, or the operator would authenticate for a refusal.
void TestLaunch::launcher_output_passes_the_helper_check() {
    // Uses forms the other tables lack, such as a display with a "unix" host and screen factors
    // without names.
    const QStringList session = {"DISPLAY=unix:0.0",
                                 "XAUTHORITY=/run/user/1000/gdm/Xauthority",
                                 "QT_SCALE_FACTOR=2",
                                 "QT_SCREEN_SCALE_FACTORS=1.5;1",
                                 "QT_FONT_DPI=120",
                                 "QT_ENABLE_HIGHDPI_SCALING=0",
                                 "QT_SCALE_FACTOR_ROUNDING_POLICY=RoundPreferFloor"};
    const std::vector<std::string> arguments = launch::helper_arguments(to_std(session));
    // Nothing may be dropped on the launcher's side, or the helper's check would not be tried on
    // every setting.
    QCOMPARE(arguments.size(), std::size_t(session.size()));
    // With no environment of its own given, whatever is found in the result came through the
    // arguments.
    const QStringList window = to_qt(launch::window_environment(arguments, {}));
    for (const QString& setting : session)
        QVERIFY2(window.contains(setting), qPrintable(setting));
}

// Files the caller may name as XAUTHORITY, in a folder of the test's own:
// root must open none but the caller's own regular file.
void TestLaunch::authority_file_taken_only_as_the_callers_own_data() {
    // An empty refusal means the file is taken. Otherwise it is the exact end of the message,
    // after "not taken: ".
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("refusal");
    QTest::newRow("the caller's own regular file") << "own"
                                                   << "";
    QTest::newRow("a device") << "/dev/null"
                              << "it is a character device, not a regular file";
    QTest::newRow("a FIFO") << "fifo"
                            << "it is a FIFO, not a regular file";
    // The link is refused although its target passes the first row, so the check must judge the
    // link itself and not follow it.
    QTest::newRow("a link to the caller's own file") << "link"
                                                     << "it is a symbolic link, not a regular file";
    QTest::newRow("another user's file") << "stranger"
                                         << "it belongs to uid 65534, not to the caller (uid 0)";
    QTest::newRow("a folder") << "."
                              << "it is a folder, not a regular file";
    QTest::newRow("nothing there") << "none"
                                   << "No such file or directory";
}

void TestLaunch::authority_file_taken_only_as_the_callers_own() {
    QFETCH(QString, name);
    QFETCH(QString, refusal);
    QTemporaryDir dir;
    const QString own = dir.filePath("own");
    QFile cookie(own);
    QVERIFY(cookie.open(QIODevice::WriteOnly));
    cookie.write("cookie");
    // Closing writes the buffered bytes out, so the copy made below has the content as well.
    cookie.close();
    QVERIFY(QFile::link(own, dir.filePath("link")));
    QVERIFY(mkfifo(QFile::encodeName(dir.filePath("fifo")).constData(), 0600) == 0);
    QVERIFY(QFile::copy(own, dir.filePath("stranger")));
    // Giving a file to another user needs root. The caller's uid is passed as 0 below, so the
    // "own" row also relies on the test running as root.
    QVERIFY(chown(QFile::encodeName(dir.filePath("stranger")).constData(), 65534, 65534) == 0);

    const QString path = name.startsWith('/') ? name : dir.filePath(name);
    std::vector<std::string> environment = {"DISPLAY=:0", "XAUTHORITY=" + path.toStdString()};
    try {
        // Changes the environment in place: on success the XAUTHORITY entry names a held
        // descriptor instead of the path.
        launch::hold_authority_file(environment, 0);
        QVERIFY2(refusal.isEmpty(), "taken");
    } catch (const launch::RefusedArgument& e) {
        QCOMPARE(QString::fromStdString(e.what()),
                 QStringLiteral("XAUTHORITY %1 not taken: %2").arg(path, refusal));
        return;
    }
    // The window reads the checked file through the descriptor held for it,
    // whatever is put under the name afterwards.
    const QString held = QString::fromStdString(environment.at(1)).section('=', 1);
    QVERIFY2(held.startsWith("/proc/self/fd/"), qPrintable(held));
    // Removing the name leaves the file alive through the open descriptor. The name then leads to
    // /dev/null, which would read as empty, so getting "cookie" back proves that the path is not
    // looked up again.
    QVERIFY(QFile::remove(own));
    QVERIFY(QFile::link("/dev/null", own));
    QFile window(held);
    QVERIFY(window.open(QIODevice::ReadOnly));
    QCOMPARE(window.readAll(), QByteArray("cookie"));
    ::close(held.section('/', -1).toInt());
}

// The helper itself, given a FIFO nobody writes to: refused at once, and why.
void TestLaunch::helper_says_why_it_refuses_an_authority_file() {
    QTemporaryDir dir;
    const QString fifo = dir.filePath("fifo");
    QVERIFY(mkfifo(QFile::encodeName(fifo).constData(), 0600) == 0);
    QProcess helper;
    helper.start(MM_CHECK_HELPER, {"DISPLAY=:0", "XAUTHORITY=" + fifo});
    // A blocking open of a FIFO for reading waits for a writer. The time limit turns such a hang
    // into a failure.
    QVERIFY(helper.waitForFinished(10000));
    QCOMPARE(helper.exitCode(), 1);
    QCOMPARE(QString::fromUtf8(helper.readAllStandardError()),
             QStringLiteral("mm-check-helper: refused: XAUTHORITY %1 not taken: it is a FIFO, "
                            "not a regular file\n")
                 .arg(fifo));
}

QTEST_GUILESS_MAIN(TestLaunch)
#include "test_launch.moc"
