// Starting, stopping, restarting and leaving the service, the status timer's
// decisions and the handling of the relay's notices, without a window: the
// desktop window and tarnwixd each implement IServiceView and call these.
//
// Threads: StartService runs on the shell worker; StartHook, Restart, Stop,
// Exit and Tick on the main thread; HandleNotice on whichever thread logs in.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "app/IServiceView.h"
#include "app/TShellWorker.h"
#include "common/TAgentInfo.h"

namespace tarnwix {

class TClientChannel;
class TSocksIntf;
class TServiceSettings;

// The relay entries to try, in list order (position 0 is the automatic
// entry), and the chosen position: 1 or more tries that entry alone; 0 or
// -1 (no choice) tries each in turn.
struct RelayChoice {
    std::vector<TAgentInfo> entries;
    int chosen = -1;
};

class TServiceControl {
public:
    TServiceControl(TClientChannel& channel, TSocksIntf& server, IServiceView& view,
                    std::function<RelayChoice()> relayChoice, TServiceSettings* serviceSettings = nullptr);
    ~TServiceControl();

    // The first start at launch: reports a missing account, starts the service
    // on the worker and waits for the outcome. True when the service runs.
    bool StartHook();
    void StartService();
    void StopService();
    // Stop, then start again on the worker, waiting for the outcome.
    void Restart();
    // Stop from the menu.
    void Stop();
    // Asks first when connections are open; false when the user said no.
    // Then: proxy off, logout, worker halted, mapped names' hosts lines off.
    bool Exit();
    // The 500 ms status timer.
    void Tick();
    void HandleNotice(const std::string& notice);

    bool Quitting() const { return m_quitting.load(); }
    std::string AdUrl() const;

    // The relay path for an entry: page "?provider=" name "&user=" account.
    static std::string BuildRelayPath(const std::string& page, const std::string& provider, const std::string& account);

private:
    void SetRelayTarget(const TAgentInfo& entry);
    void UpdateRestartItem();
    void WaitForStartOutcome();
    std::string DefaultTip() const;

    TClientChannel& m_channel;
    TSocksIntf& m_server;
    IServiceView& m_view;
    std::function<RelayChoice()> m_relayChoice;
    TServiceSettings* m_serviceSettings;
    TShellWorker m_worker;

    std::atomic<bool> m_quitting{false};
    IconState m_icon = IconState::Stopped;  // main thread only
    std::string m_lastErrorShown;           // main thread only
    mutable std::mutex m_adLock;            // guards m_adUrl alone
    std::string m_adUrl;
    std::atomic<bool> m_adLoaded{false};
};

// "%s" and "%d" filled in order with the given texts.
std::string FillPlaceholders(const std::string& format, const std::vector<std::string>& values);

}  // namespace tarnwix
