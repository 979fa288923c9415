#include "app/TServiceHost.h"

#include "common/Defaults.h"
#include "common/ProcessValues.h"
#include "platform/SettingsIndex.h"
#include "platform/SettingsStore.h"
#include "platform/SystemProxy.h"

namespace tarnwix {

namespace {

std::unique_ptr<SettingsStore> OpenStore(const std::string& databasePath) {
    return databasePath.empty() ? std::make_unique<SettingsStore>() : std::make_unique<SettingsStore>(databasePath);
}

// The proxy server's ports as stored ("SocksPort", "HTTPPort"); the built-in
// 1080 and 8080 stay where none is stored.
void LoadStoredPorts(SettingsStore& store, IProxyServer& server) {
    if (!store.OpenKey(SettingsRoot, false)) return;
    if (auto port = store.FindInteger(settings::SocksPort)) server.SetSocksPort(*port);
    if (auto port = store.FindInteger(settings::HttpPort)) server.SetHttpPort(*port);
    store.CloseKey();
}

}  // namespace

TServiceHost::TServiceHost(ServiceHostOptions options)
    : m_options((InstallDefaults(), std::move(options))),
      m_plane(m_options.channelTimings),
      m_channel(m_plane.Channel()),
      m_server(m_plane.Server()),
      m_account(m_channel, m_options.databasePath),
      m_serviceSettings(m_server, m_options.databasePath, m_options.hostsPath),
      m_comm(m_options.databasePath, m_options.systemProxy),
      m_systemProxyUse(m_options.databasePath,
                       m_options.desktopProxySettings ? m_options.desktopProxySettings() : TSystemProxyUse::Settings{}) {
    try {
        LoadStoredPorts(*OpenStore(m_options.databasePath), m_server);
    } catch (const std::exception&) {
        // A value of another kind: the error line is written; the defaults stay.
    }
    NoteOwnPorts();
}

TServiceHost::~TServiceHost() {
    Detach();
    m_channel.SetRelayListHandler(nullptr);
}

TServiceControl& TServiceHost::Attach(IServiceView& view, IMainThreadWait* wait) {
    m_control = std::make_unique<TServiceControl>(
        m_channel, m_server, view, [this] { return CurrentRelayChoice(); }, &m_serviceSettings, wait,
        m_options.startHookTimes);
    m_control->SetPasswordSealedAway([this] { return m_account.PasswordSealedAway(); });
    m_server.SetPortBusyNotice(
        [control = m_control.get()](const std::string& text) { control->ReportPortFailure(text); });
    NoticeHandler.Set([control = m_control.get()](const std::string& notice) { control->HandleNotice(notice); });
    m_control->SetListeningObserver([this](bool) { FollowListening(); });
    if (m_options.watchNetwork)
        m_networkReaction = std::make_unique<TNetworkReaction>(m_channel, m_options.networkWatchTimings);
    return *m_control;
}

void TServiceHost::Detach() {
    // No new test starts; one that runs ends with the channel's stop below.
    if (m_networkReaction) m_networkReaction->Stop();
    NoticeHandler.Set(nullptr);
    m_server.SetPortBusyNotice(nullptr);
    // No connection thread or login may still be showing something through
    // the control when it ends.
    m_server.SetActive(false);
    m_channel.Activate(false);
    m_networkReaction.reset();
    m_control.reset();
    // An end without the control's exit (a test's) still puts the desktop back.
    if (!m_systemProxyUse.Applied().empty()) FollowListening();
}

void TServiceHost::LoadSettings() {
    m_account.Load();
    try {
        auto store = OpenStore(m_options.databasePath);
        if (m_control && store->OpenKey(SettingsRoot, false)) {
            if (auto state = store->FindInteger(settings::State)) m_control->SetStartMinimised(*state != 0);
            if (auto on = store->FindInteger(settings::Notifications)) m_control->SetNotificationsOn(*on != 0);
        }
    } catch (const std::exception&) {
        // As above: start-minimised stays off.
    }
    // A list that a login brings is stored and loaded again.
    m_comm.Load();
    m_channel.SetRelayListHandler([this] {
        m_comm.SaveRelayList();
        m_comm.LoadRelayList();
    });
    m_serviceSettings.Load();
    NoteOwnPorts();
    // What a run that crashed left pointing at itself; the service's start
    // points it at ours again when that is wanted.
    m_systemProxyUse.RestoreLeftover();
}

bool TServiceHost::SetUseAsSystemProxy(bool on) {
    const bool stored = m_systemProxyUse.SetWanted(on);
    FollowListening();
    return stored;
}

void TServiceHost::NoteOwnPorts() {
    std::vector<int> ports = m_plane.Service().Bindings();
    ports.push_back(m_server.SocksPort());
    ports.push_back(m_server.HttpPort());
    SetOwnProxyPorts(std::move(ports));
}

void TServiceHost::FollowListening() {
    NoteOwnPorts();
    TOwnProxy ours;
    ours.httpPort = m_server.HttpPort();
    ours.socksPort = m_server.SocksPort();
    m_systemProxyUse.Follow(m_server.Active(), ours);
}

bool TServiceHost::StoreSwitch(const char* name, bool on) {
    try {
        auto store = OpenStore(m_options.databasePath);
        if (!store->OpenKey(SettingsRoot, true)) return false;
        store->WriteInteger(name, on ? 1 : 0);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool TServiceHost::SetStartMinimised(bool on) {
    if (m_control) m_control->SetStartMinimised(on);
    return StoreSwitch(settings::State, on);
}

bool TServiceHost::SetNotificationsOn(bool on) {
    if (m_control) m_control->SetNotificationsOn(on);
    return StoreSwitch(settings::Notifications, on);
}

RelayChoice TServiceHost::CurrentRelayChoice() {
    RelayChoice choice;
    for (const TRelayChoiceItem& item : m_comm.Choice().Items()) {
        choice.entries.push_back(item.agent);
        choice.names.push_back(item.text);
    }
    choice.chosen = m_comm.Choice().SelectedIndex();
    return choice;
}

}  // namespace tarnwix
