// Times single exchanges and a whole file read over a pseudo-terminal against
// the module emulator, and compares them with the read window they must last;
// then counts the waiters for the port's lock that are served out of turn,
// and times taking the port's lock beside a lock folder flooded with files.
#include "link/backend_mm.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <sys/file.h>
#include <thread>
#include <unistd.h>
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

constexpr int WAITERS = 4;
constexpr int ROUNDS = 20;
// Apart enough for each waiter to be queued before the next comes; each
// holds the port long enough for the others to be waiting meanwhile.
constexpr auto ARRIVAL = std::chrono::milliseconds(30);
constexpr auto HOLD = std::chrono::milliseconds(30);

// A waiter that ends holding the lock of the port: what it holds is released
// when it returns.
using Waiter = std::function<void(const QString& port, const std::function<void()>& hold)>;

void on_tick(int) {}

// The wait the port lock does not do: a blocking flock broken off every
// 20 ms (to call back from the waiting thread) and made again, each time at
// the end of the queue.
void wait_reentering(const QString& port, const std::function<void()>& hold) {
    const int fd = ::open(QFile::encodeName(port).constData(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    sigevent event{};
    event.sigev_notify = SIGEV_THREAD_ID;
    event.sigev_signo = SIGALRM;
    event._sigev_un._tid = gettid();
    timer_t timer{};
    timer_create(CLOCK_MONOTONIC, &event, &timer);
    const itimerspec every_20_ms{{0, 20'000'000}, {0, 20'000'000}};
    timer_settime(timer, 0, &every_20_ms, nullptr);
    while (::flock(fd, LOCK_EX) != 0) {
    }
    timer_delete(timer);
    hold();
    ::close(fd);
}

void wait_in_turn(const QString& port, const std::function<void()>& hold) {
    const backend_mm::PortLock lock(port, -1);
    hold();
}

// Waiters that came one after another while the port was held: how many of
// them, over all rounds, got the port before one that came earlier.
int served_out_of_turn(const QString& port, const Waiter& wait) {
    int out_of_turn = 0;
    for (int round = 0; round < ROUNDS; ++round) {
        const int holder =
            ::open(QFile::encodeName(port).constData(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ::flock(holder, LOCK_EX);
        std::mutex mutex;
        std::vector<int> order;
        std::vector<std::thread> waiters;
        for (int i = 0; i < WAITERS; ++i) {
            waiters.emplace_back([&, i] {
                wait(port, [&] {
                    {
                        const std::lock_guard guard(mutex);
                        order.push_back(i);
                    }
                    std::this_thread::sleep_for(HOLD);
                });
            });
            std::this_thread::sleep_for(ARRIVAL);
        }
        ::close(holder);
        for (std::thread& waiter : waiters)
            waiter.join();
        for (int i = 0; i < WAITERS; ++i)
            out_of_turn += order[size_t(i)] != i;
    }
    return out_of_turn;
}

constexpr int LOCK_TRIES = 200;
constexpr int FLOOD = 100000;

// Median time to take the port's lock (its lock files looked up first) with
// `files` strangers' files in the lock folder.
double lock_time_beside(const QString& port, int files) {
    QTemporaryDir folder("/dev/shm/bench-lock-XXXXXX");
    for (int i = 0; i < files; ++i) {
        const QByteArray name = folder.filePath(QString("LCK..ttyUSB%1").arg(i)).toLocal8Bit();
        ::close(::open(name.constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    }
    backend_mm::uucp_lock_dir = folder.path();
    std::vector<double> times;
    for (int i = 0; i < LOCK_TRIES; ++i)
        times.push_back(seconds_of([&] { const backend_mm::PortLock lock(port, 0); }));
    backend_mm::uucp_lock_dir = "/run/lock";
    std::sort(times.begin(), times.end());
    return times[LOCK_TRIES / 2];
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

    struct sigaction tick {};
    tick.sa_handler = on_tick;
    sigaction(SIGALRM, &tick, nullptr);
    const int in_turn = served_out_of_turn(backend_mm::mm_path, wait_in_turn);
    const int reentering = served_out_of_turn(backend_mm::mm_path, wait_reentering);
    std::printf("lock of the port, %d waiters coming %lld ms apart, each holding %lld ms, %d "
                "rounds\n",
                WAITERS, qint64(ARRIVAL.count()), qint64(HOLD.count()), ROUNDS);
    std::printf("  served out of turn: %d of %d waiting in turn, %d of %d made again every "
                "20 ms\n",
                in_turn, WAITERS * ROUNDS, reentering, WAITERS * ROUNDS);
    std::printf("  goal: none out of turn: %s\n", verdict(in_turn == 0));

    const double empty = lock_time_beside(backend_mm::mm_path, 0);
    const double flooded = lock_time_beside(backend_mm::mm_path, FLOOD);
    std::printf("lock of the port beside a lock folder of strangers' files, median of %d\n",
                LOCK_TRIES);
    std::printf("  no files %8.3f ms, %d files %8.3f ms, ratio %.2f\n", empty * 1e3, FLOOD,
                flooded * 1e3, flooded / empty);
    std::printf("  goal: the folder's size costs nothing (ratio under 1.5): %s\n",
                verdict(flooded / empty < 1.5));

    emulator.terminate();
    emulator.waitForFinished(5000);
    return 0;
}
