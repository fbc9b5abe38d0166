#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>

// A file of tests/fixtures, whole; empty when it cannot be read.
QByteArray fixture(const QString& name);

// The shared table of exit status -> result name, as
// tests/fixtures/results/classification.txt states it.
QMap<int, QString> classification();
