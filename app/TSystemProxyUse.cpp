/*
 * Points the desktop's proxy settings at the local proxies while these listen and the stored
 * switch is on, and puts the previous values back otherwise. Follow reads the switch afresh and
 * leads to Apply, to RestoreSaved or, with nothing changed, to neither; both run under m_lock,
 * which their callers take. Before a setting is first written, its previous value goes into the
 * store under SystemProxySavedKey, so a later run can undo what a crashed one left. That record is
 * deleted once the setting is restored, whereas m_applied lives in memory and covers this run
 * alone.
 */
#include "app/TSystemProxyUse.h"

#include "common/ErrorLog.h"
#include "common/ProcessValues.h"
#include "platform/SettingsIndex.h"
#include "platform/SettingsStore.h"

namespace tarnwix {

namespace {

bool SameProxy(const TOwnProxy& a, const TOwnProxy& b) {
    return a.host == b.host && a.httpPort == b.httpPort && a.socksPort == b.socksPort;
}

}  // namespace

TSystemProxyUse::TSystemProxyUse(std::string databasePath, Settings settings)
    : m_databasePath(std::move(databasePath)), m_settings(std::move(settings)) {
    if (m_settings.empty()) m_settings = DesktopProxySettings();
}

std::unique_ptr<SettingsStore> TSystemProxyUse::Store() const {
    return m_databasePath.empty() ? std::make_unique<SettingsStore>() : std::make_unique<SettingsStore>(m_databasePath);
}

bool TSystemProxyUse::Wanted() const {
    try {
        auto store = Store();
        if (!store->OpenKeyReadOnly(SettingsRoot)) return false;
        return store->FindBool(settings::UseSystemProxy).value_or(false);
    } catch (const std::exception&) {
        return false;  // a value of another kind: its line is written; off
    }
}

// Stores the switch and leaves the desktop as it is; a call of Follow must come after it to apply
// or restore, as in TServiceHost::SetUseAsSystemProxy.
bool TSystemProxyUse::SetWanted(bool on) {
    try {
        auto store = Store();
        if (!store->OpenKey(SettingsRoot, true)) return false;
        store->WriteBool(settings::UseSystemProxy, on);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

void TSystemProxyUse::Follow(bool listening, const TOwnProxy& ours) {
    std::lock_guard lock(m_lock);
    if (listening && Wanted()) {
        // A repeated call with the same host and ports writes nothing once a setting has been
        // applied. Moving from HTTP port 8080 to 8081 applies again, and while m_applied is empty
        // each call tries anew.
        if (m_applied.empty() || !SameProxy(ours, m_appliedProxy)) Apply(ours);
    } else {
        RestoreSaved();
    }
}

void TSystemProxyUse::RestoreLeftover() {
    std::lock_guard lock(m_lock);
    RestoreSaved();
}

std::vector<std::string> TSystemProxyUse::Applied() const {
    std::lock_guard lock(m_lock);
    return m_applied;
}

// Reads the store rather than m_applied, so it also names settings that an earlier run left
// unrestored; a store that cannot be read gives an empty list.
std::vector<std::string> TSystemProxyUse::Saved() const {
    try {
        auto store = Store();
        if (!store->OpenKeyReadOnly(settings::SystemProxySavedKey)) return {};
        return store->ValueNames();
    } catch (const std::exception&) {
        return {};
    }
}

void TSystemProxyUse::Apply(const TOwnProxy& ours) {
    m_applied.clear();
    for (const auto& setting : m_settings) {
        if (!setting->Present()) continue;
        const std::string name = setting->Name();
        try {
            // Saved once: a setting that already points at ours (written
            // before, or left by a crash) is never saved over what it was.
            auto store = Store();
            if (!store->OpenKey(settings::SystemProxySavedKey, true)) continue;
            if (!store->ValueExists(name)) {
                const std::optional<std::string> previous = setting->Save();
                if (!previous) {
                    FormatErrorText(nullptr, 0, "The system proxy setting of " + name + " could not be read");
                    continue;
                }
                store->WriteString(name, *previous);
            }
        } catch (const std::exception&) {
            continue;  // not saved, so not written: the store's line says why
        }
        if (setting->Apply(ours)) {
            m_applied.push_back(name);
        } else {
            FormatErrorText(nullptr, 0, "The system proxy setting of " + name + " could not be written");
        }
    }
    m_appliedProxy = ours;
}

void TSystemProxyUse::RestoreSaved() {
    // Cleared before anything can fail, so the next Follow that wants the proxy applies again even
    // with unchanged ports.
    m_applied.clear();
    try {
        auto store = Store();
        if (!store->OpenKey(settings::SystemProxySavedKey, false)) return;
        for (const std::string& name : store->ValueNames()) {
            for (const auto& setting : m_settings) {
                // A desktop this session cannot reach (no session bus, say)
                // keeps its record for a start that can.
                if (setting->Name() != name || !setting->Present()) continue;
                const std::optional<std::string> saved = store->FindString(name);
                if (saved && setting->Restore(*saved)) {
                    // Dropping the record lets the next Apply save the desktop's value afresh; if
                    // it stayed, a later restore would bring back an outdated one.
                    store->DeleteValue(name);
                } else {
                    FormatErrorText(nullptr, 0, "The system proxy setting of " + name + " could not be put back");
                }
            }
        }
    } catch (const std::exception&) {
        // The store's line is written; what is saved stays for the next try.
    }
}

}  // namespace tarnwix
