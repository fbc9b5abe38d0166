// Runs programs that write without end, on either output stream, and reports
// how long the run takes to reach the bound and end them, and how far the
// process's peak resident memory rises above what it held before.
#include "common/process.h"

#include <QFile>

#include <cstdio>

namespace {

// The peak resident memory since the last reset, in MiB.
double peak_mib() {
    QFile status("/proc/self/status");
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toDouble() / 1024;
    return -1;
}

// Starts the peak over from the memory held now.
void reset_peak() {
    QFile clear("/proc/self/clear_refs");
    if (clear.open(QIODevice::WriteOnly))
        clear.write("5");
}

const char* verdict(bool met) {
    return met ? "met" : "MISSED";
}

} // namespace

int main() {
    constexpr double bound = process::MAX_OUTPUT / (1024.0 * 1024.0);
    std::printf("endless output, bound %.0f MiB per stream\n", bound);
    const struct {
        const char* name;
        const char* command;
    } cases[] = {{"standard output", "exec yes"}, {"standard error", "exec yes >&2"}};
    for (const auto& c : cases) {
        reset_peak();
        const double before = peak_mib();
        const process::Result r = process::run_shell(QString::fromLatin1(c.command));
        const double rise = peak_mib() - before;
        const qint64 kept = r.out.size() + r.err.size();
        std::printf("  %-15s %6lld ms  kept %5.1f MiB  peak memory %6.1f MiB, +%6.1f MiB%s\n",
                    c.name, qlonglong(r.duration_ms), kept / (1024.0 * 1024.0), peak_mib(), rise,
                    r.overflowed ? "" : "  (NOT ended at the bound)");
        std::printf("  goal: peak rise under 1.1 x the bound: %s\n",
                    verdict(r.overflowed && rise < 1.1 * bound));
    }
    return 0;
}
