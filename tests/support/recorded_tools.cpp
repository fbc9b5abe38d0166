/*
 * Replays one computer's saved dmidecode, lsblk and smartctl output through a process::Runner, so
 * the tools themselves are not started. The runner hands a `/bin/sh -c` command to a matcher,
 * which cuts the wanted part out of the dmidecode dump or returns the lsblk file whole, and it
 * looks up smartctl calls by device name. Whatever neither branch answers falls through to one
 * "not found" result. Recordings are read from disk again at each call, so the calls share no
 * state but the directory.
 */
#include "support/recorded_tools.h"

#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QList>
#include <QRegularExpression>
#include <QtGlobal>

#include <optional>
#include <utility>

namespace {

// A recording that cannot be opened aborts the test program, so an incomplete sample is not
// mistaken for a tool that printed nothing.
QByteArray contents(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        qFatal("missing recorded output %s", qPrintable(path));
    return file.readAll();
}

// Splitting "a\n\n" gives "a" and two empty pieces; only the last, which follows the final
// newline, is dropped, so blank lines of the text itself survive.
QList<QByteArray> lines_of(const QByteArray& text) {
    QList<QByteArray> lines = text.split('\n');
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

process::Result printed(const QByteArray& out, const QByteArray& err, int exit_code) {
    process::Result result;
    result.started = true;
    result.normal_exit = true;
    result.exit_code = exit_code;
    result.out = out;
    result.err = err;
    return result;
}

// The section title and key of each `dmidecode -s` keyword the collection uses.
const QHash<QString, std::pair<QByteArray, QByteArray>> DMI_STRINGS = {
    {"system-product-name", {"System Information", "Product Name"}},
    {"system-serial-number", {"System Information", "Serial Number"}},
    {"processor-version", {"Processor Information", "Version"}},
    {"baseboard-product-name", {"Base Board Information", "Product Name"}},
    {"baseboard-serial-number", {"Base Board Information", "Serial Number"}},
};

// `dmidecode -s`: the string after "Key: " in every structure of that kind,
// blanks kept, one line each; nothing when there is no such structure.
QByteArray dmi_strings(const QList<QByteArray>& dump, const QByteArray& title,
                       const QByteArray& key) {
    // The leading tab makes the key match from its first letter: "Version" does not pick up a line
    // such as "\tBIOS Version: ".
    const QByteArray prefix = '\t' + key + ": ";
    QByteArray out;
    bool inside = false;
    for (const QByteArray& line : dump) {
        // A new handle closes the current structure until a wanted title follows, so a board's
        // "Product Name" is not taken for the system's.
        if (line.startsWith("Handle "))
            inside = false;
        else if (line == title)
            inside = true;
        else if (inside && line.startsWith(prefix))
            out += line.mid(prefix.size()) + '\n';
    }
    return out;
}

// `dmidecode -t memory`: the dump's header without the table's size and
// address, a blank line, then every structure of DMI type 5, 6, 16 or 17 in
// dump order.
QByteArray memory_structures(const QList<QByteArray>& dump) {
    // The comma ends the type number, so type 5 does not also match 50.
    static const QRegularExpression memory_type(
        QStringLiteral("^Handle \\S+, DMI type (5|6|16|17),"));
    QByteArray out;
    qsizetype i = 0;
    // Stops on the first empty line without passing it; the second loop starts there with nothing
    // kept, so the header is followed by one blank line, not two.
    for (; i < dump.size() && !dump[i].isEmpty(); ++i)
        if (!dump[i].contains(" structures occupying ") && !dump[i].startsWith("Table at "))
            out += dump[i] + '\n';
    out += '\n';
    bool kept = false;
    for (; i < dump.size(); ++i) {
        // Only a handle line changes the decision, so a structure's title, keys and closing blank
        // line share the fate of its handle.
        if (dump[i].startsWith("Handle "))
            kept = memory_type.match(QString::fromLatin1(dump[i])).hasMatch();
        if (kept)
            out += dump[i] + '\n';
    }
    return out;
}

std::optional<QByteArray> shell_answer(const QString& dir, const QString& command) {
    static const QString dmi_string = QStringLiteral("dmidecode -s ");
    if (command.startsWith(dmi_string)) {
        const auto wanted = DMI_STRINGS.find(command.mid(dmi_string.size()));
        if (wanted == DMI_STRINGS.end())
            return std::nullopt;
        return dmi_strings(lines_of(contents(dir + "dmidecode.txt")), wanted->first,
                           wanted->second);
    }
    if (command == QLatin1String("dmidecode -t memory"))
        return memory_structures(lines_of(contents(dir + "dmidecode.txt")));
    if (command == QLatin1String("lsblk -d -J -o NAME,TYPE,ROTA,PATH,TRAN"))
        return contents(dir + "lsblk.json");
    return std::nullopt;
}

} // namespace

process::Runner recorded_tools(const QString& machine_dir) {
    const QString dir = machine_dir + '/';
    return [dir](const QString& program, const QStringList& arguments) {
        if (program == QLatin1String("/bin/sh") && arguments.size() == 2 &&
            arguments[0] == QLatin1String("-c")) {
            if (const std::optional<QByteArray> out = shell_answer(dir, arguments[1]))
                return printed(*out, {}, 0);
        }
        if (program == QLatin1String("smartctl") && arguments.size() == 2 &&
            arguments[0] == QLatin1String("-a")) {
            const QString recorded =
                dir + "smartctl/" + QFileInfo(arguments[1]).fileName() + ".txt";
            // Checked first because contents() would abort; a device with no recording gets the
            // "not found" answer instead.
            if (QFile::exists(recorded)) {
                const QByteArray out = contents(recorded);
                // smartctl sets bit 2 of its status when a command it needs fails;
                // everything it says goes to standard output.
                return printed(out, {}, out.contains("A mandatory SMART command failed") ? 4 : 0);
            }
        }
        return printed({}, (QStringList{program} + arguments).join(' ').toUtf8() + ": not found\n",
                       127);
    };
}
