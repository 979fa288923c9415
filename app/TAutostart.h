// "Start with the desktop session": the user's XDG autostart entry for the
// desktop program, ${XDG_CONFIG_HOME:-~/.config}/autostart/<app id>.desktop.
// Together with "start minimised" it gives the quiet start in the
// notification area at login.
#pragma once

#include <string>

namespace tarnwix {

class TAutostart {
public:
    // The application's id: the name of its desktop entry and icon.
    static constexpr const char* kAppId = "org.brindlecom.Tarnwix";
    // Seconds the session waits before starting it, so that the desktop's
    // notification area exists first (honoured by GNOME and alike; a
    // session that ignores the key starts it at once).
    static constexpr int kStartDelaySeconds = 5;

    // configHome: empty for ${XDG_CONFIG_HOME:-$HOME/.config}; program: the
    // executable the entry starts, empty for the one now running.
    explicit TAutostart(std::string configHome = {}, std::string program = {});

    std::string EntryPath() const;
    // An entry that the desktop's own settings switched off (Hidden=true or
    // X-GNOME-Autostart-enabled=false) counts as off.
    bool Enabled() const;
    // Writes (atomically) or removes the entry; false with error set when
    // that failed. Switching on an entry that is switched off rewrites it.
    bool SetEnabled(bool enabled, std::string& error);

    // The entry's text for this program.
    static std::string EntryText(const std::string& program);
    // The View menu item's caption in the language in force.
    static std::string Caption();

private:
    std::string m_configHome;
    std::string m_program;
};

}  // namespace tarnwix
