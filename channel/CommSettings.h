// The way to the relay and the relay list, without the window: the proxy
// settings (system proxy, or an HTTP proxy the user names) as stored and as
// applied to the relay connection (ProxyAddress, ProxyUser, ProxyPassword),
// the relay choice, and the stored relay list (load a newer one, save, reset
// to the built-in list). The communication settings window shows and edits
// Proxy() and Choice() and calls Store on OK.
//
//   settings.Load();                  // at start-up: read the proxy key, apply
//   channel.SetRelayListHandler([&] { settings.SaveRelayList(); settings.LoadRelayList(); });
//   ... Choice().SelectedIndex(), Choice().Items()[i].agent   // the service start
//
// Every operation opens the settings store afresh, so any thread may call
// them; the proxy fields are guarded by one lock of their own.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "channel/RelayChoice.h"
#include "common/TObject.h"

namespace tarnwix {

class SettingsStore;

// What the proxy page of the window shows.
struct TProxySettings {
    bool useManual = false;  // false: the system's proxy
    std::string host;
    std::string port;
    std::string user;
    std::string password;
};

class TCommSettings : public TObject {
public:
    // The system's HTTP proxy for a relay host: "host:port", or empty for
    // none.
    using SystemProxyLookup = std::function<std::string(const std::string& relayHost)>;

    // databasePath: the settings store (empty: the user's own); systemProxy:
    // the lookup of the system's proxy (empty: the desktop's, via libproxy).
    explicit TCommSettings(std::string databasePath = {}, SystemProxyLookup systemProxy = {});

    // Reads the stored proxy settings (nothing stored: system proxy, empty
    // fields) and applies them with the stored relay list and choice.
    void Load();
    // Stores the proxy settings and the relay choice and applies them (OK of
    // the window). False, with nothing applied, when the product's key cannot
    // be opened. The new way takes effect at the channel's next connection.
    bool Store();
    // System proxy and the automatic choice, in the model only (stored on OK).
    void RestoreDefaults();

    TProxySettings Proxy() const;
    void SetProxy(TProxySettings proxy);
    TRelayChoice& Choice() { return m_choice; }

    // Sets ProxyAddress, ProxyUser and ProxyPassword from the model, then
    // LoadRelayList.
    void ApplySettings();
    struct SystemProxy {
        std::string text;  // "host:port", empty when none
        bool enabled = false;
    };
    SystemProxy ReadSystemProxy();
    // The lookup of the system's proxy this model uses (for a test of the way
    // to the relay with the settings as typed).
    const SystemProxyLookup& SystemProxyLookupFunction() const { return m_systemProxy; }
    // Adopts a stored relay list whose version is newer than the one held,
    // refills the choice and selects the stored one (item 0 when none stored).
    void LoadRelayList();
    // Stores RelayList and RelayListVersion; errors are ignored.
    void SaveRelayList();
    // The built-in list with version 0 (so the next login may bring the
    // relay's current list), stored and loaded.
    void ResetRelayList();

    // Called after every refill of Choice(), on the thread that refilled it
    // (a login refills it on the thread that logs in): a window queues its
    // own refill to its thread here. An empty function removes it; once that
    // returns, the handler is never called again.
    void SetChoiceChangedHandler(std::function<void()> handler);

private:
    std::unique_ptr<SettingsStore> OpenStore();

    const std::string m_databasePath;
    const SystemProxyLookup m_systemProxy;
    mutable std::mutex m_lock;  // m_proxy
    TProxySettings m_proxy;
    TRelayChoice m_choice;
    // Guards m_choiceChanged and serialises its calls with its replacement,
    // so a window that removes its handler is never called afterwards.
    std::mutex m_handlerLock;
    std::function<void()> m_choiceChanged;
};

}  // namespace tarnwix
