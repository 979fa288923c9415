// The system proxy of GNOME and of the desktops that read its GSettings
// schema org.gnome.system.proxy ("mode", "ignore-hosts" and the children
// "http", "https", "socks" with "host" and "port"), written through GIO, so
// through whatever backend the session uses (dconf on a desktop).
#pragma once

#include "platform/DesktopProxySetting.h"

namespace tarnwix {

class TGnomeProxySetting : public IDesktopProxySetting {
public:
    std::string Name() const override { return "GNOME"; }
    // The schema is installed, the session's backend keeps what is written
    // (not GLib's in-memory stand-in) and a session bus is there to reach it.
    bool Present() const override;
    // One line per key: "schema key value", the value as GVariant text, or
    // "-" for a key the user never set (restored as the schema's default).
    std::optional<std::string> Save() override;
    bool Apply(const TOwnProxy& ours) override;
    bool Restore(const std::string& record) override;
};

}  // namespace tarnwix
