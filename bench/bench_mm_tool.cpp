// Times `mm-tool verify --json` against the emulated module and a sample
// computer's fake tools: the whole run against the read windows its exchanges
// must wait, and its peak resident memory.
#include "link/config.h"

#include "support/emulator.h"
#include "support/machine.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdio>
#include <sys/resource.h>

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
    return ok ? 0 : 1;
}
