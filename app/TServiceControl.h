// Starting, stopping, restarting and leaving the service, the status timer's
// decisions and the handling of the relay's notices, without a window: the
// desktop window and tarnwixd each implement IServiceView and call these.
//
// Threads: StartService runs on the shell worker; StartHook, Restart, Stop,
// Exit, Tick, PageLoaded and the menu operations on the main thread;
// HandleNotice on whichever thread logs in.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/IMainThreadWait.h"
#include "app/IServiceView.h"
#include "app/ServiceEvents.h"
#include "app/TShellWorker.h"
#include "app/TransferRate.h"
#include "common/TAgentInfo.h"

namespace tarnwix {

class IRelayChannel;
class IProxyServer;
class TServiceSettings;

// The relay entries to try, in list order (position 0 is the automatic
// entry), and the chosen position: 1 or more tries that entry alone; 0 or
// -1 (no choice) tries each in turn.
struct RelayChoice {
    std::vector<TAgentInfo> entries;
    int chosen = -1;
    std::vector<std::string> names;  // the entries' display names, where known
};

// The waits of the first start after the service runs: for the announcement
// page to load (ended early by the page), then a pause before the window
// minimises itself. Tests shorten them.
struct StartHookTimes {
    std::chrono::milliseconds adWait{60000};
    std::chrono::milliseconds afterAd{10000};
};

class TServiceControl {
public:
    // wait: how the main thread waits (nullptr: it blocks, as tarnwixd does).
    TServiceControl(IRelayChannel& channel, IProxyServer& server, IServiceView& view,
                    std::function<RelayChoice()> relayChoice, TServiceSettings* serviceSettings = nullptr,
                    IMainThreadWait* wait = nullptr, StartHookTimes times = {});
    ~TServiceControl();

    // The first start at launch: reports a missing account (error line, box,
    // account dialog) and starts anyway, on the worker, waiting for the
    // outcome. Running: waits for the announcement page, then the pause, then
    // minimises the window when start-minimised is set. Failed: shows the
    // window and entry 96. True when the service runs.
    bool StartHook();
    void StartService();
    void StopService();
    // Stop, then start again on the worker, waiting for the outcome.
    void Restart();
    // Stop from the menu; a start in progress ends with it (the open under
    // way gives up, no further relay entry is tried, nothing is switched on).
    void Stop();
    // Asks first when connections are open; false when the user said no.
    // Then: proxy off, logout, worker halted, mapped names' hosts lines off.
    bool Exit();
    // An end that nobody watches (a stop signal, a logout, the toolkit
    // quitting): as Exit without the question, and the hosts lines that would
    // need the administrator's password stay for the next start to remove.
    // Nothing happens when an exit has already run.
    void ExitUnattended();
    // A stop asked from outside the main thread while it may be waiting for
    // the first start (tarnwixd's stop signal): the main thread's waits end
    // at once, the relay connection's open in progress gives up (a connect,
    // the entry-server request, the proxy tunnel) and the start tries no
    // further relay entry. The main thread then calls Exit, whose logout and
    // close cut a login in progress short.
    void RequestQuit();
    // The 500 ms status timer.
    void Tick();
    void HandleNotice(const std::string& notice);
    // The announcement panel has loaded its page with its images: ends the
    // start's wait for it; entry 97 in the status panel becomes entry 98.
    void PageLoaded();

    // The service settings item: asks first when connections are open (No
    // preselected; on No nothing happens); the proxy server is off while
    // editServiceSettings shows the dialog and listens again afterwards
    // exactly when it listened before, its new ports shown at once. The
    // channel and the service state are left alone.
    void EditServiceSettings(const std::function<void()>& editServiceSettings);
    // The error view's text: the error log, or "[No error message]".
    static std::string ErrorViewText();
    // Clears the error log and the status text; ErrorCount stays.
    void ClearErrors();

    // Whether the stored password is sealed away and not given again (any
    // thread): a start then asks for it and never logs in without it.
    void SetPasswordSealedAway(std::function<bool()> sealedAway) { m_passwordSealedAway = std::move(sealedAway); }

    // Told whether the proxies listen after each start or stop of them (a
    // start on the worker, a stop, the exit, the status timer's stop, the
    // service settings), on the thread that did it. Set before the first start.
    void SetListeningObserver(std::function<void(bool listening)> observer) {
        m_listeningObserver = std::move(observer);
    }

    // The start-minimised mark, used by the first start.
    void SetStartMinimised(bool on) { m_startMinimised = on; }
    bool StartMinimised() const { return m_startMinimised.load(); }

    bool Quitting() const { return m_quitting.load(); }
    std::string AdUrl() const;
    bool AdLoaded() const { return m_adLoaded.load(); }
    // The status text last given to the view.
    std::string StatusText() const;

    // Desktop notifications of the service's events (the View menu's
    // switch; stored by the host).
    void SetNotificationsOn(bool on) { m_notifications.SetEnabled(on); }
    bool NotificationsOn() const { return m_notifications.Enabled(); }
    // A service port could not listen (any thread): the box with the text,
    // and the notification.
    void ReportPortFailure(const std::string& text);
    // The display name of the relay in use, as RelayDisplayName gives it
    // for the last start's entry ("" before the first).
    std::string RelayName() const;
    // The name of entry `used` of the choice (its host where it has none);
    // for the automatic entry (position 0), the name of the list's entry at
    // the address the channel reached, where one is there.
    static std::string RelayDisplayName(const RelayChoice& choice, int used, const std::string& peerAddress);

    // A refused login's box text: the relay's reason, in the interface's
    // language where it is one we know.
    static std::string RefusalText(const std::string& relayText);

    // The relay path for an entry: page "?provider=" name "&user=" account.
    static std::string BuildRelayPath(const std::string& page, const std::string& provider, const std::string& account);

private:
    void SetRelayTarget(const TAgentInfo& entry);
    void EndService(bool attended);
    // After a failed start: when the relay refused the account or password,
    // one box says why and the account dialog asks again. False otherwise.
    bool AskAgainAfterRefusal();
    // The stored password is sealed away: the user is told so and asked for it.
    void AskForSealedPassword();
    bool PasswordSealedAway() const { return m_passwordSealedAway && m_passwordSealedAway(); }
    void UpdateRestartItem();
    void NoteListening();
    void WaitForStartOutcome();
    void SetStatus(const std::string& text);
    std::string StartedText() const;
    // The tip, the rates and the notifications of one status-timer tick.
    void ShowActivity(bool dropped, StatusValues& values);
    void Notify(ServiceEvent kind, const std::string& detail, bool stillTrying = true);

    IRelayChannel& m_channel;
    IProxyServer& m_server;
    IServiceView& m_view;
    std::function<RelayChoice()> m_relayChoice;
    std::function<bool()> m_passwordSealedAway;
    std::function<void(bool)> m_listeningObserver;
    TServiceSettings* m_serviceSettings;
    std::unique_ptr<TBlockingWait> m_ownWait;  // when no wait was given
    IMainThreadWait& m_wait;
    const StartHookTimes m_times;

    std::atomic<bool> m_quitting{false};
    std::atomic<bool> m_stopAsked{false};  // the start in progress is to end
    bool m_ended = false;  // main thread only: exit has run
    std::atomic<bool> m_startMinimised{false};
    // m_statusLock guards m_statusText and keeps the order in which status
    // texts reach the view the order in which they were set.
    mutable std::mutex m_statusLock;
    std::string m_statusText;
    IconState m_icon = IconState::Stopped;  // main thread only
    std::string m_lastErrorShown;           // main thread only
    mutable std::mutex m_adLock;            // guards m_adUrl alone
    std::string m_adUrl;
    std::atomic<bool> m_adLoaded{false};
    // A start of ours is under way and has not yet set "running": a state
    // change meanwhile is its own, no reconnect of the channel.
    std::atomic<bool> m_ownStart{false};
    mutable std::mutex m_relayNameLock;  // guards m_relayInUse and m_relayIndex
    RelayChoice m_relayInUse;            // the last start's choice, and the entry it used
    int m_relayIndex = -1;
    TServiceEventWatch m_events;  // main thread only
    TTransferRate m_rates;        // main thread only
    TNotificationGate m_notifications;
    // Last, so that it is the first to go: its end waits for a start that
    // still runs and uses everything above.
    TShellWorker m_worker;
};

// "%s" and "%d" filled in order with the given texts.
std::string FillPlaceholders(const std::string& format, const std::vector<std::string>& values);

}  // namespace tarnwix
