/*
 * Seals and opens secrets with libsodium's secretbox, and finds or makes the key for it. Sealing
 * and opening both get the key through LoadOrCreateKey, which asks the secret service first and
 * turns to the key file only when the service cannot be used. Opening never creates a key; sealing
 * does so only with MayCreate. The password functions add Base64 around the same sealed bytes.
 */
#include "platform/ProtectedSecret.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include "common/TextHelpers.h"
#include "platform/SecretServiceKey.h"

namespace tarnwix {

namespace {

const std::string kMagic = "TWX1";

std::string ConfigDir() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    // An empty variable counts as unset. Without HOME as well, the result is "./.config", relative
    // to the working directory.
    if (xdg && *xdg) return std::string(xdg);
    const char* home = std::getenv("HOME");
    return std::string(home && *home ? home : ".") + "/.config";
}

// Loops because a read may return less than asked. On false the buffer may hold part of a key and
// must not be used.
bool ReadKey(const std::string& path, unsigned char* key) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::size_t got = 0;
    while (got < crypto_secretbox_KEYBYTES) {
        const ssize_t n = ::read(fd, key + got, crypto_secretbox_KEYBYTES - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return got == crypto_secretbox_KEYBYTES;
}

// The user's key file; created whole under a temporary name and linked into
// place, so two processes starting at once agree on one key.
bool LoadOrCreateKeyFile(const std::string& path, bool create, unsigned char* key) {
    if (ReadKey(path, key)) return true;
    if (!create) return false;
    // Only the last two levels are made: for ~/.config/Brindlecom/secret.key, .config and
    // Brindlecom. Errors from mkdir are ignored, since a directory that is still missing makes the
    // open below fail.
    const std::string dir = path.substr(0, path.find_last_of('/'));
    if (!dir.empty() && dir != path) {
        const std::string parent = dir.substr(0, dir.find_last_of('/'));
        ::mkdir(parent.c_str(), 0700);
        ::mkdir(dir.c_str(), 0700);
    }
    unsigned char fresh[crypto_secretbox_KEYBYTES];
    crypto_secretbox_keygen(fresh);
    const std::string temp = path + ".tmp" + std::to_string(::getpid());
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    // Synced before the link, so that the final name does not appear ahead of the key's bytes.
    const bool written = ::write(fd, fresh, sizeof fresh) == static_cast<ssize_t>(sizeof fresh) && ::fsync(fd) == 0;
    ::close(fd);
    // link, unlike rename, fails when the name exists, so a key that another process has just
    // placed is not replaced.
    const bool linked = written && ::link(temp.c_str(), path.c_str()) == 0;
    ::unlink(temp.c_str());
    sodium_memzero(fresh, sizeof fresh);
    (void)linked;  // lost the race or linked: either way the key on disk is the one
    // Reads the file instead of using fresh, because the key there may be the other process's.
    return ReadKey(path, key);
}

bool TakeServiceKey(const std::string& found, unsigned char* key) {
    if (found.size() != crypto_secretbox_KEYBYTES) return false;
    std::copy(found.begin(), found.end(), key);
    return true;
}

// The key in the secret service: the one stored there; else the key file's,
// moved there (the file is removed once the service holds it); else a new one.
// Stored, then read back, so that two processes that create a key at once
// both use the one the service kept. nullopt: the service cannot be used.
std::optional<bool> LoadOrCreateServiceKey(const std::string& path, bool create, unsigned char* key) {
    std::string found;
    const auto lookup = SecretServiceKey::Find(path, found);
    if (lookup == SecretServiceKey::Lookup::Unavailable) return std::nullopt;
    // A stored value of the wrong size gives false, not nullopt, so the caller neither turns to
    // the key file nor overwrites the entry.
    if (lookup == SecretServiceKey::Lookup::Found) return TakeServiceKey(found, key);

    unsigned char fileKey[crypto_secretbox_KEYBYTES];
    const bool fromFile = ReadKey(path, fileKey);
    // The service answered, but there is no key and none may be made: a final no.
    if (!fromFile && !create) return false;
    if (!fromFile) crypto_secretbox_keygen(fileKey);
    const std::string candidate(reinterpret_cast<const char*>(fileKey), sizeof fileKey);
    sodium_memzero(fileKey, sizeof fileKey);
    if (!SecretServiceKey::Store(path, candidate) ||
        SecretServiceKey::Find(path, found) != SecretServiceKey::Lookup::Found || !TakeServiceKey(found, key)) {
        return std::nullopt;
    }
    // If the service kept another process's key, found differs from candidate and the file stays,
    // since its key may have sealed earlier values.
    if (fromFile && found == candidate) ::unlink(path.c_str());
    return true;
}

bool LoadOrCreateKey(const std::string& path, bool create, unsigned char* key) {
    if (sodium_init() < 0) return false;
    // The condition tests whether the service could be used, not whether it gave a key: a
    // contained false is returned as it is.
    if (auto inService = LoadOrCreateServiceKey(path, create, key)) return *inService;
    return LoadOrCreateKeyFile(path, create, key);
}

}  // namespace

std::string DefaultSecretKeyPath() { return ConfigDir() + "/Brindlecom/secret.key"; }

std::string ProtectSecret(const std::string& plain, const std::string& keyPath, KeyUse use) {
    unsigned char key[crypto_secretbox_KEYBYTES];
    if (!LoadOrCreateKey(keyPath, use == KeyUse::MayCreate, key)) throw std::runtime_error("no secret key at " + keyPath);
    std::string out = kMagic;
    // Magic, nonce, MAC and ciphertext in a row: a 10-byte secret takes 4 + 24 + 16 + 10 = 54
    // bytes. The size must be final here, as nonce points into out.
    out.resize(kMagic.size() + crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size());
    auto* nonce = reinterpret_cast<unsigned char*>(out.data() + kMagic.size());
    // Random for each seal: two messages under one key must not share a nonce. Sealing the same
    // text twice therefore gives different bytes.
    randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES, reinterpret_cast<const unsigned char*>(plain.data()),
                          plain.size(), nonce, key);
    sodium_memzero(key, sizeof key);
    return out;
}

// The least length is that of a sealed empty secret; it also keeps the subtraction in
// UnprotectSecret from wrapping below zero.
bool IsProtectedForm(const std::string& bytes) {
    return bytes.size() >= kMagic.size() + crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES &&
           bytes.compare(0, kMagic.size(), kMagic) == 0;
}

std::optional<std::string> UnprotectSecret(const std::string& sealed, const std::string& keyPath) {
    const std::size_t head = kMagic.size() + crypto_secretbox_NONCEBYTES;
    if (!IsProtectedForm(sealed)) return std::nullopt;
    unsigned char key[crypto_secretbox_KEYBYTES];
    // Never creates: a new key could not open what an older one sealed.
    if (!LoadOrCreateKey(keyPath, false, key)) return std::nullopt;
    const auto* nonce = reinterpret_cast<const unsigned char*>(sealed.data() + kMagic.size());
    std::string plain(sealed.size() - head - crypto_secretbox_MACBYTES, '\0');
    const int r = crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()),
                                             nonce + crypto_secretbox_NONCEBYTES, sealed.size() - head, nonce, key);
    sodium_memzero(key, sizeof key);
    // The MAC did not match: another key or altered bytes. What is in plain is not returned.
    if (r != 0) return std::nullopt;
    return plain;
}

std::string StoredPasswordText(const std::string& plain, const std::string& keyPath, KeyUse use) {
    return EncodeBase64(ProtectSecret(plain, keyPath, use));
}

bool IsProtectedPasswordText(const std::string& stored) { return IsProtectedForm(DecodeBase64(stored)); }

StoredPassword PasswordFromStoredText(const std::string& stored, const std::string& keyPath) {
    const std::string bytes = DecodeBase64(stored);
    if (!IsProtectedForm(bytes)) return {bytes, false};
    if (auto plain = UnprotectSecret(bytes, keyPath)) return {std::move(*plain), false};
    // UnprotectSecret does not tell a key that cannot be had from one that does not fit, so both
    // end here as sealedAway.
    return {{}, true};
}

}  // namespace tarnwix
