// The connections window's refresh with 2,000 open connections: the time the
// GUI thread spends per refresh (the monitor's latest snapshot into the
// table, the graph and the totals, and the repaint of the visible rows),
// and, apart, the monitor thread's look for the programs of 2,000 real
// loopback connections through /proc (the first look walks the processes,
// later ones read the socket tables and the cache). Offscreen unless
// QT_QPA_PLATFORM says otherwise.
//
//   build/bin/connections_bench [refreshes]      (default 60)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTableView>
#include <algorithm>
#include <cstdio>
#include <numeric>
#include <vector>

#include "app/TConnectionsMonitor.h"
#include "app/gui/TConnectionsDlg.h"
#include "common/MessageTable.h"
#include "platform/ProgramLookup.h"
#include "support/LoopbackListener.h"

using namespace tarnwix;

namespace {

constexpr int kConnections = 2000;

// Takes the times by value because it sorts them, and needs at least one. The p95 index rounds
// down: 30 runs give index 28, the second largest, while 10 runs give index 9, which is also the
// maximum.
void Report(const char* what, std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    const double mean = std::accumulate(ms.begin(), ms.end(), 0.0) / double(ms.size());
    std::printf("%-44s mean %6.2f ms  p95 %6.2f ms  max %6.2f ms  (%zu runs)\n", what, mean,
                ms[ms.size() * 95 / 100], ms.back(), ms.size());
}

// The programs of kConnections real loopback connections of this process.
void ProgramLookupBench() {
    // Both ends of a connection live in this process, so 2,000 connections take about 4,000
    // descriptors. The soft limit is raised as far as the hard limit allows; under a lower hard
    // limit the loop below stops early.
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
    test::LoopbackListener listener;
    std::vector<int> clients, accepted;
    std::vector<TLocalPorts> ports;
    for (int i = 0; i < kConnections; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(static_cast<std::uint16_t>(listener.Port()));
        // A failure ends the set-up but not the measurement, which goes on with the connections
        // made so far; the printed total shows how many.
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) break;
        clients.push_back(fd);
        // Accepting right after each connect keeps finished connections from piling up in the
        // listener's queue.
        accepted.push_back(listener.Accept());
        // The client socket was never bound, so the kernel chose its port, and only getsockname
        // can tell which one it is.
        sockaddr_in local{};
        socklen_t length = sizeof local;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
        ports.push_back({ntohs(local.sin_port), listener.Port()});
    }
    TProgramLookup lookup;
    std::vector<double> first, later;
    for (int round = 0; round < 10; ++round) {
        // A new object in each round has nothing remembered from earlier rounds, so its timed Find
        // is a first look every time.
        TProgramLookup fresh;
        QElapsedTimer clock;
        clock.start();
        const auto programs = fresh.Find(ports);
        first.push_back(clock.nsecsElapsed() / 1e6);
        if (round == 0) {
            // An entry with pid 0 counts as a connection whose program was not found.
            const auto found = std::count_if(programs.begin(), programs.end(), [](const auto& p) { return p.pid != 0; });
            std::printf("programs found: %ld of %zu connections\n", static_cast<long>(found), ports.size());
        }
        // Untimed: it fills the cache in the first round too, so the timed call after it is a
        // later look even there.
        lookup.Find(ports);
        clock.restart();
        lookup.Find(ports);
        later.push_back(clock.nsecsElapsed() / 1e6);
    }
    Report("monitor thread: programs, first look", first);
    Report("monitor thread: programs, cached", later);
    // The sockets stay open until all rounds are done, because the lookups search for them among
    // the live ones.
    for (int fd : clients) ::close(fd);
    for (int fd : accepted) ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
    // Five is the least that gives both halves of the run useful times: rounds 0 and 1 unsorted, 2
    // to 4 sorted. Text that is not a number reads as 0 and so becomes 5.
    const int refreshes = argc > 1 ? std::max(5, std::atoi(argv[1])) : 60;
    // Has to come before QApplication is created, which picks its platform then.
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ChooseMessageLanguage(LanguageEnglishUS);
    QApplication app(argc, argv);

    // The service's side is not measured here: a snapshot of 2,000
    // connections whose bytes grow between looks.
    std::vector<TConnectionInfo> open(kConnections);
    const auto started = std::chrono::system_clock::now();
    for (int i = 0; i < kConnections; ++i) {
        TConnectionInfo& c = open[static_cast<std::size_t>(i)];
        c.id = static_cast<std::uint64_t>(i + 1);
        c.client = "127.0.0.1:" + std::to_string(20000 + i);
        c.localPort = i % 3 == 0 ? 8080 : 1080;
        c.service = i % 3 == 0 ? "HTTP" : "SOCKS";
        c.target = "host" + std::to_string(i % 97) + ".example.org:443";
        c.started = started - std::chrono::seconds(i);
    }
    // The first callback returns a copy of the vector it refers to, so byte counts changed below
    // show up in the next Sample. The second gives a fixed program name and keeps the /proc search
    // out of these times.
    TConnectionsMonitor monitor([&] { return open; },
                                [](const std::vector<TLocalPorts>& ports) {
                                    std::vector<TLocalProgram> programs;
                                    for (const TLocalPorts& p : ports) programs.push_back({p.clientPort, "firefox-esr"});
                                    return programs;
                                });
    monitor.SetWatching(true);
    gui::TConnectionsDlg dlg(monitor, {});
    dlg.show();
    QApplication::processEvents();
    // Found by object name, so this text must match the one the dialog sets.
    auto* view = dlg.findChild<QTableView*>("ConnectionsView");

    std::vector<double> unsorted, sorted;
    // A made-up clock: it moves one second per round, so the samples lie a second apart without
    // the run having to wait.
    auto t = std::chrono::steady_clock::now();
    for (int round = 0; round < refreshes; ++round) {
        for (std::size_t i = 0; i < open.size(); ++i) {
            // The remainders spread the growth unevenly over rows and rounds. Row 1 sends 7919
            // bytes in round 0 and 47112 in round 1 (112648 less 65536).
            open[i].bytesSent += (i * 7919 + static_cast<std::size_t>(round) * 104729) % 65536;
            open[i].bytesReceived += (i * 15485863 + static_cast<std::size_t>(round)) % 1048576;
        }
        t += std::chrono::seconds(1);
        monitor.Sample(t, std::chrono::system_clock::now());  // the monitor's thread, not measured
        // Halfway through, at round 30 of 60, sorting is switched on before the clock starts, so
        // this first sort is not timed itself.
        if (round == refreshes / 2) view->sortByColumn(7, Qt::DescendingOrder);
        QElapsedTimer clock;
        clock.start();
        dlg.Refresh();
        // repaint draws at once, where update would only queue the drawing and leave it outside
        // the measured time.
        view->viewport()->repaint();
        dlg.findChild<QWidget*>("SpeedGraph")->repaint();
        (round < refreshes / 2 ? unsorted : sorted).push_back(clock.nsecsElapsed() / 1e6);
    }
    Report("GUI thread: refresh of 2000 rows", unsorted);
    Report("GUI thread: refresh, sorted by receive speed", sorted);
    ProgramLookupBench();
    return 0;
}
