// "Use as system proxy": while the local proxies listen and the user wants
// it, the desktop's proxy settings point at them; the settings that were
// there before are saved in the settings store first and put back when the
// proxies stop, when the program ends and, after a crash, at the next start.
//
//   TSystemProxyUse use(databasePath);
//   use.RestoreLeftover();               // start-up
//   use.Follow(server.Active(), ours);   // whenever the proxies start or stop
//   use.SetWanted(true);                 // the menu's check mark, stored
//
// Threads: any; one lock serialises the calls (the service starts on the
// shell worker, the menu runs on the main thread).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/DesktopProxySetting.h"

namespace tarnwix {

class SettingsStore;

class TSystemProxyUse {
public:
    using Settings = std::vector<std::unique_ptr<IDesktopProxySetting>>;
    // databasePath: the settings store (empty: the user's own); settings: the
    // desktop settings to write (empty: every kind this program knows).
    explicit TSystemProxyUse(std::string databasePath = {}, Settings settings = {});

    // The stored wish ("UseSystemProxy"), off when never stored.
    bool Wanted() const;
    // Stores the wish; false when the store could not be written. Nothing
    // else changes until the next Follow.
    bool SetWanted(bool on);
    // The proxies listen at ours (or not): with the wish, every desktop
    // setting present here is saved (once) and pointed at ours; otherwise
    // whatever is saved is put back.
    void Follow(bool listening, const TOwnProxy& ours);
    // Puts back every saved setting (what a run that crashed left).
    void RestoreLeftover();
    // The desktop settings that point at ours now, by name.
    std::vector<std::string> Applied() const;
    // The desktop settings whose previous values are saved and not yet put
    // back (one this session cannot reach stays so), by name.
    std::vector<std::string> Saved() const;

private:
    std::unique_ptr<SettingsStore> Store() const;
    void Apply(const TOwnProxy& ours);
    void RestoreSaved();

    const std::string m_databasePath;
    Settings m_settings;
    mutable std::mutex m_lock;
    // The last ports written (a change of port writes them again).
    std::vector<std::string> m_applied;
    TOwnProxy m_appliedProxy;
};

}  // namespace tarnwix
