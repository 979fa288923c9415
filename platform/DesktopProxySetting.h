// The desktop's own proxy setting, the one the user's other programs read
// (browsers, the desktop's network tools): written to point at this program's
// local proxies and put back afterwards. One class per kind of desktop
// setting (GnomeProxySetting.h, KdeProxySetting.h).
//
// Threads: one call at a time per object; the caller serialises them.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarnwix {

// Where this program's proxies listen.
struct TOwnProxy {
    std::string host = "127.0.0.1";
    int httpPort = 8080;
    int socksPort = 1080;
};

class IDesktopProxySetting {
public:
    virtual ~IDesktopProxySetting() = default;
    // A short name ("GNOME", "KDE"): the name of its saved record.
    virtual std::string Name() const = 0;
    // Whether this session has the setting at all (its schema or its desktop).
    virtual bool Present() const = 0;
    // The setting as it is now, as a text that Restore takes back; nullopt
    // when it cannot be read (then nothing is to be written either).
    virtual std::optional<std::string> Save() = 0;
    // Points the setting at ours: manual mode, HTTP and HTTPS to the HTTP
    // port, SOCKS to the SOCKS port, loopback and the local networks kept
    // direct. False when it could not be written.
    virtual bool Apply(const TOwnProxy& ours) = 0;
    // Puts back what Save returned. False when it could not be written (or
    // the record is not one of ours).
    virtual bool Restore(const std::string& record) = 0;
};

// The addresses that never go through a proxy: loopback and the local
// networks, in the notation both desktops take ("127.0.0.0/8").
const std::vector<std::string>& DirectNetworks();

// The settings of every desktop kind this program can set: GNOME's
// GSettings and KDE's kioslaverc (in the user's configuration directory).
std::vector<std::unique_ptr<IDesktopProxySetting>> DesktopProxySettings();

}  // namespace tarnwix
