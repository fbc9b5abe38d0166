/*
 * Builds history text in memory, one compact JSON object per line, with every value derived from
 * the line's index, so equal counts give equal bytes.
 */
#include "support/history_lines.h"

#include "check/check_configuration.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

QByteArray history_lines(int count) {
    const QDateTime start(QDate(2026, 1, 1), QTime(0, 0), Qt::UTC);
    QByteArray text;
    // Each entry's before values equal the after values of the entry above: n = 1 goes from R1 to
    // R2 at 00:00:01, a match after a mismatch. A count of zero gives empty text.
    for (int n = 0; n < count; ++n) {
        QJsonArray fields;
        for (const QString& key : check_configuration::FIELD_KEYS)
            fields.append(QJsonObject{{"key", key},
                                      {"recorded_before", QString("R%1").arg(n)},
                                      {"found_before", QString("F%1").arg(n)},
                                      {"recorded", QString("R%1").arg(n + 1)},
                                      {"found", QString("F%1").arg(n + 1)}});
        text += QJsonDocument(QJsonObject{{"time", start.addSecs(n).toString(Qt::ISODate)},
                                          {"result", n % 2 ? "match" : "mismatch"},
                                          {"previous_result", n % 2 ? "mismatch" : "match"},
                                          {"fields", fields}})
                    .toJson(QJsonDocument::Compact) +
                '\n';
    }
    return text;
}
