// The desktop window's costs: the time from creating the application to the
// main window's first paint (the service host, the window with its dialogs
// and the stored settings included), the CPU the running program takes while
// it idles with its 500 ms status timer (default 60 s), and the peak memory.
// The service starts against our relay (started here, not measured) on free
// ports, with the offscreen platform unless QT_QPA_PLATFORM says otherwise.
//
//   build/bin/gui_bench [idle seconds]
#include <sys/resource.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "app/Process.h"
#include "app/TServiceHost.h"
#include "app/gui/QtMessageBoxes.h"
#include "app/gui/TForm1.h"
#include "common/FieldList.h"
#include "common/MessageTable.h"
#include "common/TextHelpers.h"
#include "platform/SettingsIndex.h"
#include "platform/SettingsStore.h"
#include "support/FreePort.h"

using namespace tarnwix;
namespace fs = std::filesystem;

namespace {

// User and system time of all threads of this process; the relay is a process of its own and is
// not counted.
double CpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Linux gives this value in KiB. It is a high-water mark that does not fall when memory is freed,
// so it covers start-up as well as idling.
long PeakKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Notes the first paint of the watched widget.
class FirstPaint : public QObject {
public:
    // The filter runs before the widget handles the event, so the time taken is that of the first
    // paint's beginning. Later paints leave it alone, and the base class's result lets the event
    // go on to the widget.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint && !painted) {
            painted = true;
            elapsedMs = clock.nsecsElapsed() / 1e6;
        }
        return QObject::eventFilter(watched, event);
    }
    QElapsedTimer clock;
    bool painted = false;
    double elapsedMs = 0;
};

}  // namespace

int main(int argc, char** argv) {
    const int idleSeconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 60;
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // The process id in the name keeps runs at the same time apart.
    const fs::path dir = fs::temp_directory_path() / ("tarnwix-gui-bench-" + std::to_string(getpid()));
    fs::create_directories(dir);
    // Set before the first SettingsStore and before Qt starts, so that whatever follows this
    // variable stays in the run's own directory.
    setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
    // The relay is looked for beside this program, whatever the working directory.
    const std::string bin = fs::canonical("/proc/self/exe").parent_path().string();

    auto relay = std::make_unique<test::Process>(
        std::vector<std::string>{bin + "/tarnwix-relay", "--listen", "127.0.0.1:0", "--no-entry", "--open", "--allow",
                                 "127.0.0.0/8", "--key-file", (dir / "key").string(), "--threads", "1"},
        std::vector<std::string>{}, (dir / "relay.err").string());
    std::string line;
    // The first wait keeps its line because the relay was given port 0 and only that line tells
    // the port it got.
    if (!relay->WaitForLine("relay listening on", 20000, &line) || !relay->WaitForLine("ready", 20000)) {
        std::fprintf(stderr, "the relay did not start (%s/tarnwix-relay)\n", bin.c_str());
        return 1;
    }
    const int relayPort = std::atoi(line.c_str() + line.rfind(':') + 1);
    {
        SettingsStore store;
        store.OpenKey(SettingsRoot, true);
        store.WriteString(settings::User, "bench@example.org");
        store.WriteInteger(settings::SocksPort, test::FreePort());
        store.WriteInteger(settings::HttpPort, test::FreePort());
        // A list with one relay in it, made of tagged fields for address, port and name, and
        // stored as Base64 because the fields hold raw bytes.
        std::string list;
        AppendField(list, 1, EncodeAddress("127.0.0.1"));
        AppendField(list, 2, EncodeInt16(static_cast<std::uint16_t>(relayPort)));
        AppendField(list, 9, "bench relay");
        store.WriteString(settings::Lists, EncodeBase64(list));
        store.WriteInteger(settings::ListsUpdated, 1718);
    }

    FirstPaint paint;
    // Started ahead of the language choice and QApplication, so both count towards the time to the
    // first paint.
    paint.clock.start();
    ChooseMessageLanguage(LanguageIdFromLocale());
    QApplication app(argc, argv);
    // Leaves the timers below as what ends each exec, even if no window is open.
    QApplication::setQuitOnLastWindowClosed(false);
    ServiceHostOptions options;
    // A hosts path in the run's directory and an empty proxy answer keep the machine's own set-up
    // out of the result.
    options.hostsPath = (dir / "hosts").string();
    options.systemProxy = [](const std::string&) { return std::string(); };
    options.startHookTimes = {std::chrono::milliseconds(0), std::chrono::milliseconds(0)};
    TServiceHost host(options);
    gui::QtMessageBoxes boxes;
    gui::TForm1 form(host, boxes);
    // Installed before show, or the first paint could pass unnoticed.
    form.installEventFilter(&paint);
    // The wait below gives up after 10 seconds; the time shown is then 0.0 ms.
    form.show();
    while (!paint.painted && paint.clock.elapsed() < 10000) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
    const double shownMs = paint.elapsedMs;

    const bool started = form.RunStartHook();
    // Let the start settle (its last status text comes 500 ms after running).
    QTimer::singleShot(1000, &app, [] { QCoreApplication::exit(0); });
    app.exec();

    // Read only after the settling second, so the start's own CPU time is not charged to idling.
    const double cpuBefore = CpuSeconds();
    const auto wallBefore = std::chrono::steady_clock::now();
    QTimer::singleShot(idleSeconds * 1000, &app, [] { QCoreApplication::exit(0); });
    app.exec();
    const double cpu = CpuSeconds() - cpuBefore;
    // The real elapsed time is the divisor, as the timer may fire late: 0.06 s of CPU in 60 s is
    // 0.1 % of a core.
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();

    std::printf("start-up to the window shown:  %.1f ms\n", shownMs);
    std::printf("service started:               %s\n", started ? "yes" : "no");
    std::printf("idle while running:            %.3f s CPU in %.1f s = %.3f %% of a core\n", cpu, wall,
                100.0 * cpu / wall);
    std::printf("peak memory (max RSS):         %.1f MiB\n", PeakKiB() / 1024.0);

    // The host leaves while its relay still runs, and the directory goes last because the relay's
    // key and error output are in it. A failed removal is ignored and does not change the exit
    // status.
    host.Control().Exit();
    relay.reset();
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    return started ? 0 : 1;
}
