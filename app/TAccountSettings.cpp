#include "app/TAccountSettings.h"

#include <exception>
#include <memory>

#include "Deployment.h"
#include "channel/RelayChannel.h"
#include "common/ErrorLog.h"
#include "platform/SettingsStore.h"

namespace tarnwix {

namespace {

std::unique_ptr<SettingsStore> OpenStore(const std::string& path) {
    return path.empty() ? std::make_unique<SettingsStore>() : std::make_unique<SettingsStore>(path);
}

}  // namespace

TAccountSettings::TAccountSettings(IRelayChannel& channel, std::string databasePath)
    : m_channel(channel), m_databasePath(std::move(databasePath)) {}

StoredAccount TAccountSettings::Load() {
    StoredAccount account;
    try {
        account = LoadAccount(*OpenStore(m_databasePath));
    } catch (const std::exception&) {
        // An unreadable store leaves the fields empty; a store failure has
        // logged its own line.
        account = {};
    }
    m_channel.SetAccount(account.user, account.password);
    return account;
}

bool TAccountSettings::Store(const StoredAccount& account) {
    bool stored = true;
    try {
        SaveAccount(*OpenStore(m_databasePath), account);
    } catch (const ECodeException&) {
        stored = false;  // the store has logged the line
    } catch (const std::exception& e) {
        // No key to protect the password with.
        FormatErrorText(nullptr, code::None, std::string("The account was not stored: ") + e.what());
        stored = false;
    }
    m_channel.SetAccount(account.user, account.password);
    return stored;
}

StoredAccount TAccountSettings::InUse() const { return {m_channel.Account(), m_channel.Password()}; }

std::string TAccountSettings::RegisterPageAddress() {
    std::string site = deployment::SiteAddress;
    while (!site.empty() && site.back() == '/') site.pop_back();
    return site + "/main.asp?Query=Register";
}

}  // namespace tarnwix
