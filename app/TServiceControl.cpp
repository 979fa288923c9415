/*
 * Runs the start, stop, restart and end of a local proxy server that works over a relay channel,
 * and keeps a view informed. A start is a job on the worker: it points the process-wide relay
 * settings at an entry, activates the channel, then the proxy server, and leaves the outcome in
 * the shared ServiceState. The thread that asked for the start waits on m_wait until that state is
 * running or stopped, or until a quit. Tick later notices a dropped channel and refreshes icon,
 * title, counters and notifications. The stop and quit flags are set before the channel is told to
 * give up, so a start coming back from an open finds them set.
 */
#include "app/TServiceControl.h"

#include <cctype>
#include <chrono>
#include <thread>

#include "app/TAccountSettings.h"
#include "channel/RelayChannel.h"
#include "channel/TrafficCounters.h"
#include "common/ErrorLog.h"
#include "common/FieldList.h"
#include "common/MessageTable.h"
#include "common/ProcessValues.h"
#include "common/TextHelpers.h"
#include "conn/RelaySettings.h"
#include "proxy/TServiceSettings.h"
#include "proxy/ProxyServer.h"

namespace tarnwix {

namespace {

// Entry numbers for MessageText. Status lines are joined from several entries, such as kSystem, a
// blank, kStarted and a full stop, so a changed entry shows in each line that uses it.
constexpr int kTitle = 1;
constexpr int kPort = 4;
constexpr int kConnected = 5;
constexpr int kMember = 14;
constexpr int kSystem = 47;
constexpr int kStarted = 48;
constexpr int kStarting = 49;
constexpr int kStartFailure = 50;
constexpr int kStopped = 51;
constexpr int kNoErrorMessage = 78;
constexpr int kAskExit = 79;
constexpr int kNoAccount = 80;
constexpr int kQuitting = 81;
constexpr int kStartFailed = 96;
constexpr int kAdLoading = 97;
constexpr int kAdLoaded = 98;

// Longer than any start can take (a chosen entry's login waits at most a
// minute; the automatic choice tries every entry): the wait ends with the start.
constexpr std::chrono::hours kStartOutcomeLimit{24};

const std::string& M(int entry) { return MessageText(entry); }

std::string ProviderName() { return FindField(ProviderInfo.Get(), 12, 1); }

bool StartsWithNoCase(const std::string& text, const std::string& prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        // The casts are needed: tolower is undefined for a negative char, which a byte above 127
        // can be.
        if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i]))) {
            return false;
        }
    }
    return true;
}

// Query-string form of a value: letters, digits and "-._~@" stay, every other
// byte is %XX, so an account can never add parameters or break the request.
std::string QueryEscape(const std::string& value) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // Taken as unsigned char, so isalnum is defined for the byte and c >> 4 stays within 0 to 15,
    // the range of the hex table.
    for (unsigned char c : value) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '@') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            // High half first: '&' is 0x26 and becomes %26, a blank is 0x20 and becomes %20. A
            // UTF-8 character of three bytes gives three such groups.
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

}  // namespace

// Both %s and %d take the next value as ready text. A placeholder without a value left disappears,
// and surplus values are ignored: "%s: %d" with the single value "a" gives "a: ". There is no
// escape for a percent sign, so "%%s" gives a "%" followed by the value. Inserted values are not
// scanned again.
std::string FillPlaceholders(const std::string& format, const std::vector<std::string>& values) {
    std::string out;
    std::size_t next = 0;
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] == '%' && i + 1 < format.size() && (format[i + 1] == 's' || format[i + 1] == 'd')) {
            if (next < values.size()) out += values[next];
            ++next;
            ++i;
        } else {
            out += format[i];
        }
    }
    return out;
}

// Without a wait from the caller, m_wait refers to the object held by m_ownWait. Members are
// initialised in the order of their declaration, so m_ownWait must stay declared ahead of m_wait.
TServiceControl::TServiceControl(IRelayChannel& channel, IProxyServer& server, IServiceView& view,
                                 std::function<RelayChoice()> relayChoice, TServiceSettings* serviceSettings,
                                 IMainThreadWait* wait, StartHookTimes times)
    : m_channel(channel),
      m_server(server),
      m_view(view),
      m_relayChoice(std::move(relayChoice)),
      m_serviceSettings(serviceSettings),
      m_ownWait(wait ? nullptr : std::make_unique<TBlockingWait>()),
      m_wait(wait ? *wait : *m_ownWait),
      m_times(times) {}

// The job on the worker uses this object's members, so the worker is halted before they are
// destroyed.
TServiceControl::~TServiceControl() { m_worker.Halt(); }

// The "?" is added here, so page must not bring a query of its own. Page "/p", provider "a b" and
// account "x&y" give "/p?provider=a%20b&user=x%26y".
std::string TServiceControl::BuildRelayPath(const std::string& page, const std::string& provider,
                                            const std::string& account) {
    return page + "?provider=" + QueryEscape(provider) + "&user=" + QueryEscape(account);
}

// StartService calls this ahead of each Activate. The path carries the account as it is at this
// moment, so a changed account takes effect with the next start.
void TServiceControl::SetRelayTarget(const TAgentInfo& entry) {
    RelayHost.Set(entry.host);
    RelayPort = entry.port;
    RelayTls.Set(entry.tls);
    RelayPath.Set(BuildRelayPath(entry.page, ProviderName(), m_channel.Account()));
}

// The job that StartHook and Restart give to the worker. Each way out must leave ServiceState at
// running or stopped, because WaitForStartOutcome waits for one of the two.
void TServiceControl::StartService() {
    // Whatever way the start ends, the main thread's wait looks again, and
    // the state changes from here on are the channel's own.
    m_ownStart = true;
    // The destructor runs on each return below, after ServiceState has been set, so a woken wait
    // finds the final state.
    struct WakeAtEnd {
        IMainThreadWait& wait;
        std::atomic<bool>& ownStart;
        ~WakeAtEnd() {
            ownStart = false;
            wait.Wake();
        }
    } wakeAtEnd{m_wait, m_ownStart};
    try {
        ServiceState = ServiceStarting;
        SetStatus(M(kSystem) + " " + M(kStarting) + "...");
        if (PasswordSealedAway()) {
            // A login with a wrong password would fail and count against the
            // account: nothing is sent until the password is known.
            ++ErrorCount;
            FormatErrorText(nullptr, 0, TAccountSettings::SealedAwayText());
            ServiceState = ServiceStopped;
            SetStatus(M(kSystem) + " " + M(kStartFailure) + ".");
            return;
        }
        // Without a callback the choice has no entries; no open is tried and the start ends in the
        // failure part at the bottom.
        const RelayChoice choice = m_relayChoice ? m_relayChoice() : RelayChoice{};
        // The choice and the index change together under the lock, because RelayName reads the
        // pair while a start may be running.
        auto useEntry = [&](std::size_t i) {
            SetRelayTarget(choice.entries[i]);
            std::lock_guard lock(m_relayNameLock);
            m_relayInUse = choice;
            m_relayIndex = static_cast<int>(i);
        };
        // Entry 0 stands for the automatic choice. With four entries, chosen 2 opens entry 2
        // alone, while 0, 4 or a negative number tries 0, 1, 2 and 3 in turn.
        if (choice.chosen >= 1 && choice.chosen < static_cast<int>(choice.entries.size())) {
            useEntry(static_cast<std::size_t>(choice.chosen));
            m_channel.Activate(true);
        } else {
            for (std::size_t i = 0; i < choice.entries.size(); ++i) {
                // Looked at before each entry: a stop or quit that interrupts one open must not be
                // followed by an open of the next entry.
                if (m_quitting || m_stopAsked) break;
                useEntry(i);
                m_channel.Activate(true);
                // The relays share their accounts: one that refused the
                // password is not followed by the others (each refusal
                // counts against the account).
                if (m_channel.IsActive() || !m_channel.LoginRefusal().empty()) break;
            }
        }
        if (m_stopAsked) {
            // Stopped meanwhile: a login that got through is undone; the
            // stop has shown its own status.
            m_channel.Activate(false);
            ServiceState = ServiceStopped;
            return;
        }
        if (m_channel.IsActive()) {
            try {
                // The proxy server starts listening once the channel is up, so local clients are
                // not accepted before there is a relay to carry them.
                m_server.SetActive(true);
            } catch (const std::exception& e) {
                ReportPortFailure(e.what());
                ServiceState = ServiceStopped;
                SetStatus(M(kSystem) + " " + M(kStartFailure) + ".");
                return;
            }
            // Set ahead of the pause and the status line: a wait that looks again during that half
            // second already finds the service running.
            ServiceState = ServiceRunning;
            NoteListening();
            // From here a change of state is the channel's (a reconnect).
            m_ownStart = false;
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            m_view.SetTrayTip(M(kSystem) + " " + M(kStarted) + ".");
            SetStatus(StartedText());
            return;
        }
    } catch (...) {
        // Handled below: every start ends running or stopped.
    }
    // Reached when no entry gave an active channel or when something above threw. A failure to
    // switch the server off is swallowed so that the state still becomes stopped; otherwise the
    // waiting thread would not learn that the start has ended.
    try {
        m_server.SetActive(false);
    } catch (...) {
    }
    ServiceState = ServiceStopped;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    SetStatus(M(kSystem) + " " + M(kStartFailure) + ".");
}

// The SOCKS port comes first, then the HTTP port, so the text ends like ":1080,8080".
std::string TServiceControl::StartedText() const {
    return M(kSystem) + " " + M(kStarted) + "," + M(kPort) + ":" + std::to_string(m_server.SocksPort()) + "," +
           std::to_string(m_server.HttpPort());
}

// The view is called under the lock, so the stored text and the shown one change in the same order
// when the worker and another thread both set a status. The view must therefore accept calls from
// the worker, and must not come back into SetStatus or StatusText from here, which would ask for
// the same lock again.
void TServiceControl::SetStatus(const std::string& text) {
    std::lock_guard lock(m_statusLock);
    m_statusText = text;
    m_view.SetStatusText(text);
}

std::string TServiceControl::StatusText() const {
    std::lock_guard lock(m_statusLock);
    return m_statusText;
}

// A quit ends the wait too, possibly with the state still at starting, so callers look at
// ServiceState themselves afterwards.
void TServiceControl::WaitForStartOutcome() {
    m_wait.WaitUntil([this] { return ServiceState == ServiceRunning || ServiceState == ServiceStopped || m_quitting; },
                     kStartOutcomeLimit);
}

bool TServiceControl::StartHook() {
    // Noted before the dialog: it stays true even if the user enters an account there, and decides
    // below which failure message is shown.
    const bool accountMissing = m_channel.Account().empty();
    if (accountMissing) {
        ++ErrorCount;
        FormatErrorText(nullptr, 0, M(kNoAccount));
        m_view.ShowMessage(MessageKind::Error, M(kNoAccount));
        // The start goes on whatever the user does there.
        m_view.AskForAccount();
    } else {
        AskForSealedPassword();
    }
    // Set here and not left to the worker: a ServiceStopped from an earlier run would end
    // WaitForStartOutcome before the new job has begun.
    m_ownStart = true;
    ServiceState = ServiceStarting;
    m_stopAsked = false;
    m_worker.Run([this] { StartService(); });
    WaitForStartOutcome();
    UpdateRestartItem();
    // Kept in a variable because the waits below take time and Tick may change the state
    // meanwhile; the return value tells how the start itself ended.
    const bool running = ServiceState == ServiceRunning;
    if (m_quitting || running) {
        // The first wait ends when the announcement page has loaded or adWait is over, the second
        // lasts for afterAd; a quit cuts both short.
        m_wait.WaitUntil([this] { return m_quitting || m_adLoaded; }, m_times.adWait);
        m_wait.WaitUntil([this] { return m_quitting.load(); }, m_times.afterAd);
        if (!m_quitting && m_startMinimised) m_view.Minimise();
        return running;
    }
    m_view.ShowWindow();
    // A missing account was asked for already: its refusal is entry 96's.
    if (accountMissing || !AskAgainAfterRefusal()) m_view.ShowMessage(MessageKind::Error, M(kStartFailed));
    return false;
}

std::string TServiceControl::RefusalText(const std::string& relayText) {
    // The relay's own words, in the interface's language where we know them.
    struct Known {
        const char* relay;
        const char* chinese;
    };
    static const Known known[] = {
        {"Account or password incorrect", "帐号或密码不正确"},
        {"Account disabled", "帐号已停用"},
        {"Login ticket expired", "登录凭证已过期"},
    };
    std::string reason = relayText;
    for (const Known& k : known) {
        // The whole text must match, letter case included. Any other wording is passed on as the
        // relay sent it, behind the lead-in.
        if (relayText == k.relay) reason = OwnText(k.relay, k.chinese);
    }
    return OwnText("The relay refused the login: ", "中转服务器拒绝登录：") + reason;
}

// True means that the refusal was shown and the password asked for, so StartHook leaves out its
// general message. No new start is made here.
bool TServiceControl::AskAgainAfterRefusal() {
    const std::string refusal = m_channel.LoginRefusal();
    if (refusal.empty() || m_quitting) return false;
    m_view.ShowMessage(MessageKind::Error, RefusalText(refusal));
    m_view.AskForPassword();
    return true;
}

void TServiceControl::UpdateRestartItem() { m_view.SetRestartEnabled(!m_server.Active()); }

// Reports what the server says at this moment, so it belongs after the SetActive call whose result
// it should tell.
void TServiceControl::NoteListening() {
    if (m_listeningObserver) m_listeningObserver(m_server.Active());
}

// The server goes first, so that no local client is taken in while the channel closes.
void TServiceControl::StopService() {
    m_server.SetActive(false);
    NoteListening();
    m_channel.Activate(false);
    ServiceState = ServiceStopped;
    const std::string text = M(kSystem) + " " + M(kStopped) + ".";
    m_view.SetTrayTip(text);
    SetStatus(text);
}

// Comes back whether or not a password was entered. If it is still sealed away, StartService ends
// the start with the same text.
void TServiceControl::AskForSealedPassword() {
    if (!PasswordSealedAway()) return;
    m_view.ShowMessage(MessageKind::Error, TAccountSettings::SealedAwayText());
    m_view.AskForPassword();
}

void TServiceControl::Restart() {
    AskForSealedPassword();
    m_view.SetRestartEnabled(false);
    StopService();
    m_ownStart = true;
    ServiceState = ServiceStarting;
    // Cleared only after StopService and before the job is queued; a flag left from an earlier
    // Stop would make the new start undo itself.
    m_stopAsked = false;
    m_worker.Run([this] { StartService(); });
    WaitForStartOutcome();
    UpdateRestartItem();
    // A start ended by Stop is no reason to ask for a password. Other failures show only in the
    // status line that StartService has set.
    if (ServiceState == ServiceStopped && !m_stopAsked) AskAgainAfterRefusal();
}

void TServiceControl::Stop() {
    // Set before the open is cancelled: when Activate returns on the worker, the loop over the
    // entries must already see it, or it would go on to the next relay.
    m_stopAsked = true;
    m_channel.CancelOpen();
    StopService();
    UpdateRestartItem();
}

// False means that the user chose to stay. Without open connections there is no question, and a
// repeated call returns true without ending anything twice.
bool TServiceControl::Exit() {
    if (m_ended) return true;
    if (m_server.ConnectionCount() > 0 && !m_view.Confirm(M(kAskExit), Preselect::Yes)) return false;
    EndService(true);
    return true;
}

void TServiceControl::ExitUnattended() {
    if (!m_ended) EndService(false);
}

void TServiceControl::EndService(bool attended) {
    // Set before the view is called, so an Exit or ExitUnattended that arrives during these calls
    // does nothing more.
    m_ended = true;
    m_view.ExitDecided();
    m_view.Minimise();
    m_view.SetTrayTip(M(kQuitting));
    // From here on Tick and HandleNotice return at once, and the waits in StartHook end.
    m_quitting = true;
    // A start that still waits for a relay (a connect, the entry server, a
    // proxy) gives up now rather than at the system's connect time-out.
    m_channel.AbandonOpens();
    m_wait.Wake();
    m_server.SetActive(false);
    m_channel.Activate(false);
    m_worker.Halt();
    NoteListening();  // after a start that was still running has ended
    if (m_serviceSettings) m_serviceSettings->Unload(attended ? HostsPrompt::Allowed : HostsPrompt::Never);
}

// Only makes the waits and opens end. m_ended stays false, so a later Exit or ExitUnattended still
// does the real shutdown.
void TServiceControl::RequestQuit() {
    m_quitting = true;
    m_channel.AbandonOpens();
    m_wait.Wake();
}

void TServiceControl::Tick() {
    if (m_quitting) return;
    bool dropped = false;
    // Only a running service can drop; during a start the channel is inactive as a matter of
    // course. The drop is kept in a flag because the state is already stopped when ShowActivity
    // looks at it.
    if (!m_channel.IsActive() && ServiceState == ServiceRunning) {
        m_server.SetActive(false);
        NoteListening();
        ServiceState = ServiceStopped;
        UpdateRestartItem();
        dropped = true;
    }
    // Read after the drop was handled, so the icon changes in the same tick.
    const std::uint8_t state = ServiceState.load();
    m_icon = NextIcon(state, m_icon);
    // In the other states the title stays as it was last set.
    if (state == ServiceNotStarted || state == ServiceRunning) {
        std::string title = FillPlaceholders(M(kTitle), {ProviderName()});
        if (m_channel.MemberLevel() > 0) {
            title += "-(" + M(kMember) + ")";
            m_view.DisableRegister();
        }
        m_view.SetTitle(title);
    }
    m_view.SetIcon(m_icon);

    const LastTarget target = m_server.ReadLastTarget();
    StatusValues values;
    values.host = target.host;
    values.port = target.port == 0 ? std::string() : std::to_string(target.port);
    values.sent = FormatByteCount(BytesSent.load());
    values.received = FormatByteCount(BytesReceived.load());
    values.errors = std::to_string(ErrorCount.load());
    values.connections = M(kConnected) + ": " + std::to_string(m_server.ConnectionCount());
    ShowActivity(dropped, values);

    const std::string last = ReadLastError();
    // Each new error text goes to the status line once. Without the comparison every tick would
    // write it over whatever status was set since.
    if (!last.empty() && last != m_lastErrorShown) {
        m_lastErrorShown = last;
        SetStatus(last);
    }
}

void TServiceControl::ShowActivity(bool dropped, StatusValues& values) {
    m_rates.Sample(TTransferRate::Clock::now(), BytesSent.load(), BytesReceived.load());
    values.sendRate = FormatRate(m_rates.SendRate());
    values.receiveRate = FormatRate(m_rates.ReceiveRate());
    m_view.SetStatusValues(values);

    // Read the other way round, a start that finishes in between could give "starting" together
    // with a cleared flag, which would look like a reconnect of the channel.
    const bool ownStart = m_ownStart.load();  // first: see ServiceObservation
    const std::uint8_t state = ServiceState.load();
    for (ServiceEvent event : m_events.Observe({state, ownStart, dropped, m_channel.LoginRefusal()})) {
        const std::string detail = event == ServiceEvent::LoginRefused ? m_channel.LoginRefusal() : RelayName();
        Notify(event, detail, state == ServiceStarting);
    }
    TrayTipValues tip;
    tip.state = state;
    tip.reconnecting = m_events.Lost();
    tip.relayName = RelayName();
    tip.connections = m_server.ConnectionCount();
    tip.sendRate = values.sendRate;
    tip.receiveRate = values.receiveRate;
    m_view.SetStatusTip(TrayTipText(tip));
}

void TServiceControl::Notify(ServiceEvent kind, const std::string& detail, bool stillTrying) {
    if (!m_notifications.Pass(kind)) return;
    const NotificationText text = EventText(kind, detail, stillTrying);
    m_view.Notify(kind, text.summary, text.body);
}

// Called on the worker from StartService and on the caller's thread from EditServiceSettings. The
// message is shown even when Notify holds its notification back.
void TServiceControl::ReportPortFailure(const std::string& text) {
    m_view.ShowMessage(MessageKind::Error, text);
    Notify(ServiceEvent::PortNotListening, text);
}

std::string TServiceControl::RelayName() const {
    // Fetched before the lock is taken, so the lock is not held during a call into the channel.
    const std::string peer = m_channel.PeerAddress();
    std::lock_guard lock(m_relayNameLock);
    return RelayDisplayName(m_relayInUse, m_relayIndex, peer);
}

std::string TServiceControl::RelayDisplayName(const RelayChoice& choice, int used, const std::string& peerAddress) {
    auto name = [&](std::size_t i) { return i < choice.names.size() ? choice.names[i] : choice.entries[i].host; };
    if (used < 0 || used >= static_cast<int>(choice.entries.size())) return {};
    // The automatic entry is an entry server that names the relay to use:
    // the list's entry at the address the channel reached says which one.
    if (used == 0 && !peerAddress.empty()) {
        for (std::size_t i = 1; i < choice.entries.size(); ++i)
            if (choice.entries[i].host == peerAddress) return name(i);
    }
    return name(static_cast<std::size_t>(used));
}

void TServiceControl::HandleNotice(const std::string& notice) {
    if (m_quitting) return;
    if (notice.rfind("ad", 0) == 0) {
        // Two letters and one separator come before the address; a bare "ad" gives an empty
        // address.
        const std::string address = notice.size() > 3 ? notice.substr(3) : std::string();
        {
            std::lock_guard lock(m_adLock);
            m_adUrl = address;
        }
        // Flag and status are set before the view gets the address, as PageLoaded may come as soon
        // as loading begins and would otherwise be overwritten.
        m_adLoaded = false;
        SetStatus(M(kAdLoading));
        m_view.ShowAnnouncement(address);
        return;
    }
    if (notice.rfind("explorer", 0) == 0) {
        std::string address = notice.size() > 9 ? notice.substr(9) : std::string();
        // The length check keeps a single quote character from counting as both the opening and
        // the closing one.
        if (address.size() >= 2 && address.front() == '"' && address.back() == '"') {
            address = address.substr(1, address.size() - 2);
        }
        // Only web addresses, and only through the desktop's own way of opening
        // them: never a command line.
        if (StartsWithNoCase(address, "http://") || StartsWithNoCase(address, "https://")) m_view.OpenAddress(address);
    }
}

void TServiceControl::PageLoaded() {
    m_adLoaded = true;
    m_wait.Wake();
    std::lock_guard lock(m_statusLock);
    // A page that finishes late must not replace a newer status, such as the one for a finished
    // start. The text is written directly because SetStatus would take m_statusLock a second time.
    if (m_statusText != M(kAdLoading)) return;
    m_statusText = M(kAdLoaded);
    m_view.SetStatusText(m_statusText);
}

// Only the proxy server pauses; the channel stays as it is. The callback must have finished its
// changes when it returns, since the server is switched on again right after it, and only if it
// was listening before.
void TServiceControl::EditServiceSettings(const std::function<void()>& editServiceSettings) {
    if (m_server.ConnectionCount() > 0 && !m_view.Confirm(M(kAskExit), Preselect::No)) return;
    const bool wasListening = m_server.Active();
    m_server.SetActive(false);
    editServiceSettings();
    if (wasListening) {
        try {
            m_server.SetActive(true);
        } catch (const std::exception& e) {
            ReportPortFailure(e.what());
        }
    }
    NoteListening();  // new ports, or proxies that stay off
    if (m_server.Active()) SetStatus(StartedText());
    // A proxy server that stays off can be restarted from the menu at once.
    UpdateRestartItem();
}

std::string TServiceControl::ErrorViewText() {
    const std::string log = ReadErrorLog();
    return log.empty() ? "[" + M(kNoErrorMessage) + "]" : log;
}

void TServiceControl::ClearErrors() {
    ClearErrorLog();
    SetStatus("");
}

// Returns a copy made under the lock, so a notice that replaces the address cannot disturb the
// caller's text.
std::string TServiceControl::AdUrl() const {
    std::lock_guard lock(m_adLock);
    return m_adUrl;
}

}  // namespace tarnwix
