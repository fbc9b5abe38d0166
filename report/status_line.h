#pragma once

#include <QDateTime>
#include <QString>

// The status line for monitoring plugins, from the daily check's kept report.
namespace status_line {

// A monitoring plugin's answer from the last kept report: exit 0 OK, 2
// CRITICAL, 3 UNKNOWN, and one line of bounded length with the report's age
// as perfdata.
struct Status {
    int code;
    QString line;
};
// `attempt_path`: the record of the last attempt (report::Attempt); a
// failed one newer than the kept report makes the answer UNKNOWN.
Status status(const QString& report_path, const QString& attempt_path, int max_age_h,
              const QDateTime& now);
// UNKNOWN, for `why` (a usage error, say).
Status unknown(const QString& why, const QString& perfdata = {});

} // namespace status_line
