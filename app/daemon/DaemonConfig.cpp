#include "app/daemon/DaemonConfig.h"

#include <iostream>

#include "app/AccountSettings.h"
#include "common/Defaults.h"
#include "common/ProcessValues.h"
#include "common/TextHelpers.h"
#include "platform/SettingsIndex.h"
#include "platform/SettingsStore.h"
#include "proxy/PortText.h"

namespace tarnwix {

namespace {

constexpr const char* kUsage =
    "usage: tarnwixd                       run the service\n"
    "       tarnwixd config account <account>   set the account; the password is read from\n"
    "                                       standard input (an empty line: no password)\n"
    "       tarnwixd config relay <name>|auto   choose a relay by its display name\n"
    "       tarnwixd config ports <socks> <http>\n"
    "       tarnwixd config show\n";

bool ValidPort(const std::string& text, int& port) {
    const auto n = PortNumber(text);
    if (!n || *n < 1 || *n > 65535) return false;
    port = *n;
    return true;
}

}  // namespace

std::vector<RelayEntry> LoadRelayEntries(SettingsStore& store) {
    if (store.OpenKey(SettingsRoot, false)) {
        if (store.ValueExists(settings::Lists) && store.ValueExists(settings::ListsUpdated)) {
            const int version = store.ReadInteger(settings::ListsUpdated);
            if (version > RelayListVersion.load() && version <= 65535) {
                RelayList.Set(DecodeBase64(store.ReadString(settings::Lists)));
                RelayListVersion = static_cast<std::uint16_t>(version);
            }
        }
        store.CloseKey();
    }
    return DecodeRelayEntries(RelayList.Get());
}

std::string StoredRelayChoice(SettingsStore& store) {
    std::string agent;
    if (store.OpenKey(SettingsRoot, false)) {
        if (store.ValueExists(settings::Agent)) agent = store.ReadString(settings::Agent);
        store.CloseKey();
    }
    return agent;
}

int RunConfigCommand(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err) {
    SettingsStore store;
    const std::string what = args.empty() ? std::string() : args[0];
    if (what == "account" && args.size() == 2) {
        StoredAccount account{args[1], {}};
        std::getline(in, account.password);
        if (!account.password.empty() && account.password.back() == '\r') account.password.pop_back();
        if (!AccountFitsLogin(account)) {
            err << "The account and password are too long for the login (together under about 170 characters)\n";
            return 2;
        }
        SaveAccount(store, account);
        out << "Account set: " << account.user << (account.password.empty() ? " (no password)" : "") << "\n";
        return 0;
    }
    if (what == "relay" && args.size() == 2) {
        if (!store.OpenKey(SettingsRoot, true)) return 1;
        if (args[1] == "auto") {
            store.DeleteValue(settings::Agent);
            out << "Relay: automatic choice\n";
            return 0;
        }
        store.CloseKey();
        const std::vector<RelayEntry> entries = LoadRelayEntries(store);
        const int position = ChosenRelayPosition(entries, args[1]);
        if (position < 0) {
            err << "No relay named \"" << args[1] << "\". The relays:\n";
            for (const RelayEntry& e : entries) err << "  " << e.display << "\n";
            return 2;
        }
        store.OpenKey(SettingsRoot, true);
        if (position == 0) {
            store.DeleteValue(settings::Agent);
        } else {
            store.WriteString(settings::Agent, args[1]);
        }
        out << "Relay: " << args[1] << "\n";
        return 0;
    }
    if (what == "ports" && args.size() == 3) {
        int socks = 0, http = 0;
        if (!ValidPort(args[1], socks) || !ValidPort(args[2], http)) {
            err << "Ports are numbers from 1 to 65535\n";
            return 2;
        }
        if (!store.OpenKey(SettingsRoot, true)) return 1;
        store.WriteInteger(settings::SocksPort, socks);
        store.WriteInteger(settings::HttpPort, http);
        out << "Ports: SOCKS " << socks << ", HTTP " << http << "\n";
        return 0;
    }
    if (what == "show" && args.size() == 1) {
        const StoredAccount account = LoadAccount(store);
        int socks = settings::DefaultSocksPort, http = settings::DefaultHttpPort;
        if (store.OpenKey(SettingsRoot, false)) {
            if (store.ValueExists(settings::SocksPort)) socks = store.ReadInteger(settings::SocksPort);
            if (store.ValueExists(settings::HttpPort)) http = store.ReadInteger(settings::HttpPort);
            store.CloseKey();
        }
        const std::string agent = StoredRelayChoice(store);
        out << "Account: " << (account.user.empty() ? "(none)" : account.user)
            << (account.password.empty() ? "" : " (password set)") << "\n"
            << "Relay: " << (agent.empty() ? "automatic choice" : agent) << "\n"
            << "Ports: SOCKS " << socks << ", HTTP " << http << "\n";
        return 0;
    }
    err << kUsage;
    return 2;
}

}  // namespace tarnwix
