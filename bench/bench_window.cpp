// Times the window against the emulated module and a sample computer: from
// the program's start to the first paint (discovery left out: the module's
// port is given), the whole check run against the read windows it must wait,
// and the peak resident memory.
#include "check/check_configuration.h"
#include "link/backend_mm.h"
#include "ui/start_up.h"
#include "ui/window.h"

#include "support/emulator.h"
#include "support/machine.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <sys/resource.h>

namespace {

const char* verdict(bool met) {
    return met ? "met" : "MISSED";
}

// Notes when the first widget of the program is painted.
class FirstPaint : public QObject {
  public:
    explicit FirstPaint(const QElapsedTimer& clock) : clock_(clock) {}
    qint64 at = -1;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (at < 0 && event->type() == QEvent::Paint && watched->isWidgetType())
            at = clock_.nsecsElapsed();
        return false;
    }

  private:
    const QElapsedTimer& clock_;
};

} // namespace

int main(int argc, char** argv) {
    QElapsedTimer clock;
    clock.start();
    QApplication app(argc, argv);
    FirstPaint first_paint(clock);
    app.installEventFilter(&first_paint);

    const qint64 emulator_started = clock.nsecsElapsed();
    QTemporaryDir dir;
    Machine machine("thinkpad-e320");
    Emulator emulator(dir.filePath("pieces.log"), machine.module_files());
    backend_mm::mm_path = emulator.path();
    const qint64 emulator_ready = clock.nsecsElapsed();

    gui::Window window;
    qint64 verdict_at = -1;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* status = w->findChild<QLineEdit*>("status_string");
            if (status && status->text() != "Модуль маркировки обнаружен.") {
                verdict_at = clock.nsecsElapsed();
                w->close();
            }
        }
    });
    watch.start(1);
    window.start();

    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // The emulator's start-up stands in for discovery and is left out.
    const double paint_ms = (first_paint.at - (emulator_ready - emulator_started)) / 1e6;
    const double run_s = (verdict_at - first_paint.at) / 1e9;
    const qsizetype exchanges = emulator.pieces().size();
    const double floor = exchanges * config::TIMEOUT;
    std::printf("window on the sample computer (%lld exchanges with the module)\n",
                static_cast<long long>(exchanges));
    std::printf("  first paint     %8.1f ms after start   goal under 300 ms: %s\n", paint_ms,
                verdict(paint_ms < 300));
    std::printf("  check run       %8.3f s, floor %.3f s, %+.0f ms   goal within 300 ms: %s\n",
                run_s, floor, (run_s - floor) * 1e3, verdict(run_s - floor < 0.3));
    std::printf("  peak memory     %8.1f MB                goal under 80 MB: %s\n",
                usage.ru_maxrss / 1024.0, verdict(usage.ru_maxrss < 80 * 1024));
    return verdict_at < 0 ? 1 : 0;
}
