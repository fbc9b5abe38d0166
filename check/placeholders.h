#pragma once

#include <QList>
#include <QString>

// Values that vendors ship in the DMI tables (and some firmware in memory
// modules' and disks' identity) where the real one was never written: a
// record taken from them at the factory names no particular part, so a
// part swapped for another of the same model still matches. They are only
// told; the comparison treats them as any other value.
namespace check_configuration {

// Whether one system value (one item of a list field) is such a
// placeholder: a known text, compared without letter case and with runs of
// blanks as one, one digit repeated, or a BIOS's numbered stand-in.
bool is_placeholder(const QString& value);

// A field's system value, or one item of a list field, that is a placeholder.
struct Placeholder {
    QString key;
    QString value;
};
// The placeholders in one field's system value, in order.
QList<Placeholder> placeholders(const QString& key, const QString& value);

} // namespace check_configuration
