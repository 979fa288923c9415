// The service account and its password in the settings store ("User" and
// "Password" under the settings root). The password is kept in its protected
// form; a value that holds plain Base64 of the password is still read.
#pragma once

#include <string>

namespace tarnwix {

class SettingsStore;

struct StoredAccount {
    std::string user;
    std::string password;
};

StoredAccount LoadAccount(SettingsStore& store);
// An empty field deletes its value.
void SaveAccount(SettingsStore& store, const StoredAccount& account);

// Whether the login can carry this account and password: its body must stay
// below 240 bytes.
bool AccountFitsLogin(const StoredAccount& account);

}  // namespace tarnwix
