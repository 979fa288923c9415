#include "app/TAccountSettings.h"

#include <exception>
#include <memory>

#include "Deployment.h"
#include "channel/RelayChannel.h"
#include "common/ErrorLog.h"
#include "common/MessageTable.h"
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
    m_sealedAway = account.passwordSealedAway;
    m_channel.SetAccount(account.user, account.password);
    return account;
}

bool TAccountSettings::Store(const StoredAccount& typed) {
    StoredAccount account = typed;
    // A password given again replaces the one sealed away (for this run at
    // least); an empty field keeps it stored and still unknown.
    account.passwordSealedAway = m_sealedAway && account.password.empty();
    m_sealedAway = account.passwordSealedAway;
    bool stored = true;
    try {
        stored = SaveAccount(*OpenStore(m_databasePath), account);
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

StoredAccount TAccountSettings::InUse() const {
    return {m_channel.Account(), m_channel.Password(), m_sealedAway.load()};
}

std::string TAccountSettings::SealedAwayText() {
    return OwnText(
        "The stored password cannot be opened: the desktop's keyring is locked or missing. Unlock the keyring and "
        "restart, or enter the password again",
        "无法读取保存的密码：桌面的密钥环已锁定或不存在。请解锁密钥环后重启，或重新输入密码");
}

std::string TAccountSettings::RegisterPageAddress() {
    std::string site = deployment::SiteAddress;
    while (!site.empty() && site.back() == '/') site.pop_back();
    return site + "/main.asp?Query=Register";
}

}  // namespace tarnwix
