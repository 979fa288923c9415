/*
 * Moves the user name and password between a settings store and a StoredAccount, and checks
 * whether both fit a login. Loading turns the stored password text into plain text plus a
 * sealed-away flag; saving reads that flag to tell an unreadable password from a cleared one. Both
 * open the key before touching a value.
 */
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
    a.user = store.FindString(settings::User).value_or("");
    if (auto stored = store.FindString(settings::Password)) {
        StoredPassword password = PasswordFromStoredText(*stored);
        a.password = std::move(password.plain);
        a.passwordSealedAway = password.sealedAway;
    }
    store.CloseKey();
    return a;
}

bool SaveAccount(SettingsStore& store, const StoredAccount& account) {
    if (!store.OpenKey(SettingsRoot, true)) return false;
    if (account.user.empty()) {
        store.DeleteValue(settings::User);
    } else {
        store.WriteString(settings::User, account.user);
    }
    if (account.password.empty()) {
        if (!account.passwordSealedAway) store.DeleteValue(settings::Password);
    } else {
        // The old value is read before it is overwritten, because its form decides whether sealing
        // may create a key: absent or unprotected text allows it.
        const std::optional<std::string> stored = store.FindString(settings::Password);
        const KeyUse use = stored && IsProtectedPasswordText(*stored) ? KeyUse::ExistingOnly : KeyUse::MayCreate;
        store.WriteString(settings::Password, StoredPasswordText(account.password, DefaultSecretKeyPath(), use));
    }
    store.CloseKey();
    return true;
}

bool AccountFitsLogin(const StoredAccount& account) {
    // Fields 5 (account), 6 (Base64 password), 3 (one byte), 11 and 2 (two
    // bytes each), each with a tag and a length byte.
    const std::size_t body = 2 + account.user.size() + 2 + EncodeBase64(account.password).size() + 3 + 4 + 4;
    // A 20-byte user and 24 characters of Base64 give 15 + 20 + 24 = 59, which fits.
    return account.user.size() < 240 && body < 240;
}

}  // namespace tarnwix
