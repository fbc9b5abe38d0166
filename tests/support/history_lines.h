#pragma once

#include <QByteArray>

// A history file of `count` changes, one a second from 2026-01-01T00:00:00Z,
// each of all nine fields (recorded and found "R<n>"/"F<n>" before, "R<n+1>"/
// "F<n+1>" after), mismatch and match in turn: what a computer that changes
// every day would have kept.
QByteArray history_lines(int count);
