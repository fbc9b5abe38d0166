#pragma once

#include "check/check_configuration.h"

#include <QString>

#include <optional>

// What a check found, in the words every reader of a report shares: the
// exit status bits, the one result they classify into, and each field's
// verdict. The report, the journal entry, the metrics, the status line, the
// schema and the fleet report all name them from these tables.
namespace report {

// Exit status bits, as smartctl reports: several may be set at once.
enum Status : int {
    USAGE = 1,      // the command line was not understood
    MODULE = 2,     // the module was not found, or a file could not be read from it
    TOOL = 4,       // a system tool failed, could not start or ran past its time limit
    MISMATCH = 8,   // a field does not match, or the stored record lacks it
    UNTRUSTED = 16, // a system value is empty or "unknown"
    // verify: the kept report, the metrics or the journal entry could not be
    // written. The result stays what the check found; the bit makes a
    // service's unit fail, so a broken output is never silent.
    OUTPUT = 32,
    // verify: every difference is one an administrator accepted and nothing
    // else is wrong (set alone, or with OUTPUT). The daily service's unit
    // succeeds on it.
    ACCEPTED = 64
};

// The bits as people read them: the help, mm-tool(8) and the fleet report
// say the same, which a test holds them to.
struct Bit {
    int value;
    const char* meaning;
};
inline constexpr Bit STATUS_BITS[] = {
    {USAGE, "command line not understood"},
    {MODULE, "module not found or a file unreadable"},
    {TOOL, "a system tool failed"},
    {MISMATCH, "a field does not match or is not stored"},
    {UNTRUSTED, "a system value is empty or unknown"},
    {OUTPUT, "an output could not be written"},
    {ACCEPTED, "every difference is an accepted one"},
};

// What a check found, for whatever raises the alarm: one classification of
// the exit status for all of them.
enum class Result {
    match,      // status 0
    mismatch,   // a field differs (8), or a value cannot be trusted (16) while every tool ran
    unreadable, // the check could not be done: 1, 2, or 4 without 8
    accepted    // 64 alone: each difference is an accepted one
};
// The result of a status; the OUTPUT bit says nothing of the hardware.
Result result_of(int status);

// A field's verdict for scripts. A broken tool is not a changed computer, so
// its failure text is never a mismatch.
enum class FieldStatus { match, mismatch, not_stored, untrusted, tool_failed, accepted };
FieldStatus field_status(const check_configuration::FieldResult& field);

// Each value with its name in the report, in the schema's order.
template <typename T> struct Named {
    T value;
    const char* name;
};
inline constexpr Named<Result> RESULTS[] = {{Result::match, "match"},
                                            {Result::mismatch, "mismatch"},
                                            {Result::unreadable, "unreadable"},
                                            {Result::accepted, "accepted"}};
inline constexpr Named<FieldStatus> FIELD_STATUSES[] = {{FieldStatus::match, "match"},
                                                        {FieldStatus::mismatch, "mismatch"},
                                                        {FieldStatus::not_stored, "not_stored"},
                                                        {FieldStatus::untrusted, "untrusted"},
                                                        {FieldStatus::tool_failed, "tool_failed"},
                                                        {FieldStatus::accepted, "accepted"}};

// A value's name in `table`, and the value a name stands for.
template <typename T, size_t N> QString name_in(const Named<T> (&table)[N], T value) {
    for (const Named<T>& each : table)
        if (each.value == value)
            return QString::fromLatin1(each.name);
    return {};
}
template <typename T, size_t N>
std::optional<T> value_in(const Named<T> (&table)[N], const QString& name) {
    for (const Named<T>& each : table)
        if (name == QLatin1String(each.name))
            return each.value;
    return std::nullopt;
}

QString result_name(Result result);
// The result a report names; nothing for a name that is none.
std::optional<Result> result_named(const QString& name);
QString field_status_name(FieldStatus status);
std::optional<FieldStatus> field_status_named(const QString& name);

} // namespace report
