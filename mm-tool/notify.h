#pragma once

#include "mm-tool/commands.h"
#include "report/events.h"

#include <QString>
#include <QStringList>

#include <optional>

// The administrator's hooks, told of what the daily check found. The check
// itself has no network: it leaves each event in a spool in its state
// folder, and `mm-tool notify`, started by mm-check-notify.path from a unit
// of its own, runs every hook of /etc/mm-check/notify.d for it. An event is
// kept until each hook took it; a hook that failed is tried again at the
// next check.
namespace notify {

inline const QString DEFAULT_HOOKS = QStringLiteral("/etc/mm-check/notify.d");
// Events kept at most; beyond it the oldest go, so hooks that fail for
// months cannot fill the state folder.
inline constexpr int MAX_EVENTS = 64;

// The spool that belongs to a kept report: events/ in its folder.
QString beside(const QString& report_path);

// verify --notify: puts the events that wait for a failed hook back in the
// queue (this run is their retry), then queues `event`, if any. What was
// dropped to stay within MAX_EVENTS is added to `warnings`. Throws.
void after_check(const QString& spool, const std::optional<events::Event>& event,
                 QStringList& warnings);

// mm-tool notify: delivers every queued event to every hook (--test first
// queues a test event, for the unit to deliver). Returns the exit status.
int command(const commands::Options& options);

} // namespace notify
