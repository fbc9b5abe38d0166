#pragma once

#include "check/check_configuration.h"
#include "run/check_run.h"

#include <QString>
#include <QStringList>

#include <optional>

// What mm-tool's three commands do, apart from how they are presented.
namespace commands {

// Exit status bits, as smartctl reports: several may be set at once.
enum Status : int {
    USAGE = 1,     // the command line was not understood
    MODULE = 2,    // the module was not found, or a file could not be read from it
    TOOL = 4,      // a system tool failed, could not start or ran past its time limit
    MISMATCH = 8,  // a field does not match, or the stored record lacks it
    UNTRUSTED = 16 // a system value is empty or "unknown"
};

struct Options {
    QString command; // read, inventory or verify
    QString port;    // empty: find the module as the window does
    QStringList file_ids;
    bool json = false;
    bool verbose = false;
    int tool_timeout_s = 120;
    int lock_timeout_s = 30;
    QStringList argv;
};

struct Error {
    // usage, module_not_found, module_busy, module_read_failed, collection_failed
    QString code;
    QString message;
};

struct FileRead {
    QString id;
    QString text;
    int size = 0; // the file's size on the module, before trimming
};

struct InventoryField {
    QString key;
    QString value;
    bool untrusted = false;
    bool tool_failed = false;
};

struct Outcome {
    int status = 0;
    std::optional<Error> error;
    QString port;                         // the module's port once known
    QList<FileRead> files;                // read
    std::optional<QString> device_record; // inventory
    std::optional<QString> components_record;
    QList<InventoryField> inventory;
    std::optional<check_run::Report> report; // verify
};

// A field's verdict for scripts: match, mismatch, not_stored, untrusted or
// tool_failed. A broken tool is not a changed computer, so its failure text is
// never a mismatch.
QString field_status(const check_configuration::FieldResult& field);

Outcome read(const Options& options);
Outcome inventory(const Options& options);
Outcome verify(const Options& options);

} // namespace commands
