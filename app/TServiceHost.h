// The service without its face: what the desktop program and tarnwixd both
// own from start-up to exit. The constructor is start-up's "build the
// defaults" step (the provider description, the built-in relay list, the
// client channel, and the local proxy server with its stored ports, neither
// connected nor listening); LoadSettings is what the settings dialogs load
// when they are created (the account, the way to the relay and the relay
// list, the service ports and port mappings, the start-minimised mark);
// Attach binds the service
// control to the face that shows it and sets the notice handler.
//
//   TServiceHost host;                 // after the message language is chosen
//   ... single-instance check (the desktop program) ...
//   TServiceControl& control = host.Attach(view);
//   host.LoadSettings();
//   control.StartHook();
//
// Everything here is created and used on the main thread; the models it
// exposes say themselves which of their operations other threads may call.
#pragma once

#include <memory>
#include <string>

#include "app/TAccountSettings.h"
#include "app/TNetworkReaction.h"
#include "app/TServiceControl.h"
#include "app/TSystemProxyUse.h"
#include "channel/CommSettings.h"
#include "proxy/TServiceSettings.h"
#include "proxy/DataPlane.h"

namespace tarnwix {

struct ServiceHostOptions {
    TChannelTimings channelTimings;
    // The settings database; empty: the user's own.
    std::string databasePath;
    // Where mapped host names are pointed at 127.0.0.1.
    std::string hostsPath = TARNWIX_HOSTS_FILE;
    // The system's proxy for a relay host; empty: the desktop's.
    TCommSettings::SystemProxyLookup systemProxy;
    // The waits of the first start.
    StartHookTimes startHookTimes;
    // The desktop proxy settings that "use as system proxy" writes; empty:
    // every kind this program knows (GNOME's, KDE's).
    std::function<TSystemProxyUse::Settings()> desktopProxySettings;
    // Whether the channel is tested at once when the network changes or the
    // machine wakes (from Attach to Detach), and the watcher's waits.
    bool watchNetwork = true;
    TNetworkWatchTimings networkWatchTimings;
};

class TServiceHost {
public:
    explicit TServiceHost(ServiceHostOptions options = {});
    // Detach, and the relay-list handler is removed: nothing is left running
    // into the models.
    ~TServiceHost();
    TServiceHost(const TServiceHost&) = delete;
    TServiceHost& operator=(const TServiceHost&) = delete;

    // The service control shown by view (which must outlive the host or be
    // detached by the host's end), the notice handler, the proxy server's
    // notice of a busy port, and the network watch. Once.
    TServiceControl& Attach(IServiceView& view, IMainThreadWait* wait = nullptr);
    // The face goes: the network watch, the notice handler and the busy-port
    // notice are removed, the proxy server and the channel stop, and the
    // service control ends (waiting for a start that still runs).
    void Detach();
    // Loads the stored account into the channel, the way to the relay with
    // the relay list and the relay choice, and the service settings with
    // their port mappings (switched on in the hosts file). Once.
    void LoadSettings();

    // The start-minimised mark: used by the next first start and stored as
    // "State" (1 or 0). False when the store could not be written.
    bool SetStartMinimised(bool on);
    // Desktop notifications on or off: used at once and stored as
    // "Notifications" (1 or 0; absent means on). False when the store could
    // not be written.
    bool SetNotificationsOn(bool on);

    IRelayChannel& Channel() { return m_channel; }
    TAccountSettings& AccountSettings() { return m_account; }
    IProxyServer& Server() { return m_server; }
    TCommSettings& CommSettings() { return m_comm; }
    TServiceSettings& ServiceSettings() { return m_serviceSettings; }
    // Valid after Attach.
    TServiceControl& Control() { return *m_control; }
    // The settings database ("" for the user's own).
    const std::string& DatabasePath() const { return m_options.databasePath; }

    // The relay entries of the relay list in use and the chosen position.
    RelayChoice CurrentRelayChoice();

    // "Use as system proxy" (stored as "UseSystemProxy"): the desktop's
    // proxy settings point at the local proxies while they listen. Setting
    // it applies or restores at once. False when the store could not be written.
    bool UseAsSystemProxy() const { return m_systemProxyUse.Wanted(); }
    bool SetUseAsSystemProxy(bool on);
    TSystemProxyUse& SystemProxyUse() { return m_systemProxyUse; }

    // The open local connections, oldest first, and closing one by its id
    // (false when it has ended); any thread.
    std::vector<TConnectionInfo> Connections() { return m_plane.Service().Connections(); }
    bool CloseConnection(std::uint64_t id) { return m_plane.Service().CloseConnection(id); }

private:
    // The ports the system proxy of this program would name; the relay
    // connection ignores a system proxy on one of them.
    void NoteOwnPorts();
    void FollowListening();
    // Writes a switch below SettingsRoot as 1 or 0; false when the store could not be written.
    bool StoreSwitch(const char* name, bool on);

    const ServiceHostOptions m_options;
    // The data plane, and its channel and server as the program sees them.
    TDataPlane m_plane;
    IRelayChannel& m_channel;
    IProxyServer& m_server;
    TAccountSettings m_account;
    TServiceSettings m_serviceSettings;
    TCommSettings m_comm;
    std::unique_ptr<TServiceControl> m_control;
    std::unique_ptr<TNetworkReaction> m_networkReaction;
    TSystemProxyUse m_systemProxyUse;
};

}  // namespace tarnwix
