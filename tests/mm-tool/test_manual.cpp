// mm-tool(8) and the help say the same: every option of a command's --help is
// in that command's SYNOPSIS and in OPTIONS, and every option they name is in
// a --help; the exit status bits of the overview are EXIT STATUS's items, and
// the status command's answers are the same in its help and the manual.
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTest>

namespace {

QString help_of(const QStringList& arguments) {
    QProcess tool;
    tool.start(MM_TOOL, arguments);
    tool.waitForFinished(30000);
    return QString::fromUtf8(tool.readAllStandardOutput());
}

QString manual() {
    QFile file(MM_MANUAL);
    file.open(QIODevice::ReadOnly);
    // Roff's escaped hyphens as the help writes them, its font changes left
    // out.
    static const QRegularExpression font("\\\\f[BIRP]");
    return QString::fromUtf8(file.readAll()).replace("\\-", "-").remove(font);
}

QString section(const QString& text, const QString& name) {
    return '\n' + text.section(".SH " + name + "\n", 1).section("\n.SH ", 0, 0);
}

QSet<QString> long_options(const QString& text) {
    QSet<QString> found;
    static const QRegularExpression option("(?<![\\w-])--[a-z][a-z-]*[a-z]");
    for (auto m = option.globalMatch(text); m.hasNext();)
        found << m.next().captured(0);
    return found;
}

// The options a command's --help offers, apart from the help and version
// every command has.
QSet<QString> command_options(const QString& command) {
    return long_options(help_of({command, "--help"})) -
           QSet<QString>{"--help", "--help-all", "--version"};
}

// The commands as the overview lists them.
QStringList commands() {
    const QString overview = help_of({"--help"});
    QStringList names;
    static const QRegularExpression line("\\n  ([a-z]+) ");
    for (auto m = line.globalMatch(overview.section("Commands:", 1)); m.hasNext();)
        names << m.next().captured(1);
    return names;
}

// "0 OK", "1 WARNING"...: the status command's answers as a text tells them.
QSet<QString> plugin_answers(const QString& text) {
    QSet<QString> found;
    static const QRegularExpression answer("\\b([0-3]) (OK|WARNING|CRITICAL|UNKNOWN)\\b");
    for (auto m = answer.globalMatch(QString(text).replace('\n', ' ')); m.hasNext();) {
        const QRegularExpressionMatch one = m.next();
        found << one.captured(1) + ' ' + one.captured(2);
    }
    return found;
}

} // namespace

class TestManual : public QObject {
    Q_OBJECT

  private slots:
    void each_command_has_its_options_in_the_synopsis_data();
    void each_command_has_its_options_in_the_synopsis();
    void options_are_described_as_the_help_offers_them();
    void exit_status_is_told_alike();
};

void TestManual::each_command_has_its_options_in_the_synopsis_data() {
    QTest::addColumn<QString>("command");
    const QStringList names = commands();
    // The seven commands of the overview, worked out from its text by hand.
    QCOMPARE(names,
             QStringList({"read", "inventory", "verify", "status", "history", "accept", "notify"}));
    for (const QString& name : names)
        QTest::newRow(qPrintable(name)) << name;
}

void TestManual::each_command_has_its_options_in_the_synopsis() {
    QFETCH(QString, command);
    // Every line of the synopsis that starts with the command.
    QString lines;
    for (const QString& block : section(manual(), "SYNOPSIS").split(".br\n"))
        if (block.startsWith(".B mm-tool " + command + "\n") ||
            block.startsWith("\n.B mm-tool " + command + "\n") ||
            block.startsWith(".B mm-tool " + command + " "))
            lines += block;
    QVERIFY2(!lines.isEmpty(), qPrintable(command));
    QCOMPARE(long_options(lines), command_options(command));
}

void TestManual::options_are_described_as_the_help_offers_them() {
    QSet<QString> offered{"--help", "--help-all", "--version"};
    for (const QString& command : commands())
        offered += command_options(command);
    // Each item of OPTIONS starts with its names after a .TP line.
    QSet<QString> described;
    static const QRegularExpression item("\\n\\.TP\\n([^\\n]*)");
    for (auto m = item.globalMatch(section(manual(), "OPTIONS")); m.hasNext();)
        described += long_options(m.next().captured(1));
    QCOMPARE(described, offered);
}

void TestManual::exit_status_is_told_alike() {
    const QString overview = help_of({"--help"});
    const QString told = overview.section("Exit status: a sum of ", 1).section(';', 0, 0);
    QList<int> bits;
    static const QRegularExpression bit("(\\d+) \\(");
    for (auto m = bit.globalMatch(told); m.hasNext();)
        bits << m.next().captured(1).toInt();
    QCOMPARE(bits, QList<int>({1, 2, 4, 8, 16, 32, 64}));

    const QString exit_status = section(manual(), "EXIT STATUS");
    QList<int> items;
    static const QRegularExpression item("\\n\\.TP\\n\\.B (\\d+)\\n");
    for (auto m = item.globalMatch(exit_status); m.hasNext();)
        items << m.next().captured(1).toInt();
    QCOMPARE(items, bits);

    // status answers as monitoring plugins do, WARNING when an acceptance
    // nears its end.
    const QSet<QString> answers = {"0 OK", "1 WARNING", "2 CRITICAL", "3 UNKNOWN"};
    QVERIFY(overview.contains("status answers 0, 1, 2 or 3"));
    QCOMPARE(plugin_answers(help_of({"status", "--help"})), answers);
    QCOMPARE(plugin_answers(exit_status.section(".B status\nanswers", 1)), answers);
}

QTEST_APPLESS_MAIN(TestManual)
#include "test_manual.moc"
