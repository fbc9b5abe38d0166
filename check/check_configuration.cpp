/*
 * Collects a computer's identity values from dmidecode, lsblk and smartctl, formats them as text
 * records, and compares them with values read back from such records. Collection fills sys_dict
 * and notes failed tools in tool_failed and tool_failures; comparison parses stored text and
 * writes one verdict per field into res_dict; field_results joins all of these for a report. The
 * steps share namespace-level state, so collection has to come before comparison, and comparison
 * before field_results. A failing command usually yields a failure text in place of its value,
 * while output of the wrong shape and untrusted values end in exceptions.
 */
#include "check/check_configuration.h"

#include "common/process.h"
#include "common/text.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringDecoder>

#include <algorithm>
#include <array>
#include <utility>

namespace check_configuration {

OrderedDict<QString> sys_dict;
OrderedDict<bool> res_dict;
QSet<QString> tool_failed;
QList<ToolFailure> tool_failures;

// Collection and comparison overwrite their entries by key, but tool_failures is only ever
// appended to here. Without a reset between runs, failures of an earlier run would be listed again
// with the new ones.
void reset() {
    sys_dict = {};
    res_dict = {};
    tool_failed.clear();
    tool_failures.clear();
}

// Hands out the live dictionary, not a snapshot: later comparisons and reset() show through the
// reference.
OrderedDict<bool>& get_res_dict() {
    return res_dict;
}

// --- Records -------------------------------------------------------------

QString device_record(const QString& name, const QString& serial) {
    // The layout is a contract with stored_values: a label line, then its value on the next line.
    // The blank line between the pairs is skipped there because it holds no keyword.
    return QStringList{"Dev_name", name, "", "Dev_serial", serial}.join('\n');
}

// Memory and Disk have one label followed by two value lines, serials first. COMPONENTS_HEADERS
// lists its fields in the same order, so swapping lines here would make stored serials read back
// as part or model numbers.
QString components_record(const QString& cpu, const QString& memory_serials,
                          const QString& memory_parts, const QString& disk_serials,
                          const QString& disk_models, const QString& board_name,
                          const QString& board_serial) {
    return QStringList{"CPU (Version)", cpu,          "", "Memory (Serial Number, Part Number)",
                       memory_serials,  memory_parts, "", "Disk (Serial Number, Model Number)",
                       disk_serials,    disk_models,  "", "Baseboard (Product Name, Serial Number)",
                       board_name,      board_serial}
        .join('\n');
}

// Spaces inside the value go too, not just those at its ends: " WD Blue 1 " becomes "wdblue1".
// Commas stay, which items_not_in relies on.
QString normalised(const QString& value) {
    return text::lower(text::trim(QString(value).remove(QChar(u' '))));
}

// The word counts anywhere in the value, so a list such as "a1,Unknown" is untrusted as a whole
// because of its one bad item.
bool is_untrusted(const QString& value) {
    const QString trimmed = text::trim(value);
    return trimmed.isEmpty() || text::lower(trimmed).contains(u"unknown");
}

// Goes by the key's prefix, so a new field whose key starts with either word would be compared as
// a comma-separated list.
bool is_list_field(const QString& key) {
    return key.startsWith(u"Memory") || key.startsWith(u"Disk");
}

// For a list field, "B2, a1" and "A1,b2" both end as "a1,b2" and are equal. Repeats still count:
// "a,a" differs from "a". Other fields are compared in order, commas included.
bool same_values(const QString& key, const QString& a, const QString& b) {
    // Any fixed order serves: sorting only makes the item order irrelevant.
    const auto sorted_items = [](const QString& list) {
        QStringList items = list.split(u',');
        std::sort(items.begin(), items.end());
        return items.join(u',');
    };
    const QString x = normalised(a);
    const QString y = normalised(b);
    return is_list_field(key) ? sorted_items(x) == sorted_items(y) : x == y;
}

// --- Collection ----------------------------------------------------------

namespace {

// get_device_components_data_s cuts this prefix off again by its length, so a failure text must
// begin with exactly this string.
const QString FAILURE_PREFIX = QStringLiteral("Ошибка выполнения команды: ");

QString failure_text(const QString& err) {
    return FAILURE_PREFIX + err;
}

// Stateless, so a sequence cut off at the end counts as invalid; a leading BOM
// is kept as U+FEFF rather than silently dropped.
std::pair<QString, bool> decode_utf8(const QByteArray& bytes) {
    QStringDecoder decoder(QStringDecoder::Utf8, QStringConverter::Flag::ConvertInitialBom |
                                                     QStringConverter::Flag::Stateless);
    // The decoder's call returns a lazy proxy, and converting it to QString is what decodes. With
    // auto here, hasError() below would be asked before any byte was read.
    QString decoded = decoder(bytes);
    return {decoded, !decoder.hasError()};
}

QString unified_line_ends(QString s) {
    // CRLF has to go first: replacing lone CRs first would turn "a\r\nb" into "a\n\nb", with an
    // empty line too many.
    return s.replace(QLatin1String("\r\n"), QLatin1String("\n")).replace(u'\r', u'\n');
}

QString strict_output(const QByteArray& bytes, const QString& command) {
    auto [decoded, valid] = decode_utf8(bytes);
    if (!valid)
        throw std::runtime_error("Output of '" + command.toStdString() + "' is not valid UTF-8");
    return unified_line_ends(decoded);
}

// smartctl echoes raw identify strings, which may hold any bytes; those must not
// cost the disk its other identity lines.
QString lenient_output(const QByteArray& bytes) {
    return unified_line_ends(decode_utf8(bytes).first.remove(QChar(u'\0')));
}

// The lines of a text; a final LF ends the last line rather than starting an empty one.
QStringList lines_of(const QString& s) {
    // "a\nb\n" gives two lines, "a" and "b". An empty text still gives one empty line, since the
    // last line is dropped only when another remains.
    QStringList lines = s.split(u'\n');
    if (lines.size() > 1 && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

// The lines of smartctl's output that name a serial or model number.
QStringList identity_lines(const QString& out) {
    // Written in lower case because they are sought in the lowered line; the line itself is kept
    // as printed, since add_disk_values looks for "Model" with its capital.
    static const std::array<QString, 3> markers = {"serial number", "device model", "model number"};
    QStringList matching;
    for (const QString& line : lines_of(out)) {
        const QString lowered = text::lower(line);
        if (std::any_of(markers.begin(), markers.end(),
                        [&](const QString& m) { return lowered.contains(m); }))
            matching.append(line);
    }
    return matching;
}

// The fields a value goes to are marked as coming from a failed tool.
void note_tool_failure(bool failed, const QStringList& keys) {
    // Success removes the mark as well, so collecting again after a passing failure does not leave
    // the field marked.
    for (const QString& key : keys)
        if (failed)
            tool_failed.insert(key);
        else
            tool_failed.remove(key);
}

// A failing command does not throw here: its failure text becomes the value and the key is marked,
// so collection goes on with the next tool. Only a shell that cannot start, or output that is not
// UTF-8, throws.
QString trimmed_value(const char* command, const process::Runner& run, const QString& key) {
    bool failed = false;
    const QString value =
        text::trim(detail::run_command(QString::fromLatin1(command), run, &failed));
    note_tool_failure(failed, {key});
    return value;
}

// Reads the values from sys_dict, not from the record, so they must be inserted before this is
// called. The exception carries the whole record, not only the bad field.
QString untrusted_checked(const QString& record, const QStringList& keys) {
    for (const QString& key : keys)
        if (is_untrusted(sys_dict.value(key)))
            throw InvalidDMIError(record);
    return record;
}

// The split goes by position: the first two entries of FIELD_KEYS must stay the device's name and
// serial, as everything after them is taken as a component.
const QStringList DEVICE_KEYS = FIELD_KEYS.mid(0, 2);
const QStringList COMPONENTS_KEYS = FIELD_KEYS.mid(2);

} // namespace

// Callers of this form get no failure flag; a failure shows only in the returned text, which
// begins with FAILURE_PREFIX, and in tool_failures.
QString run_command(const QString& command) {
    return detail::run_command(command, process::run_unlimited);
}

QString get_device_data_s() {
    return detail::get_device_data_s(process::run_unlimited);
}

QString get_device_components_data_s() {
    return detail::get_device_components_data_s(process::run_unlimited);
}

namespace detail {

QString run_command(const QString& command, const process::Runner& run, bool* failed) {
    const process::Result result = run(QStringLiteral("/bin/sh"), {"-c", command});
    if (!result.started)
        throw std::runtime_error("The shell could not be started for '" + command.toStdString() +
                                 "'");
    // An exit code of 0 is not enough: a run cut short by a limit or ended by a signal is a
    // failure too.
    const bool succeeded = result.failure.isEmpty() && result.normal_exit && result.exit_code == 0;
    if (failed)
        *failed = !succeeded;
    // A tool ended by its time limit or its output bound says why in place of
    // its error output.
    if (!result.failure.isEmpty()) {
        tool_failures.append({command, result.failure});
        return failure_text(command + QStringLiteral(": ") + result.failure);
    }
    // Both streams are decoded before success is looked at, so invalid bytes in the error output
    // throw even when the command succeeded.
    const QString out = strict_output(result.out, command);
    const QString err = strict_output(result.err, command);
    if (succeeded)
        return out;
    // Picks a reason that is never blank. A command that exits with 1 and prints no error is
    // listed as "exit status 1", though the returned text is then the bare prefix.
    const QString said = text::trim(err);
    tool_failures.append({command, !said.isEmpty() ? said
                                   : result.normal_exit
                                       ? QStringLiteral("exit status %1").arg(result.exit_code)
                                       : QStringLiteral("ended by a signal")});
    return failure_text(err);
}

// Cuts the listing at each "Memory Device" heading and reads one module from each piece. Every
// module kept adds one entry to both lists, empty if its line is absent, so equal positions in
// serials and parts belong to the same module.
MemoryLists parse_memory_listing(const QString& listing) {
    static const QString serial_label = QStringLiteral("Serial Number:");
    static const QString part_label = QStringLiteral("Part Number:");
    MemoryLists lists;
    for (const QString& piece : listing.split(QStringLiteral("Memory Device"))) {
        const QString lowered = text::lower(piece);
        // Leaves out pieces with no size line, such as text before the first heading that has
        // none, and empty slots, which would otherwise add blank entries.
        if (text::trim(piece).isEmpty() || !lowered.contains(u"size:") ||
            lowered.contains(u"size: no module installed"))
            continue;
        QString serial;
        QString part;
        for (const QString& line : piece.split(u'\n')) {
            const QString trimmed = text::trim(line);
            if (trimmed.startsWith(serial_label))
                serial = text::trim(trimmed.mid(serial_label.size()));
            else if (trimmed.startsWith(part_label))
                part = text::trim(trimmed.mid(part_label.size()));
        }
        lists.serials.append(serial);
        lists.parts.append(part);
    }
    return lists;
}

// Keeps the paths of whole disks on a listed transport: of a "sata" disk, a "usb" disk and a "rom"
// drive only the first remains. A listing of unexpected shape throws, because silently dropping a
// device would look like a missing disk.
QStringList kept_disk_paths(const QString& lsblk_json) {
    static const QStringList transports = {"nvme", "ssd", "hdd", "sata"};
    QJsonParseError parse_error;
    const QJsonDocument doc = QJsonDocument::fromJson(lsblk_json.toUtf8(), &parse_error);
    if (parse_error.error != QJsonParseError::NoError)
        throw std::runtime_error("lsblk output is not JSON: " +
                                 parse_error.errorString().toStdString());
    const QJsonValue devices = doc.object().value(u"blockdevices");
    if (!devices.isArray())
        throw std::runtime_error("lsblk output has no array \"blockdevices\"");
    QStringList paths;
    for (const QJsonValue& item : devices.toArray()) {
        if (!item.isObject())
            throw std::runtime_error("lsblk output holds a block device that is not an object");
        const QJsonObject device = item.toObject();
        if (!device.contains(u"type"))
            throw std::runtime_error("lsblk output holds a block device without \"type\"");
        // Tested before "tran", so a device of another type may lack that key without causing an
        // exception.
        if (device.value(u"type") != QJsonValue(QStringLiteral("disk")))
            continue;
        if (!device.contains(u"tran"))
            throw std::runtime_error("lsblk output holds a disk without \"tran\"");
        // A null "tran" (virtual disks) reads as an empty text and is left out.
        if (!transports.contains(device.value(u"tran").toString()))
            continue;
        const QJsonValue path = device.value(u"path");
        if (!path.isString())
            throw std::runtime_error("lsblk output holds a kept disk without a \"path\" text");
        paths.append(path.toString());
    }
    return paths;
}

// Falls back to the failure text, so the result always has at least one line and the disk leaves a
// trace in the lists.
QStringList disk_identity_lines(const QString& out, const QString& err) {
    const QStringList matching = identity_lines(out);
    return matching.isEmpty() ? lines_of(failure_text(err)) : matching;
}

// Takes the text between the first and second colon, or to the end if there is one colon: "Serial
// Number: S1" gives "S1". A line without a colon adds "-". Lines without "Model" go to the
// serials, and so does a failure line, whose first colon is normally the prefix's own.
void add_disk_values(const QStringList& lines, DiskLists& lists) {
    for (const QString& line : lines) {
        const qsizetype first = line.indexOf(u':');
        QString value = QStringLiteral("-");
        if (first >= 0) {
            const qsizetype second = line.indexOf(u':', first + 1);
            value = text::trim(line.mid(first + 1, second < 0 ? -1 : second - first - 1));
        }
        (line.contains(u"Model") ? lists.models : lists.serials).append(value);
    }
}

QString get_device_data_s(const process::Runner& run) {
    const QString name = trimmed_value("dmidecode -s system-product-name", run, "Dev_name");
    const QString serial = trimmed_value("dmidecode -s system-serial-number", run, "Dev_serial");
    // Stored before the check below can throw, so the values can still be compared and reported
    // when one of them is untrusted.
    sys_dict.insert("Dev_name", name);
    sys_dict.insert("Dev_serial", serial);
    return untrusted_checked(device_record(name, serial), DEVICE_KEYS);
}

// Identity lines of one disk, and whether they are a failure text instead.
std::pair<QStringList, bool> disk_lines(const QString& path, const process::Runner& run) {
    // Started directly with an argument list, not through the shell, so the path needs no quoting.
    const process::Result result = run(QStringLiteral("smartctl"), {"-a", path});
    const QString command = QStringLiteral("smartctl -a ") + path;
    if (!result.failure.isEmpty()) {
        tool_failures.append({command, result.failure});
        return {lines_of(failure_text(result.failure)), true};
    }
    // The exit status is deliberately not consulted: smartctl also uses its bits to report disk
    // health, so a nonzero status can come with perfectly readable identity lines.
    const QStringList matching = identity_lines(lenient_output(result.out));
    if (!matching.isEmpty())
        return {matching, false};
    const QString err = lenient_output(result.err);
    tool_failures.append({command, text::trim(err).isEmpty()
                                       ? QStringLiteral("no serial or model number in its output")
                                       : text::trim(err)});
    return {lines_of(failure_text(err)), true};
}

// Runs all the tools first and fills sys_dict only at the end, so an exception from the lsblk step
// leaves the component values there as they were. The failure marks of the tools already run are
// updated by then.
QString get_device_components_data_s(const process::Runner& run) {
    const QString cpu = trimmed_value("dmidecode -s processor-version", run, "CPU (Version)");
    const QString board_name =
        trimmed_value("dmidecode -s baseboard-product-name", run, "Baseboard (Product Name)");
    const QString board_serial =
        trimmed_value("dmidecode -s baseboard-serial-number", run, "Baseboard (Serial Number)");
    bool memory_failed = false;
    const QString memory_listing = run_command("dmidecode -t memory", run, &memory_failed);
    const MemoryLists memory = parse_memory_listing(memory_listing);
    note_tool_failure(memory_failed, {"Memory (Serial Number)", "Memory (Part Number)"});

    bool lsblk_failed = false;
    const QString listing =
        run_command("lsblk -d -J -o NAME,TYPE,ROTA,PATH,TRAN", run, &lsblk_failed);
    // Its own words say more than a JSON parser's complaint about them.
    if (lsblk_failed)
        throw std::runtime_error(
            text::trim(listing.mid(FAILURE_PREFIX.size())).prepend("lsblk failed: ").toStdString());
    DiskLists disks;
    bool disk_failed = false;
    for (const QString& path : kept_disk_paths(listing)) {
        const auto [lines, failed] = disk_lines(path, run);
        add_disk_values(lines, disks);
        // One failing disk marks both disk fields, even if the other disks were read, because its
        // failure text is now among the items.
        disk_failed = disk_failed || failed;
    }
    note_tool_failure(disk_failed, {"Disk (Serial Number)", "Disk (Model Number)"});

    // A failed tool's own words for both the fields it feeds, as for every
    // other tool: never an empty list, which would read as modules missing.
    const QString memory_serials =
        memory_failed ? text::trim(memory_listing) : memory.serials.join(',');
    const QString memory_parts =
        memory_failed ? text::trim(memory_listing) : memory.parts.join(',');
    // The comma is the separator same_values splits at. With no disk kept both texts are empty,
    // and untrusted_checked then throws.
    const QString disk_serials = disks.serials.join(',');
    const QString disk_models = disks.models.join(',');
    sys_dict.insert("CPU (Version)", cpu);
    sys_dict.insert("Memory (Serial Number)", memory_serials);
    sys_dict.insert("Memory (Part Number)", memory_parts);
    sys_dict.insert("Disk (Serial Number)", disk_serials);
    sys_dict.insert("Disk (Model Number)", disk_models);
    sys_dict.insert("Baseboard (Product Name)", board_name);
    sys_dict.insert("Baseboard (Serial Number)", board_serial);

    return untrusted_checked(components_record(cpu, memory_serials, memory_parts, disk_serials,
                                               disk_models, board_name, board_serial),
                             COMPONENTS_KEYS);
}

} // namespace detail

// --- Comparison ----------------------------------------------------------

namespace {

// A header keyword and the fields its following value lines hold, in order.
struct Header {
    QString keyword;
    QStringList fields;
};

const QList<Header> DEVICE_HEADERS = {
    {"Dev_name", {"Dev_name"}},
    {"Dev_serial", {"Dev_serial"}},
};

// Keywords are sought as substrings and the first match in list order wins, so no label line may
// contain the keyword of another header.
const QList<Header> COMPONENTS_HEADERS = {
    {"CPU", {"CPU (Version)"}},
    {"Memory", {"Memory (Serial Number)", "Memory (Part Number)"}},
    {"Disk", {"Disk (Serial Number)", "Disk (Model Number)"}},
    {"Baseboard", {"Baseboard (Product Name)", "Baseboard (Serial Number)"}},
};

// One walk over the lines: either idle, or waiting for the next value line of
// one header. A header only arms the capture: a value captured before stays
// until a value line overwrites it.
StoredValues stored_values(const QString& mm_data, const QList<Header>& headers) {
    StoredValues values;
    // Every field starts as nullopt, which keeps "never captured" apart from a captured empty
    // line. If the text ends one line after the Memory label, the serials are set and the part
    // numbers stay nullopt.
    for (const Header& header : headers)
        for (const QString& field : header.fields)
            values.insert(field, std::nullopt);
    // Points into the caller's list, which must outlive the walk; the header lists used here are
    // namespace constants.
    const Header* capturing = nullptr;
    qsizetype next_field = 0;
    for (const QString& line : mm_data.split(u'\n')) {
        if (capturing) {
            values[capturing->fields.at(next_field++)] = line;
            if (next_field == capturing->fields.size())
                capturing = nullptr;
            // A line taken as a value is not tested for keywords, so a CPU value containing
            // "Memory" does not start a new capture.
            continue;
        }
        for (const Header& header : headers) {
            if (line.contains(header.keyword)) {
                capturing = &header;
                next_field = 0;
                break;
            }
        }
    }
    return values;
}

// A value never captured matches nothing.
bool matches(const QString& key, const std::optional<QString>& stored) {
    return stored && same_values(key, *stored, sys_dict.value(key));
}

// Compares against whatever sys_dict holds now, and replaces only the verdicts of the given keys.
void compare(const StoredValues& stored, const QStringList& keys) {
    for (const QString& key : keys)
        res_dict.insert(key, matches(key, stored.value(key)));
}

// The items of `from` left over once each item of `against` has taken away one
// equal item (in normalised form); shown as written in `from`.
QStringList items_not_in(const QString& from, const QString& against) {
    const QStringList written = from.split(u',');
    // Normalising neither adds nor removes commas, so position i names the same item in both
    // lists.
    const QStringList keys = normalised(from).split(u',');
    QStringList others = normalised(against).split(u',');
    QStringList left;
    // Each match uses up one item, so repeats are counted: "A1, B2,B2" against "b2" leaves "A1"
    // and "B2".
    for (qsizetype i = 0; i < written.size(); ++i)
        if (!others.removeOne(keys.at(i)))
            left.append(text::trim(written.at(i)));
    return left;
}

} // namespace

StoredValues stored_device_values(const QString& mm_data) {
    return stored_values(mm_data, DEVICE_HEADERS);
}

StoredValues stored_components_values(const QString& mm_data) {
    return stored_values(mm_data, COMPONENTS_HEADERS);
}

// Only 1 selects the device record; any other number is treated as the components record.
void compare_info(int file_num, const QString& mm_data) {
    if (file_num == 1)
        compare_device_data(mm_data);
    else
        compare_device_components_data(mm_data);
}

void compare_device_data(const QString& mm_data) {
    compare(stored_device_values(mm_data), DEVICE_KEYS);
}

void compare_device_components_data(const QString& mm_data) {
    compare(stored_components_values(mm_data), COMPONENTS_KEYS);
}

// Takes the verdicts from res_dict and does not compare again, so the texts passed in should be
// the ones given to the compare functions; otherwise the values shown and the verdicts could
// disagree.
QList<FieldResult> field_results(const QString& stored_device, const QString& stored_components) {
    StoredValues stored = stored_device_values(stored_device);
    // The two sets of fields do not overlap, so merging them overwrites nothing.
    stored.insert(stored_components_values(stored_components));
    QList<FieldResult> results;
    for (const QString& key : FIELD_KEYS) {
        FieldResult r;
        r.key = key;
        r.stored = stored.value(key);
        if (r.stored)
            r.stored_normalised = normalised(*r.stored);
        r.system = sys_dict.value(key);
        r.untrusted = is_untrusted(r.system);
        r.tool_failed = tool_failed.contains(key);
        r.match = res_dict.value(key);
        // A failed tool's text is no list of items found.
        if (is_list_field(key) && r.stored && !r.match && !r.tool_failed) {
            // Missing items are stored but not found, unexpected ones found but not stored: stored
            // "S1,S2" against found "S2,S3" gives S1 missing and S3 unexpected.
            r.missing = items_not_in(*r.stored, r.system);
            r.unexpected = items_not_in(r.system, *r.stored);
        }
        results.append(r);
    }
    return results;
}

} // namespace check_configuration
