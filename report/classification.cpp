/*
 * Exit status bits and a field's flags each become a single verdict by testing them in order of
 * precedence, and verdicts are turned into names and back through the header's tables.
 */
#include "report/classification.h"

namespace report {

Result result_of(int status) {
    status &= ~OUTPUT;
    if (status == ACCEPTED)
        return Result::accepted;
    // Beside another bit ACCEPTED has no weight: 72 (64 + 8) becomes 8, a mismatch.
    status &= ~ACCEPTED;
    if (status == 0)
        return Result::match;
    // A failed tool leaves UNTRUSTED inconclusive: 16 is a mismatch, 20 (16 + 4) unreadable, yet
    // 12 (8 + 4) still a mismatch.
    if ((status & MISMATCH) || ((status & UNTRUSTED) && !(status & TOOL)))
        return Result::mismatch;
    return Result::unreadable;
}

FieldStatus field_status(const check_configuration::FieldResult& field) {
    if (field.tool_failed)
        return FieldStatus::tool_failed;
    if (field.accepted)
        return FieldStatus::accepted;
    if (!field.stored)
        return FieldStatus::not_stored;
    if (field.untrusted)
        return FieldStatus::untrusted;
    return field.match ? FieldStatus::match : FieldStatus::mismatch;
}

QString result_name(Result result) {
    return name_in(RESULTS, result);
}

std::optional<Result> result_named(const QString& name) {
    return value_in(RESULTS, name);
}

QString field_status_name(FieldStatus status) {
    return name_in(FIELD_STATUSES, status);
}

std::optional<FieldStatus> field_status_named(const QString& name) {
    return value_in(FIELD_STATUSES, name);
}

} // namespace report
