/*
 * Works out which "config" command was given, changes or prints the stored settings and answers
 * with an exit status: 0 when done, 1 when storing failed, 2 for bad input. The account and the
 * ports are written straight through SettingsStore, the relay goes through TCommSettings, and
 * "proxy" and "mapping" are handed on with their remaining arguments. Input is checked before it
 * is written, so refused input leaves the store as it was.
 */
#include "app/daemon/DaemonConfig.h"

#include <iostream>

#include "app/AccountSettings.h"
#include "app/daemon/DaemonConfigWays.h"
#include "channel/CommSettings.h"
#include "common/Defaults.h"
#include "common/ProcessValues.h"
#include "common/TextHelpers.h"
#include "platform/SettingsIndex.h"
#include "platform/SettingsStore.h"
#include "proxy/PortText.h"

namespace tarnwix {

namespace {

// Goes to the error stream with status 2 when the arguments do not fit, and to the stream given to
// PrintDaemonUsage when help is asked for.
constexpr const char* kUsage =
    "usage: tarnwixd                       run the service\n"
    "       tarnwixd config account <account>   set the account; the password is read from\n"
    "                                       standard input (an empty line: no password)\n"
    "       tarnwixd config relay <name>|auto   choose a relay by its display name\n"
    "       tarnwixd config ports <socks> <http>\n"
    "       tarnwixd config proxy system        reach the relay the way the system's proxy setting says\n"
    "       tarnwixd config proxy <host>:<port> [<user>]\n"
    "                                       through this HTTP proxy; with a user, the password is\n"
    "                                       read from standard input\n"
    "       tarnwixd config mapping add <localport> <host>:<port> [--resolve]\n"
    "                                       serve host:port on the local port; --resolve points\n"
    "                                       mapped names at 127.0.0.1 in the hosts file while\n"
    "                                       tarnwixd runs (one setting for every mapping)\n"
    "       tarnwixd config mapping remove <localport>\n"
    "       tarnwixd config mapping list\n"
    "       tarnwixd config show\n"
    "       tarnwixd test-path                  test the way to the relay, step by step\n"
    "       tarnwixd system-proxy on|off        point the desktop's proxy settings (GNOME, KDE) at\n"
    "                                       tarnwixd while it serves, or put the previous ones back\n";

// Sets port only on success, so a caller's value survives a refusal: "0" is refused, "65535"
// passes.
bool ValidPort(const std::string& text, int& port) {
    const auto n = PortNumber(text);
    if (!n || *n < 1 || *n > 65535) return false;
    port = *n;
    return true;
}

}  // namespace

int RunConfigCommand(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err) {
    SettingsStore store;
    const std::string what = args.empty() ? std::string() : args[0];
    if (what == "account" && args.size() == 2) {
        StoredAccount account{args[1], {}};
        // Reads one line; when the input is already at its end the password stays empty, which
        // counts as no password.
        std::getline(in, account.password);
        // Input with CR LF line ends leaves the '\r' behind getline, and it would otherwise be
        // stored as part of the password.
        if (!account.password.empty() && account.password.back() == '\r') account.password.pop_back();
        if (!AccountFitsLogin(account)) {
            err << "The account and password are too long for the login (together under about 170 characters)\n";
            return 2;
        }
        try {
            // Saving fails in two ways: false means the store did not open, an exception carries
            // its own reason. Both end with status 1.
            if (!SaveAccount(store, account)) {
                err << "The settings store cannot be opened\n";
                return 1;
            }
        } catch (const std::exception& e) {
            err << "The account was not stored: " << e.what() << "\n";
            return 1;
        }
        out << "Account set: " << account.user << (account.password.empty() ? " (no password)" : "") << "\n";
        return 0;
    }
    if (what == "relay" && args.size() == 2) {
        InstallDefaults();
        TCommSettings comm;
        comm.Load();
        // A reference, so that the selection made here is the one comm.Store() writes below.
        TRelayChoice& choice = comm.Choice();
        if (args[1] == "auto") {
            // Index 0 is the automatic choice; the named relays come after it.
            choice.Select(0);
        } else {
            choice.SelectText(args[1]);
        }
        // A negative index means that no item was selected. Returning before Store() keeps the
        // earlier choice stored.
        if (choice.SelectedIndex() < 0) {
            err << "No relay named \"" << args[1] << "\". The relays:\n";
            for (const TRelayChoiceItem& item : choice.Items()) err << "  " << item.text << "\n";
            return 2;
        }
        if (!comm.Store()) return 1;
        out << "Relay: " << (choice.SelectedIndex() == 0 ? "automatic choice" : choice.SelectedText()) << "\n";
        return 0;
    }
    if (what == "ports" && args.size() == 3) {
        int socks = 0, http = 0;
        // Both ports are checked before either is written: "1080 70000" changes nothing.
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
    if (what == "proxy" || what == "mapping") {
        // Taking begin() + 1 is valid because what can only equal "proxy" or "mapping" when args
        // holds at least that word.
        const std::vector<std::string> rest(args.begin() + 1, args.end());
        const int status = what == "proxy" ? RunProxyConfig(rest, in, out, err) : RunMappingConfig(rest, out, err);
        // kConfigUsage is -1 and must not leave as an exit status; it is turned into the usage
        // text and status 2 here.
        if (status != kConfigUsage) return status;
        err << kUsage;
        return 2;
    }
    if (what == "show" && args.size() == 1) {
        const StoredAccount account = LoadAccount(store);
        // The defaults stand unless a stored value replaces them. With only the HTTP port stored,
        // the SOCKS port still shows its default.
        int socks = settings::DefaultSocksPort, http = settings::DefaultHttpPort;
        if (store.OpenKey(SettingsRoot, false)) {
            socks = store.FindInteger(settings::SocksPort).value_or(socks);
            http = store.FindInteger(settings::HttpPort).value_or(http);
            store.CloseKey();
        }
        // An empty agent is printed as the automatic choice, so a store without the key and a key
        // without the value both show that.
        std::string agent;
        bool systemProxy = false;
        if (store.OpenKey(SettingsRoot, false)) {
            agent = store.FindString(settings::Agent).value_or(agent);
            systemProxy = store.FindBool(settings::UseSystemProxy).value_or(false);
            store.CloseKey();
        }
        // Of the password only its presence is shown, never the text.
        out << "Account: " << (account.user.empty() ? "(none)" : account.user)
            << (account.password.empty() ? "" : " (password set)") << "\n"
            << "Relay: " << (agent.empty() ? "automatic choice" : agent) << "\n"
            << "Ports: SOCKS " << socks << ", HTTP " << http << "\n"
            << "Use as system proxy: " << (systemProxy ? "on" : "off") << "\n";
        ShowProxy(out);
        ShowMappings(out);
        return 0;
    }
    // Reached by an empty command line, an unknown word, or a known one with the wrong number of
    // arguments.
    err << kUsage;
    return 2;
}

void PrintDaemonUsage(std::ostream& out) { out << kUsage; }

}  // namespace tarnwix
