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

OrderedDict<bool>& get_res_dict() {
    return res_dict;
}

// --- Records -------------------------------------------------------------

QString device_record(const QString& name, const QString& serial) {
    return QStringList{"Dev_name", name, "", "Dev_serial", serial}.join('\n');
}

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

QString normalised(const QString& value) {
    return text::lower(text::trim(QString(value).remove(QChar(u' '))));
}

bool is_untrusted(const QString& value) {
    const QString trimmed = text::trim(value);
    return trimmed.isEmpty() || text::lower(trimmed).contains(u"unknown");
}

// --- Collection ----------------------------------------------------------

namespace {

const QString FAILURE_PREFIX = QStringLiteral("Ошибка выполнения команды: ");

QString failure_text(const QString& err) {
    return FAILURE_PREFIX + err;
}

// Stateless, so a sequence cut off at the end counts as invalid; a leading BOM
// is kept as U+FEFF rather than silently dropped.
std::pair<QString, bool> decode_utf8(const QByteArray& bytes) {
    QStringDecoder decoder(QStringDecoder::Utf8, QStringConverter::Flag::ConvertInitialBom |
                                                     QStringConverter::Flag::Stateless);
    QString decoded = decoder(bytes);
    return {decoded, !decoder.hasError()};
}

QString unified_line_ends(QString s) {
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
    QStringList lines = s.split(u'\n');
    if (lines.size() > 1 && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

QString trimmed_command(const char* command) {
    return text::trim(run_command(QString::fromLatin1(command)));
}

} // namespace

QString run_command(const QString& command) {
    const process::Result result = process::run_shell(command);
    if (!result.started)
        throw std::runtime_error("The shell could not be started for '" + command.toStdString() +
                                 "'");
    const QString out = strict_output(result.out, command);
    const QString err = strict_output(result.err, command);
    if (result.normal_exit && result.exit_code == 0)
        return out;
    return failure_text(err);
}

MemoryLists parse_memory_listing(const QString& listing) {
    static const QString serial_label = QStringLiteral("Serial Number:");
    static const QString part_label = QStringLiteral("Part Number:");
    MemoryLists lists;
    for (const QString& piece : listing.split(QStringLiteral("Memory Device"))) {
        const QString lowered = text::lower(piece);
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

QStringList disk_identity_lines(const QString& out, const QString& err) {
    static const std::array<QString, 3> markers = {"serial number", "device model", "model number"};
    QStringList matching;
    for (const QString& line : lines_of(out)) {
        const QString lowered = text::lower(line);
        if (std::any_of(markers.begin(), markers.end(),
                        [&](const QString& m) { return lowered.contains(m); }))
            matching.append(line);
    }
    return matching.isEmpty() ? lines_of(failure_text(err)) : matching;
}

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

QString get_device_data_s() {
    const QString name = trimmed_command("dmidecode -s system-product-name");
    const QString serial = trimmed_command("dmidecode -s system-serial-number");
    sys_dict.insert("Dev_name", name);
    sys_dict.insert("Dev_serial", serial);
    const QString record = device_record(name, serial);
    for (const QString& key : sys_dict.keys)
        if (is_untrusted(sys_dict.value(key)))
            throw InvalidDMIError(record);
    return record;
}

QString get_device_components_data_s() {
    const QString cpu = trimmed_command("dmidecode -s processor-version");
    const QString board_name = trimmed_command("dmidecode -s baseboard-product-name");
    const QString board_serial = trimmed_command("dmidecode -s baseboard-serial-number");
    const MemoryLists memory = parse_memory_listing(run_command("dmidecode -t memory"));

    DiskLists disks;
    for (const QString& path :
         kept_disk_paths(run_command("lsblk -d -J -o NAME,TYPE,ROTA,PATH,TRAN"))) {
        const process::Result result = process::run("smartctl", {"-a", path});
        if (result.started)
            add_disk_values(
                disk_identity_lines(lenient_output(result.out), lenient_output(result.err)), disks);
        else
            add_disk_values(disk_identity_lines({}, "smartctl could not be started"), disks);
    }

    const QString memory_serials = memory.serials.join(',');
    const QString memory_parts = memory.parts.join(',');
    const QString disk_serials = disks.serials.join(',');
    const QString disk_models = disks.models.join(',');
    sys_dict.insert("CPU (Version)", cpu);
    sys_dict.insert("Memory (Serial Number)", memory_serials);
    sys_dict.insert("Memory (Part Number)", memory_parts);
    sys_dict.insert("Disk (Serial Number)", disk_serials);
    sys_dict.insert("Disk (Model Number)", disk_models);
    sys_dict.insert("Baseboard (Product Name)", board_name);
    sys_dict.insert("Baseboard (Serial Number)", board_serial);

    const QString record = components_record(cpu, memory_serials, memory_parts, disk_serials,
                                             disk_models, board_name, board_serial);
    for (const QString& key : sys_dict.keys)
        if (key != u"Dev_name" && key != u"Dev_serial" && is_untrusted(sys_dict.value(key)))
            throw InvalidDMIError(record);
    return record;
}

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

const QList<Header> COMPONENTS_HEADERS = {
    {"CPU", {"CPU (Version)"}},
    {"Memory", {"Memory (Serial Number)", "Memory (Part Number)"}},
    {"Disk", {"Disk (Serial Number)", "Disk (Model Number)"}},
    {"Baseboard", {"Baseboard (Product Name)", "Baseboard (Serial Number)"}},
};

// One walk over the lines: either idle, or waiting for the next value line of
// one header. A header clears its fields first, so a capture cut short by the
// end of the record leaves them unset instead of mixing two captures.
StoredValues stored_values(const QString& mm_data, const QList<Header>& headers) {
    StoredValues values;
    for (const Header& header : headers)
        for (const QString& field : header.fields)
            values.insert(field, std::nullopt);
    const Header* capturing = nullptr;
    qsizetype next_field = 0;
    for (const QString& line : mm_data.split(u'\n')) {
        if (capturing) {
            values[capturing->fields.at(next_field++)] = normalised(line);
            if (next_field == capturing->fields.size())
                capturing = nullptr;
            continue;
        }
        for (const Header& header : headers) {
            if (!line.contains(header.keyword))
                continue;
            for (const QString& field : header.fields)
                values[field] = std::nullopt;
            capturing = &header;
            next_field = 0;
            break;
        }
    }
    return values;
}

bool equal(const std::optional<QString>& stored, const QString& key) {
    return stored && *stored == normalised(sys_dict.value(key));
}

// Any fixed order serves: sorting only makes the item order irrelevant.
QString sorted_items(const QString& list) {
    QStringList items = list.split(u',');
    std::sort(items.begin(), items.end());
    return items.join(u',');
}

bool equal_as_lists(const std::optional<QString>& stored, const QString& key) {
    return stored && sorted_items(*stored) == sorted_items(normalised(sys_dict.value(key)));
}

} // namespace

StoredValues stored_device_values(const QString& mm_data) {
    return stored_values(mm_data, DEVICE_HEADERS);
}

StoredValues stored_components_values(const QString& mm_data) {
    return stored_values(mm_data, COMPONENTS_HEADERS);
}

void compare_info(int file_num, const QString& mm_data) {
    if (file_num == 1)
        compare_device_data(mm_data);
    else
        compare_device_components_data(mm_data);
}

void compare_device_data(const QString& mm_data) {
    const StoredValues stored = stored_device_values(mm_data);
    for (const QString& key : {QStringLiteral("Dev_name"), QStringLiteral("Dev_serial")})
        res_dict.insert(key, equal(stored.value(key), key));
}

void compare_device_components_data(const QString& mm_data) {
    const StoredValues stored = stored_components_values(mm_data);
    const auto single = [&](const QString& key) {
        res_dict.insert(key, equal(stored.value(key), key));
    };
    const auto list = [&](const QString& key) {
        res_dict.insert(key, equal_as_lists(stored.value(key), key));
    };
    single("CPU (Version)");
    list("Memory (Serial Number)");
    list("Memory (Part Number)");
    list("Disk (Serial Number)");
    list("Disk (Model Number)");
    single("Baseboard (Product Name)");
    single("Baseboard (Serial Number)");
}

} // namespace check_configuration
