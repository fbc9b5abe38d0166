// Times single exchanges and a whole file read over a pseudo-terminal against
// the module emulator, and compares them with the read window they must last.
#include "link/backend_mm.h"

#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int EXCHANGES = 50;
constexpr int FILE_SIZE = 1000;

double seconds_of(const auto& call) {
    const auto start = Clock::now();
    call();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

const char* verdict(bool met) {
    return met ? "met" : "MISSED";
}

} // namespace

int main() {
    QTemporaryDir dir;
    const QString file = dir.filePath("EF01");
    {
        QFile out(file);
        if (!out.open(QIODevice::WriteOnly))
            return 1;
        for (int i = 0; i < FILE_SIZE; ++i)
            out.putChar(char('a' + i % 26));
    }
    QProcess emulator;
    emulator.start(MM_EMULATOR, {"--file", "EF01=" + file, "--quit-on-eof"});
    while (!emulator.canReadLine() && emulator.waitForReadyRead(5000)) {
    }
    backend_mm::mm_path = QString::fromLocal8Bit(emulator.readLine()).trimmed();
    if (backend_mm::mm_path.isEmpty()) {
        std::fputs("bench-link: the emulator did not start\n", stderr);
        return 1;
    }

    const double window = config::TIMEOUT;
    std::vector<double> times;
    for (int i = 0; i < EXCHANGES; ++i)
        times.push_back(
            seconds_of([] { backend_mm::send_get_response(QByteArray::fromHex("002c030700")); }));
    std::sort(times.begin(), times.end());
    const double median = (times[EXCHANGES / 2 - 1] + times[EXCHANGES / 2]) / 2;
    const double p95 = times[size_t((EXCHANGES * 95 + 99) / 100) - 1];
    std::printf("exchange over a pseudo-terminal, %d probes, read window %.0f ms\n", EXCHANGES,
                window * 1e3);
    std::printf("  median          %8.3f ms  overhead %6.3f ms\n", median * 1e3,
                (median - window) * 1e3);
    std::printf("  95th percentile %8.3f ms  overhead %6.3f ms\n", p95 * 1e3, (p95 - window) * 1e3);
    std::printf("  goal: median overhead under 1 ms: %s\n", verdict(median - window < 1e-3));

    QString content;
    const double read = seconds_of([&] { content = backend_mm::read_any_file("EF01"); });
    const int chunks = (FILE_SIZE + config::PACKAGE_SIZE - 1) / config::PACKAGE_SIZE;
    const double floor = (4 + 3 * chunks) * window;
    std::printf("read of a %d-byte file, %d exchanges\n", FILE_SIZE, 4 + 3 * chunks);
    std::printf("  %.3f s, floor %.3f s, %+.2f %%%s\n", read, floor, (read / floor - 1) * 100,
                content.size() == FILE_SIZE ? "" : "  (content WRONG)");
    std::printf("  goal: within 2 %% of the floor: %s\n", verdict(read <= floor * 1.02));

    emulator.terminate();
    emulator.waitForFinished(5000);
    return 0;
}
