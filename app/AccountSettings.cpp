#include "app/AccountSettings.h"

#include "common/ProcessValues.h"
#include "common/TextHelpers.h"
#include "platform/ProtectedSecret.h"
#include "platform/SettingsIndex.h"
#include "platform/SettingsStore.h"

namespace tarnwix {

StoredAccount LoadAccount(SettingsStore& store) {
    StoredAccount a;
    if (!store.OpenKey(SettingsRoot, false)) return a;
    if (store.ValueExists(settings::User)) a.user = store.ReadString(settings::User);
    if (store.ValueExists(settings::Password))
        a.password = PasswordFromStoredText(store.ReadString(settings::Password));
    store.CloseKey();
    return a;
}

void SaveAccount(SettingsStore& store, const StoredAccount& account) {
    if (!store.OpenKey(SettingsRoot, true)) return;
    if (account.user.empty()) {
        store.DeleteValue(settings::User);
    } else {
        store.WriteString(settings::User, account.user);
    }
    if (account.password.empty()) {
        store.DeleteValue(settings::Password);
    } else {
        store.WriteString(settings::Password, StoredPasswordText(account.password));
    }
    store.CloseKey();
}

bool AccountFitsLogin(const StoredAccount& account) {
    // Fields 5 (account), 6 (Base64 password), 3 (one byte), 11 and 2 (two
    // bytes each), each with a tag and a length byte.
    const std::size_t body = 2 + account.user.size() + 2 + EncodeBase64(account.password).size() + 3 + 4 + 4;
    return account.user.size() < 240 && body < 240;
}

}  // namespace tarnwix
