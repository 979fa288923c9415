// tarnwixd: the Tarnwix service without windows. It starts like the desktop
// program (settings store, account, relay choice, ports, port mappings),
// prints its status texts and every new error line, stops on SIGINT and
// SIGTERM with a logout, and exits non-zero when the first start fails or the
// channel to the relay is lost for good, so that a service manager restarts it.
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "app/TServiceHost.h"
#include "app/daemon/DaemonConfig.h"
#include "app/daemon/DaemonPathTest.h"
#include "app/daemon/DaemonSystemProxy.h"
#include "app/daemon/DaemonView.h"
#include "app/daemon/StopSignals.h"
#include "common/ErrorLog.h"
#include "common/AllocatorTuning.h"
#include "common/MessageTable.h"
#include "common/ProcessValues.h"

using namespace tarnwix;

namespace {

constexpr int kExitStartFailed = 1;
constexpr int kExitChannelLost = 2;

}  // namespace

// The channel's waits are the product's own; TARNWIXD_RECONNECT_STEP_MS
// shortens the reconnect schedule (attempt i waits i * i steps), so that a
// test sees a channel lost for good in seconds rather than minutes.
TChannelTimings ChannelTimings() {
    TChannelTimings timings;
    if (const char* step = std::getenv("TARNWIXD_RECONNECT_STEP_MS")) {
        char* end = nullptr;
        const long ms = std::strtol(step, &end, 10);
        if (end != step && *end == '\0' && ms >= 0 && ms <= 60000)
            timings.reconnectStep = std::chrono::milliseconds(ms);
    }
    return timings;
}

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty()) {
        if (args[0] == "--help" || args[0] == "-h") {
            PrintDaemonUsage(std::cout);
            return 0;
        }
        if (args == std::vector<std::string>{"test-path"}) return RunPathTestCommand(std::cout);
        if (args[0] == "system-proxy") return RunSystemProxyCommand({args.begin() + 1, args.end()}, std::cout, std::cerr);
        if (args[0] != "config") return RunConfigCommand({}, std::cin, std::cout, std::cerr);
        return RunConfigCommand({args.begin() + 1, args.end()}, std::cin, std::cout, std::cerr);
    }

    KeepFreedMemoryForReuse();

    // Stop signals are heard from here on, also while the first start waits
    // for relays that do not answer; created before any other thread.
    TStopSignals stopSignals;

    ChooseMessageLanguage(LanguageIdFromLocale());
    TDaemonView view;  // outlives the host, whose worker may still show a text
    ServiceHostOptions options;
    options.channelTimings = ChannelTimings();
    // Nobody to show an announcement page to: the first start does not wait for one.
    options.startHookTimes.adWait = std::chrono::milliseconds(0);
    options.startHookTimes.afterAd = std::chrono::milliseconds(0);
    TServiceHost host(options);
    TServiceControl& control = host.Attach(view);
    host.LoadSettings();
    stopSignals.OnStop([&control] {
        control.RequestQuit();
        WakeErrorLineWaiters();
    });

    const bool started = control.StartHook();
    view.PrintNewErrorLines();
    int status = 0;
    if (stopSignals.StopRequested()) {
        status = 0;  // stopped as asked, during the start
    } else if (!started) {
        status = kExitStartFailed;
    } else {
        // Nothing to do while nothing happens: the loop wakes for an error
        // line (a lost channel writes one too), a stop, and now and then.
        for (;;) {
            const std::uint64_t seen = ErrorLinesWritten();
            WaitForErrorLine(seen, std::chrono::seconds(10), [&] { return stopSignals.StopRequested(); });
            if (stopSignals.StopRequested()) break;
            control.Tick();
            view.PrintNewErrorLines();
            if (ServiceState == ServiceStopped) {
                status = kExitChannelLost;
                break;
            }
        }
    }
    control.Exit();
    stopSignals.OnStop(nullptr);
    view.PrintNewErrorLines();
    return status;
}
