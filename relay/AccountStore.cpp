/*
 * Turns passwords into libsodium hash strings and checks them; each string carries its own salt
 * and cost settings, so nothing else is needed to verify it later.
 */
#include "relay/AccountStore.h"

#include <sodium.h>

#include <stdexcept>

namespace tarnwix::relay {

std::string AccountStore::HashPassword(const std::string& password) {
    char hash[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str(hash, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                          crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0) {
        throw std::runtime_error("out of memory while hashing a password");
    }
    // The hash is NUL-terminated text, so the returned string ends there, not at the array's size.
    return hash;
}

bool AccountStore::VerifyPassword(const std::string& hash, const std::string& password) {
    return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

}  // namespace tarnwix::relay
