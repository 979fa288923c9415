/*
 * Moves the proxy settings, the relay list and the chosen relay between the settings store and the
 * process-wide values. Load fills m_proxy from the store and Store writes it back; both finish in
 * ApplySettings, which publishes the proxy and has LoadRelayList rebuild the choice. Each
 * operation opens a store of its own, so the object keeps none open between calls. m_lock guards
 * m_proxy and m_handlerLock the change handler.
 */
#include "channel/CommSettings.h"

#include "common/Defaults.h"
#include "common/ErrorLog.h"
#include "common/ProcessValues.h"
#include "common/TextHelpers.h"
#include "conn/RelaySettings.h"
#include "platform/SettingsIndex.h"
#include "platform/SettingsStore.h"
#include "platform/SystemProxy.h"

namespace tarnwix {

TCommSettings::TCommSettings(std::string databasePath, SystemProxyLookup systemProxy)
    : m_databasePath(std::move(databasePath)),
      m_systemProxy(systemProxy ? std::move(systemProxy)
                                : SystemProxyLookup([](const std::string& host) {
                                      return SystemProxyAddress(host);
                                  })) {}

std::unique_ptr<SettingsStore> TCommSettings::OpenStore() {
    return m_databasePath.empty() ? std::make_unique<SettingsStore>()
                                  : std::make_unique<SettingsStore>(m_databasePath);
}

TProxySettings TCommSettings::Proxy() const {
    std::lock_guard lock(m_lock);
    return m_proxy;
}

void TCommSettings::SetProxy(TProxySettings proxy) {
    std::lock_guard lock(m_lock);
    m_proxy = std::move(proxy);
}

// Starts from a default TProxySettings, so a missing key or value leaves its default. When a read
// throws, the fields read before it are kept and still published.
void TCommSettings::Load() {
    TProxySettings proxy;
    try {
        auto store = OpenStore();
        if (store->OpenKeyReadOnly(settings::ProxyKey)) {
            auto readText = [&](const char* name, std::string& into) {
                into = store->FindString(name).value_or(into);
            };
            readText(settings::ProxyHost, proxy.host);
            readText(settings::ProxyPort, proxy.port);
            readText(settings::ProxyUser, proxy.user);
            if (auto stored = store->FindString(settings::ProxyPassword)) proxy.password = DecodeBase64(*stored);
            proxy.useManual = store->FindBool(settings::ProxyUseManual).value_or(false);
        }
    } catch (const ECodeException&) {
        // A value of the wrong kind: its line is in the log; the rest stays.
    }
    SetProxy(proxy);
    ApplySettings();
}

// Writes what SetProxy and the choice hold in memory. After a false result, values written before
// the failure stay in the store and nothing is published.
bool TCommSettings::Store() {
    TProxySettings proxy = Proxy();
    auto store = OpenStore();
    try {
        if (store->OpenKey(settings::ProxyKey, true)) {
            auto writeText = [&](const char* name, const std::string& value) {
                if (!value.empty()) store->WriteString(name, value);
                else store->DeleteValue(name);
            };
            writeText(settings::ProxyHost, proxy.host);
            writeText(settings::ProxyPort, proxy.port);
            writeText(settings::ProxyUser, proxy.user);
            // Another product reads this key too: the password keeps its
            // stored form, Base64.
            writeText(settings::ProxyPassword, proxy.password.empty() ? "" : EncodeBase64(proxy.password));
            if (proxy.useManual) store->WriteBool(settings::ProxyUseManual, true);
            else store->DeleteValue(settings::ProxyUseManual);
        }
        store->CloseKey();
        if (!store->OpenKey(SettingsRoot, true)) return false;
        // The first entry, or no selection, is stored as no value at all; LoadRelayList turns a
        // missing value back into entry 0.
        if (m_choice.SelectedIndex() <= 0) store->DeleteValue(settings::Agent);
        else store->WriteString(settings::Agent, m_choice.SelectedText());
    } catch (const ECodeException&) {
        return false;
    }
    // Must follow the writes: it selects the relay again from the stored text.
    ApplySettings();
    return true;
}

// Changes memory only: the store keeps its values until Store runs. Host, port, user and password
// stay, so the manual proxy can be turned on again without retyping.
void TCommSettings::RestoreDefaults() {
    {
        std::lock_guard lock(m_lock);
        m_proxy.useManual = false;
    }
    m_choice.Select(0);
}

void TCommSettings::ApplySettings() {
    TProxySettings proxy = Proxy();
    if (proxy.useManual) {
        ProxyAddress.Set(proxy.host + ":" + proxy.port);
        ProxyUser.Set(proxy.user);
        ProxyPassword.Set(proxy.password);
    } else {
        ProxyAddress.Set(ReadSystemProxy().text);
    }
    LoadRelayList();
}

TCommSettings::SystemProxy TCommSettings::ReadSystemProxy() {
    SystemProxy result;
    result.text = m_systemProxy(RelayHost.Get());
    // A per-scheme list ("http=a:1;https=b:2") names the HTTPS proxy.
    auto at = result.text.find("https=");
    // For "http=a:1;https=b:2" the match is at 9, the rest from 15 is "b:2", and with no further
    // semicolon all of it is taken.
    if (at != std::string::npos) {
        std::string rest = result.text.substr(at + 6);
        result.text = rest.substr(0, rest.find(';'));
    }
    // This program set as the system proxy: the relay is reached without it.
    if (IsOwnProxyAddress(result.text)) result.text.clear();
    // Set after the check above, so this program's own address counts as no proxy.
    result.enabled = !result.text.empty();
    return result;
}

void TCommSettings::LoadRelayList() {
    bool agentStored = false;
    std::string agent;
    try {
        auto store = OpenStore();
        if (store->OpenKeyReadOnly(SettingsRoot)) {
            // A try of its own, so that an unreadable list does not keep the chosen relay from
            // being read.
            try {
                if (auto version = store->FindInteger(settings::ListsUpdated)) {
                    // Only a newer list that fits 16 bits replaces the one in memory: with version
                    // 5 loaded, a stored 7 is taken, while 5 or 70000 is ignored.
                    if (*version > RelayListVersion.load() && *version <= 0xFFFF) {
                        RelayListVersion = static_cast<std::uint16_t>(*version);
                        if (auto lists = store->FindString(settings::Lists)) RelayList.Set(DecodeBase64(*lists));
                    }
                }
            } catch (const ECodeException&) {
                // A stored list that cannot be read: the list in memory stays.
            }
            const std::optional<std::string> stored = store->FindString(settings::Agent);
            agentStored = stored.has_value();
            if (agentStored) agent = *stored;
        }
    } catch (const ECodeException&) {
    }
    m_choice.Fill(TRelayChoice::ItemsOf(RelayList.Get()));
    if (agentStored) m_choice.SelectText(agent);
    else m_choice.Select(0);
    // The handler runs on the calling thread with the lock held, so it must not call
    // SetChoiceChangedHandler itself.
    std::lock_guard handlerLock(m_handlerLock);
    if (m_choiceChanged) m_choiceChanged();
}

// Waits for a handler that is running on another thread; once this returns, the old one is no
// longer called. An empty function turns the notice off.
void TCommSettings::SetChoiceChangedHandler(std::function<void()> handler) {
    std::lock_guard handlerLock(m_handlerLock);
    m_choiceChanged = std::move(handler);
}

void TCommSettings::SaveRelayList() {
    try {
        auto store = OpenStore();
        if (!store->OpenKey(SettingsRoot, true)) return;
        // The list goes before its version: if this write throws, the new number is not stored
        // without its list.
        store->WriteString(settings::Lists, EncodeBase64(RelayList.Get()));
        store->WriteInteger(settings::ListsUpdated, RelayListVersion.load());
    } catch (const ECodeException&) {
        // Not stored: the list in memory stays in use.
    }
}

// Saving must come before loading: a higher version still in the store would bring the old list
// back. With 0 stored and 0 in memory, LoadRelayList keeps the default list and only rebuilds the
// choice.
void TCommSettings::ResetRelayList() {
    RelayList.Set(DefaultRelayList());
    RelayListVersion = 0;
    SaveRelayList();
    LoadRelayList();
}

}  // namespace tarnwix
