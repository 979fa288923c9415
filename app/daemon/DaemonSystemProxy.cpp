/*
 * Stores or prints the wish to use the system proxy and, where it can, carries it out at once
 * through TSystemProxyUse. The wish is stored first, so a failing store leaves the desktop's
 * settings untouched. After that, "on" depends on whether the HTTP port is in use, and "off" puts
 * the saved settings back and reports those still waiting.
 */
#include "app/daemon/DaemonSystemProxy.h"

#include <iostream>

#include "common/ProcessValues.h"
#include "common/SocketHelpers.h"
#include "platform/SettingsIndex.h"
#include "platform/SettingsStore.h"

namespace tarnwix {

namespace {

// The ports tarnwixd serves on, as stored.
TOwnProxy StoredProxy() {
    TOwnProxy ours;
    ours.httpPort = settings::DefaultHttpPort;
    ours.socksPort = settings::DefaultSocksPort;
    try {
        SettingsStore store;
        if (store.OpenKeyReadOnly(SettingsRoot)) {
            // Each port is assigned as it is read, so an exception at the second keeps the first
            // one's stored value.
            ours.httpPort = store.FindInteger(settings::HttpPort).value_or(ours.httpPort);
            ours.socksPort = store.FindInteger(settings::SocksPort).value_or(ours.socksPort);
        }
    } catch (const std::exception&) {
        // A value of another kind: the defaults.
    }
    return ours;
}

std::string Names(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
    return text;
}

}  // namespace

int RunSystemProxyCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                          TSystemProxyUse::Settings settings) {
    TSystemProxyUse use({}, std::move(settings));
    if (args.empty()) {
        out << "system proxy: " << (use.Wanted() ? "on" : "off") << "\n";
        return 0;
    }
    if (args.size() != 1 || (args[0] != "on" && args[0] != "off")) {
        err << "usage: tarnwixd system-proxy on|off\n";
        return 2;
    }
    const bool on = args[0] == "on";
    if (!use.SetWanted(on)) {
        err << "The settings store cannot be opened\n";
        return 1;
    }
    if (!on) {
        use.RestoreLeftover();
        // Asked after the restore, so it names just the settings that could not be put back.
        const std::vector<std::string> left = use.Saved();
        if (left.empty()) {
            out << "system proxy: off; the desktop's previous proxy settings are back\n";
        } else {
            out << "system proxy: off; the previous settings of " << Names(left)
                << " are put back at the next start in a session that reaches them\n";
        }
        return 0;
    }
    const TOwnProxy ours = StoredProxy();
    // A free port means that nothing listens there, and pointing the desktop at it would cut off
    // its connections.
    if (IsPortFree(ours.httpPort)) {
        out << "system proxy: on from tarnwixd's next start\n";
        return 0;
    }
    use.Follow(true, ours);
    // Read back after Follow because the wish can be stored while no desktop setting was written;
    // that still counts as success.
    const std::vector<std::string> applied = use.Applied();
    if (applied.empty()) {
        out << "system proxy: on, but this session has no proxy setting that tarnwixd can write\n";
    } else {
        out << "system proxy: on (" << Names(applied) << ")\n";
    }
    return 0;
}

}  // namespace tarnwix
