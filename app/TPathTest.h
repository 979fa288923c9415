// The way-to-the-relay test: with communication settings as the user typed
// them (not yet stored), it walks the road that the channel connection takes
// and reports one line per step as soon as the step ends:
//
//   Proxy           the proxy to use (manual, or the system's for the relay
//                   host) and its address, or "direct"
//   ProxyConnect    a TCP connection to the proxy                (proxy only)
//   EntryServer     the entry page's answer: the relay it names  (port-80 entry)
//   Tunnel          the proxy's answer to CONNECT for the relay, the
//                   authentication schemes it offered, the one that worked
//                                                                (proxy only)
//   Relay           a TCP connection to the relay                (direct only)
//   Tls             the TLS handshake with the relay: version, suite, the
//                   certificate's subject, and the key's pin check or the
//                   trust store's verdict                  (a relay with TLS)
//   Login           the relay's answer to a login with the account; a
//                   relay that sends the login elsewhere (302) is followed
//
// A failed step ends the test with its reason. Nothing is stored, nothing
// enters the error log, and the proxy password appears in no line: the test
// leaves the process's relay settings, the relay list and the running channel
// alone, and logs out after a successful login.
//
// Use, off the GUI thread (every step may wait up to stepLimit):
//
//     std::atomic<bool> cancel{false};
//     bool passed = TPathTest(settings).Run([](const PathStep& step) { show(step.Line()); }, cancel);
//
// The callback runs on the calling thread; setting cancel ends the test within
// about 100 ms with a failed step that says so.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>

#include "channel/CommSettings.h"
#include "common/TAgentInfo.h"

namespace tarnwix {

struct TPathTestSettings {
    TProxySettings proxy;  // as typed: system proxy, or the manual proxy's host, port, user, password
    TAgentInfo entry;      // the chosen relay entry (for the automatic choice: the list's first)
    std::string account;   // the login's account and password
    std::string password;
    // The system's HTTP proxy for a relay host ("host:port", empty: none);
    // empty: the desktop's setting (libproxy).
    TCommSettings::SystemProxyLookup systemProxy;
    // The longest any one step may wait.
    std::chrono::milliseconds stepLimit{60000};
};

enum class PathStepKind { Proxy, ProxyConnect, EntryServer, Tunnel, Relay, Tls, Login };

struct PathStep {
    PathStepKind kind = PathStepKind::Proxy;
    bool passed = false;
    std::chrono::milliseconds elapsed{0};
    std::string detail;  // what the step found, or why it failed

    // "   12 ms  OK      Proxy: 10.1.2.3:8000 (manual), address 10.1.2.3", with
    // the step's name and result in the language of the message table.
    std::string Line() const;
};

// The step's name in the language of the message table ("Proxy", "代理", ...).
std::string PathStepName(PathStepKind kind);

class TPathTest {
public:
    explicit TPathTest(TPathTestSettings settings);

    // Runs the steps in order on the calling thread, reporting each as it
    // ends. True when every step passed.
    bool Run(const std::function<void(const PathStep&)>& report, const std::atomic<bool>& cancel);

private:
    struct Road;
    bool ResolveProxy(Road& road);
    bool ConnectProxy(Road& road);
    bool AskEntryServer(Road& road);
    bool OpenRelay(Road& road);
    bool StartTls(Road& road);
    bool LogIn(Road& road);

    TPathTestSettings m_settings;
};

}  // namespace tarnwix
