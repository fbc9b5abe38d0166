/*
 * Test data is read from the folder compiled in as MM_FIXTURES_DIR.
 */
#include "support/fixtures.h"

#include <QFile>

QByteArray fixture(const QString& name) {
    QFile file(QStringLiteral(MM_FIXTURES_DIR "/") + name);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QMap<int, QString> classification() {
    QMap<int, QString> table;
    // An unreadable file splits into one empty line, skipped here, giving an empty table.
    for (const QByteArray& line : fixture("results/classification.txt").split('\n'))
        if (!line.isEmpty() && !line.startsWith('#'))
            table.insert(line.split(' ').at(0).toInt(), QString::fromLatin1(line.split(' ').at(1)));
    return table;
}
