// The connections window with real connections: our relay (started here,
// open to any account, targets on loopback allowed), a web server with a
// large file, and curl fetching it slowly through the SOCKS port and the
// HTTP proxy port of the real service, so that the window shows the real
// programs, speeds and the start of the graph.
#include <QTemporaryDir>
#include <cstring>
#include <QTimer>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <thread>

#include "RecordingMessageBoxes.h"
#include "ShotTable.h"
#include "app/Process.h"
#include "app/TServiceHost.h"
#include "app/gui/TConnectionsDlg.h"
#include "app/gui/TConnectionsTable.h"
#include "app/gui/TForm1.h"
#include "common/FieldList.h"
#include "common/ProcessValues.h"
#include "common/TextHelpers.h"
#include "platform/SettingsIndex.h"
#include "platform/SettingsStore.h"
#include "support/FreePort.h"

namespace tarnwix::gui::shots {
namespace {

namespace fs = std::filesystem;

int PortAfter(const std::string& line, const char* marker) {
    const std::size_t at = line.rfind(marker);
    return at == std::string::npos ? 0 : std::atoi(line.c_str() + at + std::strlen(marker));
}

// The relay and the web server, once for every shot of the run.
struct TShotDeployment {
    // Starts the relay, then writes the file, then starts the web server. An early return leaves
    // both ports at 0, so Ready() stays false and the shot goes on without clients.
    TShotDeployment() {
        // The relay program is looked up beside the running test program, whatever the working
        // directory is.
        const std::string bin = fs::canonical("/proc/self/exe").parent_path().string();
        const std::string root = dir.path().toStdString();
        // Listening on port 0 lets the system choose a free port; the real one is read back from
        // the line the relay prints.
        relay = std::make_unique<test::Process>(
            std::vector<std::string>{bin + "/tarnwix-relay", "--listen", "127.0.0.1:0", "--no-entry", "--open",
                                     "--allow", "127.0.0.0/8", "--key-file", root + "/key", "--threads", "1"},
            std::vector<std::string>{}, root + "/relay.err");
        std::string line;
        // The first wait keeps the line that carries the port, the second only waits. The port is
        // stored after both, so a port other than 0 also means that "ready" was seen.
        if (!relay->WaitForLine("relay listening on", 20000, &line) || !relay->WaitForLine("ready", 20000)) return;
        relayPort = PortAfter(line, ":");
        fs::create_directories(root + "/www");
        // 24 << 20 is 25165824 bytes. At curl's fastest limit below, 480k or 491520 bytes a
        // second, one transfer takes about 51 seconds, so it is still running when the window is
        // grabbed.
        std::string blob(24 << 20, '\0');
        // A fixed seed gives the same file content in each run.
        std::mt19937 random(3);
        for (char& c : blob) c = static_cast<char>(random());
        // The stream is a temporary: it is flushed and closed at the end of this statement, before
        // the web server starts.
        std::ofstream(root + "/www/video.bin", std::ios::binary) << blob;
        // Python's -u switches off output buffering, so the line with the port comes through at
        // once instead of waiting in a buffer.
        web = std::make_unique<test::Process>(
            std::vector<std::string>{"/usr/bin/python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1",
                                     "--directory", root + "/www"},
            std::vector<std::string>{}, root + "/web.err");
        if (web->WaitForLine("Serving HTTP", 10000, &line)) webPort = PortAfter(line, "port ");
    }
    bool Ready() const { return relayPort != 0 && webPort != 0; }

    // Declared before the processes and so destroyed after them: their key, log and web files lie
    // in this directory.
    QTemporaryDir dir;
    std::unique_ptr<test::Process> relay, web;
    int relayPort = 0, webPort = 0;
};

// Built on the first call and kept until the program ends, so later calls reuse the same relay and
// web server.
TShotDeployment& Deployment() {
    static TShotDeployment deployment;
    return deployment;
}

QImage ConnectionsWindow() {
    TShotDeployment& d = Deployment();
    QTemporaryDir settings;
    const std::string database = settings.filePath(QStringLiteral("registry.db")).toStdString();
    const int socksPort = test::FreePort();
    const int httpPort = test::FreePort();
    // The block closes the store before the service host opens the same database. The settings
    // have to be written by then, as the host and the form are built on them.
    if (d.Ready()) {
        SettingsStore store(database);
        store.OpenKey(SettingsRoot, true);
        store.WriteString(settings::User, "you@example.org");
        store.WriteInteger(settings::SocksPort, socksPort);
        store.WriteInteger(settings::HttpPort, httpPort);
        // One relay entry is packed as numbered fields for address, port and name, then turned
        // into Base64 so that the binary fields fit a string setting.
        std::string list;
        AppendField(list, 1, EncodeAddress("127.0.0.1"));
        AppendField(list, 2, EncodeInt16(static_cast<std::uint16_t>(d.relayPort)));
        AppendField(list, 9, "Shot relay");
        store.WriteString(settings::Lists, EncodeBase64(list));
        store.WriteInteger(settings::ListsUpdated, 1718);
    }
    // The hosts file is placed in the temporary directory and the system proxy lookup is replaced
    // by a fixed answer, so the picture does not depend on the desktop it is taken on.
    ServiceHostOptions options;
    options.databasePath = database;
    options.hostsPath = settings.filePath(QStringLiteral("hosts")).toStdString();
    options.watchNetwork = false;
    options.systemProxy = [](const std::string&) { return std::string(); };
    options.startHookTimes = {std::chrono::milliseconds(0), std::chrono::milliseconds(0)};
    auto host = std::make_unique<TServiceHost>(options);
    RecordingMessageBoxes boxes;
    auto form = std::make_unique<TForm1>(*host, boxes);

    std::vector<std::unique_ptr<test::Process>> clients;
    // The start hook runs only when the deployment is ready. Otherwise clients stays empty, and
    // the wait below is for zero rows.
    if (d.Ready() && form->RunStartHook()) {
        const std::string url = "http://127.0.0.1:" + std::to_string(d.webPort) + "/video.bin";
        const std::string socks = "127.0.0.1:" + std::to_string(socksPort);
        // Four ways in: with --socks5-hostname and --socks4a the proxy resolves the host name,
        // with --socks5 curl does so itself, and -x goes through the HTTP port. Different limits
        // give each row its own speed.
        const std::vector<std::vector<std::string>> ways = {
            {"--socks5-hostname", socks, "--limit-rate", "480k"},
            {"--socks5", socks, "--limit-rate", "120k"},
            {"--socks4a", socks, "--limit-rate", "40k"},
            {"-x", "http://127.0.0.1:" + std::to_string(httpPort), "--limit-rate", "256k"},
        };
        for (const auto& way : ways) {
            std::vector<std::string> args = {"/usr/bin/curl", "-s", "-o", "/dev/null"};
            args.insert(args.end(), way.begin(), way.end());
            args.push_back(url);
            clients.push_back(std::make_unique<test::Process>(args, std::vector<std::string>{},
                                                              d.dir.filePath("curl.err").toStdString()));
        }
    }
    form->ShowConnections();
    auto* dlg = form->findChild<TConnectionsDlg*>();
    // Three looks of the monitor: every connection with its program and a speed.
    WaitFor([&] { return dlg->Table().rowCount() == static_cast<int>(clients.size()); }, 10000);
    // The condition is never true, so this waits out the whole 3200 ms, while the transfers go on.
    WaitFor([] { return false; }, 3200);
    dlg->Refresh();
    const QImage image = GrabWindow(*dlg);
    dlg->hide();
    // Taken down in reverse order of building: the clients first, then the form, which was built
    // on *host, and the host last. The dialog is a child of the form, so dlg must not be used
    // after form.reset().
    clients.clear();
    form.reset();
    host.reset();
    return image;
}

TShotRegistration connections({QStringLiteral("connections"), true, [] { return ConnectionsWindow(); }});

}  // namespace
}  // namespace tarnwix::gui::shots
