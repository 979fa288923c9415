// The protection key in the desktop's secret service (the freedesktop Secret
// Service: GNOME Keyring, KWallet), through libsecret. Each key file path names
// one key there, so two settings folders never share a key.
#pragma once

#include <optional>
#include <string>

namespace tarnwix {

class SecretServiceKey {
public:
    enum class Lookup { Found, Missing, Unavailable };

    // Whether this session offers a message bus at all. Without one (a headless
    // tarnwixd, a test) nothing is asked, so no bus is ever launched for us.
    static bool SessionBusPresent();

    // The key stored for `keyPath` (raw bytes in `key`), Missing when the
    // service has none, Unavailable when the service cannot be asked.
    static Lookup Find(const std::string& keyPath, std::string& key);
    // Stores the key for `keyPath`, replacing one stored before.
    static bool Store(const std::string& keyPath, const std::string& key);
    static void Remove(const std::string& keyPath);
};

}  // namespace tarnwix
