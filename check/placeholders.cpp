#include "check/placeholders.h"

#include "check/check_configuration.h"

#include <QRegularExpression>
#include <QStringList>

namespace check_configuration {

namespace {

// The one table. Texts as SMBIOS tools and board vendors ship them
// (American Megatrends' "Default string" and "To Be Filled By O.E.M.",
// ASUS's "System Serial Number", the type names of Intel's and others'
// templates); dmidecode's own words for an absent string ("Not Specified")
// and what some firmware writes instead ("None", "N/A"); counting
// sequences. Written in lower case with single blanks, the form compared.
const QStringList PLACEHOLDER_TEXTS = {
    "default string",
    "to be filled by o.e.m.",
    "to be filled by oem",
    "o.e.m.",
    "oem",
    "system serial number",
    "system product name",
    "system version",
    "system name",
    "base board serial number",
    "base board product name",
    "baseboard serial number",
    "board serial number",
    "chassis serial number",
    "chassis version",
    "not specified",
    "not applicable",
    "not available",
    "none",
    "n/a",
    "default",
    "invalid",
    "0123456789",
    "123456789",
    "1234567890",
};

// One digit repeated ("0", "00000000", "1111"), and the numbered stand-ins
// some BIOSes give memory modules (SerNum0, PartNum3, ModulePartNumber01).
const QList<QRegularExpression> PLACEHOLDER_PATTERNS = {
    QRegularExpression(QStringLiteral("^(\\d)\\1*$")),
    QRegularExpression(
        QStringLiteral("^(sernum|partnum|modulepartnumber|moduleserialnumber)\\d*$")),
};

QString compared_form(const QString& value) {
    return value.simplified().toLower();
}

} // namespace

bool is_placeholder(const QString& value) {
    const QString form = compared_form(value);
    if (form.isEmpty())
        return false;
    if (PLACEHOLDER_TEXTS.contains(form))
        return true;
    for (const QRegularExpression& pattern : PLACEHOLDER_PATTERNS)
        if (pattern.match(form).hasMatch())
            return true;
    return false;
}

QList<Placeholder> placeholders(const QString& key, const QString& value) {
    QList<Placeholder> found;
    const QStringList items = is_list_field(key) ? value.split(u',') : QStringList{value};
    for (const QString& item : items)
        if (is_placeholder(item))
            found.append({key, item});
    return found;
}

} // namespace check_configuration
