// Times `mm-tool verify --json` against the emulated module and a sample
// computer's fake tools: the whole run against the read windows its exchanges
// must wait, and its peak resident memory; then the peak memory of `history`
// of a short history, one at its entry bound and one at its size bound.
#include "link/config.h"

#include "support/emulator.h"
#include "support/history_lines.h"
#include "support/machine.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdio>
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The history's size bound (report/history.cpp).
constexpr qsizetype HISTORY_BOUND = 64 * 1024 * 1024;

// The peak resident memory of one `mm-tool history` of `count` changes (cut
// to the size bound), in MB; its output goes nowhere. A child's peak starts
// at what its parent holds when it forks, so the file is written and its
// text freed first.
double history_peak(const QTemporaryDir& dir, int count, qsizetype& size) {
    {
        QByteArray lines = history_lines(count);
        while (lines.size() > HISTORY_BOUND)
            lines.truncate(lines.lastIndexOf('\n', lines.size() - 2) + 1);
        size = lines.size();
        QFile file(dir.filePath("history.jsonl"));
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(lines) < 0)
            return -1;
    }
    malloc_trim(0);
    const QByteArray report = QFile::encodeName(dir.filePath("last-report.json"));
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        execl(MM_TOOL, MM_TOOL, "history", "--report", report.constData(), nullptr);
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (pid < 0 || wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0)
        return -1;
    return usage.ru_maxrss / 1024.0;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    Machine machine("thinkpad-e320");
    Emulator emulator(dir.filePath("pieces.log"), machine.module_files());

    QElapsedTimer clock;
    clock.start();
    QProcess tool;
    tool.start(MM_TOOL, {"verify", "--json", "--port", emulator.path()});
    tool.waitForFinished(-1);
    const double run_s = clock.nsecsElapsed() / 1e9;

    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    const qsizetype exchanges = emulator.pieces().size();
    const double floor = exchanges * config::TIMEOUT;
    const bool ok = tool.exitStatus() == QProcess::NormalExit && tool.exitCode() == 0;
    std::printf("mm-tool verify --json on the sample computer (%lld exchanges, exit status %d)\n",
                static_cast<long long>(exchanges), tool.exitCode());
    std::printf("  whole run       %8.3f s, floor %.3f s, %+.0f ms   goal within 300 ms: %s\n",
                run_s, floor, (run_s - floor) * 1e3, run_s - floor < 0.3 ? "met" : "MISSED");
    // Getting in step with a module between commands takes six exchanges
    // (five fillers and the probe), a file of n chunks 4 + 3n; the port's
    // lock adds none.
    qsizetype needed = 6;
    for (const char* id : {"BF01", "EF01"}) {
        const qint64 size = QFileInfo(machine.path(QStringLiteral("module/") + id)).size();
        needed += 4 + 3 * ((size + config::PACKAGE_SIZE - 1) / config::PACKAGE_SIZE);
    }
    std::printf("  exchanges       %8lld, getting in step and the two file reads need %lld: %s\n",
                static_cast<long long>(exchanges), static_cast<long long>(needed),
                exchanges == needed ? "none added" : "EXTRA EXCHANGES");
    std::printf("  peak memory     %8.1f MB\n", usage.ru_maxrss / 1024.0);

    std::printf("mm-tool history, peak memory\n");
    // As many changes as fill the size bound.
    const int filling = int(HISTORY_BOUND / history_lines(1).size()) + 1;
    const struct {
        const char* what;
        int count;
    } histories[] = {{"6 entries", 6},
                     {"500 entries (the entry bound)", 500},
                     {"64 MiB (the size bound)", filling}};
    for (const auto& h : histories) {
        qsizetype size = 0;
        const double peak = history_peak(dir, h.count, size);
        std::printf("  %-30s %8.1f MB  (%lld bytes)\n", h.what, peak, static_cast<long long>(size));
    }
    return ok ? 0 : 1;
}
