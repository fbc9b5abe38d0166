#include "report/classification.h"

namespace report {

namespace {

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

} // namespace

Result result_of(int status) {
    status &= ~OUTPUT;
    if (status == ACCEPTED)
        return Result::accepted;
    status &= ~ACCEPTED;
    if (status == 0)
        return Result::match;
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
