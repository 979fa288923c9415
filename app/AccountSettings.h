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
    // The stored password is sealed with a key that cannot be reached now
    // (the keyring is locked or missing): password is empty, and an empty
    // password leaves the stored one as it is.
    bool passwordSealedAway = false;
};

StoredAccount LoadAccount(SettingsStore& store);
// An empty field deletes its value, except a password sealed away. A password
// is sealed with the key in use; where the store holds a sealed password, no
// new key is ever made (raises std::runtime_error when the key is not at hand).
// False when the store cannot be opened (nothing is stored then).
bool SaveAccount(SettingsStore& store, const StoredAccount& account);

// Whether the login can carry this account and password: its body must stay
// below 240 bytes.
bool AccountFitsLogin(const StoredAccount& account);

}  // namespace tarnwix
