/*
 * Builds the server's settings from the argument words: a configuration from a file or the
 * built-in defaults first, then the options laid over it from left to right, then the checks that
 * need the whole line. The words cert, ticket-key and account each switch the main loop into a
 * mode that reads the words after them by its own rules. Flags kept beside the configuration
 * remember what the operator asked for, so that the final checks can tell it from what the
 * defaults brought in. A bad value or combination leaves as an exception whose text is the line to
 * show.
 */
#include "relay/CommandLine.h"

#include <arpa/inet.h>

#include <stdexcept>

namespace tarnwix::relay {

// A raw string literal: quotes and line breaks go out as written, and the first closing
// parenthesis followed by a double quote would end it. The numbers in it are typed by hand, so the
// 3650 days here must follow the initial value of certDays in CommandLine.h.
const char* const kUsage = R"(Usage: tarnwix-relay [options]
       tarnwix-relay [--config FILE | --accounts FILE | --database URL] account COMMAND
       tarnwix-relay [--config FILE | --database URL] ticket-key rotate
       tarnwix-relay cert create --cert FILE --key FILE [--name NAME]... [--days N]

Runs the relay and entry server. Without options it serves the loopback
deployment: relays on 127.0.0.2, .3, .4 and .5 port 443, the entry server on
127.0.0.1 and 127.0.0.5 port 80, open mode (every account accepted, level 0),
loopback targets allowed. Those two defaults hold only while every address it
listens on is a loopback address: with another --listen or --entry address it
refuses to start unless --open or --accounts says how logins are judged, and
loopback targets are then refused unless --allow names them. Ports below 1024
need the right to bind them.
For every address it listens on, one line goes to standard output:
  relay listening on HOST:PORT
  entry listening on HOST:PORT
  metrics listening on HOST:PORT
followed by "ready". Log lines go to standard error.

Options:
  --config FILE        read the configuration from a TOML file
  --listen HOST:PORT   relay address (repeatable; replaces the configured ones;
                       port 0 lets the system pick)
  --tls-listen HOST:PORT  relay address that speaks TLS (repeatable; replaces
                       the configured TLS ones, and without --config and
                       --listen the built-in plain ones; needs --cert, --key)
  --cert FILE          certificate chain (PEM) of the --tls-listen addresses
  --key FILE           its private key (PEM)
  --entry HOST:PORT    entry server address (repeatable; replaces the configured)
  --no-entry           run no entry server
  --entry-relay HOST:PORT  relay named by enter.asp (repeatable; replaces)
  --forward HOST:PORT  relay named by quelout.asp
  --entry-tls          the relays named speak TLS: the redirects say https://
  --pages DIR          directory of the announcement and help pages
  --open               accept every account (level 0)
  --accounts FILE      check accounts against this SQLite database
  --key-file FILE      ticket key shared by every relay of the deployment
                       (created with a random key when missing)
  --database URL       the fleet's PostgreSQL database (a libpq connection
                       string): accounts (account mode, as with --accounts),
                       ticket keys and login failures, shared by every relay
                       that names it
  --redirect URL       answer every login with 302 and this relay URL
  --notice TEXT        notice in every login reply ("ad URL" or "explorer URL")
  --allow RANGE        allow targets in this address range (repeatable), e.g.
                       10.0.0.0/8; loopback, private, link-local and multicast
                       targets are refused unless allowed
  --no-listen          run no relay (an entry server alone)
  --advertise HOST:PORT  the address clients reach this relay by, listed in
                       the fleet database for the entry servers (port 0: the
                       port of the first --listen address)
  --metrics HOST:PORT  serve the operators' metrics (Prometheus text format)
                       at /metrics on this address
  --threads N          network threads (default: one per core)
  --login-timeout MS   time a new connection has to log in (default 30000)
  --stall-timeout MS   time a peer may read nothing before it is dropped
  --flow-window BYTES  receive window per node for clients with flow control
                       (0: decline flow control)
  --help               show this text

Account commands (the fleet database of --database or database.url of
--config, else the SQLite file of --accounts or relay.accounts):
  account add EMAIL [--level N]   password read from the first line of stdin
  account remove EMAIL
  account list
  account set-level EMAIL N
  account enable EMAIL | account disable EMAIL
  account import FILE             copies the accounts of an SQLite file (their
                                  password hashes too); existing ones stay

Ticket key command (the fleet database of --database or database.url):
  ticket-key rotate    makes a new ticket key now; every relay of the fleet
                       signs new tickets with it within seconds, and tickets
                       of the older keys stay good for their lifetime

Certificate command:
  cert create --cert FILE --key FILE [--name NAME]... [--days N]
                       makes a new key (P-256) and a self-signed certificate
                       for the names (host names or addresses; default
                       localhost and 127.0.0.1), valid N days (default 3650),
                       and prints the key's pin for the relay list
                       (relay_list.entry.pin, or "TLS:" + pin in the entry)
)";

namespace {

// The option's name is passed along only for the error text, so that the operator sees which of
// several addresses was wrong.
HostPort NeedHostPort(const std::string& option, const std::string& value) {
    auto hp = ParseHostPort(value);
    if (!hp) throw std::runtime_error(option + ": expected HOST:PORT, got \"" + value + "\"");
    return *hp;
}

// Takes a number only when it fills the whole text: std::stoi stops at the first foreign
// character, so "30s" leaves used at 2 against a size of 3 and is refused. Both bounds are
// inclusive.
int NeedInt(const std::string& option, const std::string& value, int min, int max) {
    size_t used = 0;
    int v = 0;
    try {
        v = std::stoi(value, &used);
    } catch (const std::exception&) {
        // Text without digits and numbers too large for int both end here; with used at 0, a word
        // such as "abc" then fails the length test below.
        used = 0;
    }
    if (used != value.size() || v < min || v > max) {
        throw std::runtime_error(option + ": expected a number from " + std::to_string(min) + " to " +
                                 std::to_string(max));
    }
    return v;
}

// Whether a listen address can only be reached from this machine: an IPv4
// loopback address, "::1" or the name "localhost". "0.0.0.0" and every other
// name or address may face a network.
bool IsLoopbackAddress(const std::string& host) {
    // Compared as text, without resolving anything: another name that happens to lead to loopback
    // still counts as exposed.
    if (host == "localhost" || host == "::1" || host == "[::1]") return true;
    in_addr address{};
    // inet_pton takes only the dotted IPv4 form and returns 0 for names and IPv6 text, which
    // therefore count as exposed.
    if (inet_pton(AF_INET, host.c_str(), &address) != 1) return false;
    return (ntohl(address.s_addr) >> 24) == 127;
}

// The first listen address that may face a network ("0.0.0.0", a name that
// is not localhost, any address outside loopback); empty when there is none.
std::string FirstExposedAddress(const RelayConfig& c) {
    // The search order decides which address the error names: plain relay addresses, then entry
    // addresses, then the TLS ones.
    for (const auto* list : {&c.relayListen, &c.entryListen}) {
        for (const HostPort& hp : *list) {
            if (!IsLoopbackAddress(hp.host)) return hp.Text();
        }
    }
    for (const TlsListen& listen : c.relayTlsListen) {
        for (const HostPort& hp : listen.addresses) {
            if (!IsLoopbackAddress(hp.host)) return hp.Text();
        }
    }
    return {};
}

// The built-in deployment accepts every account and lets targets on loopback
// be reached, which is safe only while nobody else can reach the relay. As
// soon as one listen address may face a network, the operator must choose the
// login mode, and loopback targets need their own --allow.
void SecureBuiltInDefaultsFor(RelayConfig& c, bool modeGiven, const std::vector<std::string>& explicitAllows) {
    const std::string exposed = FirstExposedAddress(c);
    // With loopback addresses alone the defaults stay as they are, and the ranges of --allow
    // remain added to the built-in ones.
    if (exposed.empty()) return;
    if (!modeGiven) {
        throw std::runtime_error("listening on " + exposed +
                                 ", which is not a loopback address, needs --open or --accounts FILE");
    }
    c.allowTargets = explicitAllows;
}

// A configuration file that does not say relay.mode would run open; that is
// as unsafe beyond loopback as the built-in deployment, so it is refused the
// same way (its allowed targets stay as the file writes them).
void RequireModeBeyondLoopback(const RelayConfig& c, bool modeGiven) {
    const std::string exposed = FirstExposedAddress(c);
    // modeGiven is a choice made on the command line; modeChosen comes with the loaded
    // configuration, as the parser below does not set it. Either one is enough.
    if (exposed.empty() || modeGiven || c.modeChosen) return;
    throw std::runtime_error("listening on " + exposed +
                             ", which is not a loopback address, needs relay.mode in the configuration "
                             "(or --open or --accounts FILE)");
}

}  // namespace

// The order of the phases matters: loading replaces cl.config as a whole, so it has to be over
// before the main loop changes single fields, and the checks at the end must see the final lists
// of addresses.
CommandLine ParseCommandLine(const std::vector<std::string>& args) {
    CommandLine cl;
    // The configuration file comes first, so that other options override it.
    for (size_t i = 0; i + 1 < args.size(); ++i) {
        // A --config as the last word has no file to load and is passed over here; the main loop
        // finds it again and reports the missing value. With several of them the last file wins,
        // since each load replaces the one before.
        if (args[i] == "--config") cl.config = LoadConfig(args[i + 1]);
    }
    // Kept beyond the loading: it later decides whether TLS addresses push out the plain ones and
    // which of the two exposure rules applies.
    bool configured = false;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--config") configured = true;
    }
    if (!configured) cl.config = DefaultConfig();

    // Each flag marks the first use of a repeatable option. That first use empties the list from
    // the configuration and later ones append, so "--listen A --listen B" ends with A and B and
    // nothing configured.
    bool listenGiven = false, entryGiven = false, entryRelayGiven = false, tlsListenGiven = false;
    // Held back until the loop is over, because --cert and --key may stand before or after the
    // --tls-listen they belong to.
    std::string tlsCert, tlsKey;
    bool modeGiven = false;
    // The ranges of --allow by themselves; once they are in c.allowTargets they can no longer be
    // told from the built-in ones.
    std::vector<std::string> explicitAllows;
    RelayConfig& c = cl.config;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Takes the next word as the option's value, whatever it looks like, and moves i onto it
        // so that the loop does not read it as an option. The reference a still names the option
        // afterwards, since it is bound to the element and not to i.
        auto value = [&]() -> std::string {
            if (i + 1 >= args.size()) throw std::runtime_error(a + ": value missing");
            return args[++i];
        };
        // Tested ahead of the server's options because --cert and --key mean something else here:
        // the files to create, not those a listener uses.
        if (cl.certCreate) {
            if (a == "--cert") cl.certFile = value();
            else if (a == "--key") cl.keyFile = value();
            else if (a == "--name") cl.certNames.push_back(value());
            else if (a == "--days") cl.certDays = NeedInt(a, value(), 1, 36500);
            else throw std::runtime_error("cert create: unknown option \"" + a + "\"");
            continue;
        }
        // After "account" the word cert is an ordinary word of the account command, hence the
        // second condition.
        if (a == "cert" && !cl.account) {
            if (i + 1 >= args.size() || args[i + 1] != "create") throw std::runtime_error("cert: expected \"cert create\"");
            ++i;
            cl.certCreate = true;
            continue;
        }
        // A second "ticket-key" does not match here again; it falls to the block below and is
        // refused as an unknown option.
        if (a == "ticket-key" && !cl.account && !cl.ticketKeyRotate) {
            if (i + 1 >= args.size() || args[i + 1] != "rotate")
                throw std::runtime_error("ticket-key: expected \"ticket-key rotate\"");
            ++i;
            cl.ticketKeyRotate = true;
            continue;
        }
        if (cl.ticketKeyRotate) {
            // The file was loaded before the loop, so its name only has to be stepped over.
            if (a == "--config") value();
            else if (a == "--database") c.databaseUrl = value();
            else throw std::runtime_error("ticket-key rotate: unknown option \"" + a + "\"");
            continue;
        }
        // Words that are no known option are collected in order and not judged here: "account add
        // EMAIL --level 3" gives the words add and EMAIL, and the level 3.
        if (cl.account) {
            if (a == "--level") {
                cl.accountLevel = NeedInt(a, value(), 0, 255);
            } else if (a == "--config" || a == "--accounts" || a == "--database") {
                const std::string v = value();
                if (a == "--accounts") c.accountsDb = v;
                if (a == "--database") c.databaseUrl = v;
            } else {
                cl.accountCommand.push_back(a);
            }
            continue;
        }
        // Only sets a flag: parsing goes on, so a bad option after --help still throws.
        if (a == "--help" || a == "-h") {
            cl.help = true;
        } else if (a == "--config") {
            value();
        } else if (a == "--listen") {
            if (!listenGiven) c.relayListen.clear();
            listenGiven = true;
            c.relayListen.push_back(NeedHostPort(a, value()));
        } else if (a == "--tls-listen") {
            if (!tlsListenGiven) c.relayTlsListen.clear();
            tlsListenGiven = true;
            // The certificate and key stay empty here and are filled in after the loop.
            c.relayTlsListen.push_back(TlsListen{{NeedHostPort(a, value())}, {}, {}});
        } else if (a == "--cert") {
            tlsCert = value();
        } else if (a == "--key") {
            tlsKey = value();
        } else if (a == "--entry") {
            if (!entryGiven) c.entryListen.clear();
            entryGiven = true;
            c.entryListen.push_back(NeedHostPort(a, value()));
        } else if (a == "--no-entry") {
            // Counts as a use of --entry, so the order decides: an --entry after it adds to the
            // empty list, while one before it is dropped.
            entryGiven = true;
            c.entryListen.clear();
        } else if (a == "--entry-relay") {
            if (!entryRelayGiven) c.entryRelays.clear();
            entryRelayGiven = true;
            c.entryRelays.push_back(NeedHostPort(a, value()));
        } else if (a == "--entry-tls") {
            c.entryTls = true;
        } else if (a == "--forward") {
            c.forwardRelay = NeedHostPort(a, value());
        } else if (a == "--pages") {
            c.pagesDir = value();
        } else if (a == "--open") {
            // Of --open, --accounts and --database the last one on the line settles openMode.
            c.openMode = true;
            modeGiven = true;
        } else if (a == "--accounts") {
            c.accountsDb = value();
            c.openMode = false;
            modeGiven = true;
        } else if (a == "--advertise") {
            c.fleetAddress = NeedHostPort(a, value());
        } else if (a == "--no-listen") {
            // Marks the list as given, so that a later --listen appends to the emptied list.
            listenGiven = true;
            c.relayListen.clear();
        } else if (a == "--metrics") {
            c.metricsListen = NeedHostPort(a, value());
        } else if (a == "--database") {
            c.databaseUrl = value();
            c.openMode = false;
            modeGiven = true;
        } else if (a == "--key-file") {
            c.ticketKeyFile = value();
        } else if (a == "--redirect") {
            c.redirectUrl = value();
        } else if (a == "--notice") {
            c.notice = value();
        } else if (a == "--allow") {
            // Goes to both lists: the effective one grows, and the separate one can take its place
            // when an address is exposed.
            explicitAllows.push_back(value());
            c.allowTargets.push_back(explicitAllows.back());
        } else if (a == "--threads") {
            c.threads = NeedInt(a, value(), 1, 256);
        } else if (a == "--login-timeout") {
            c.limits.loginTimeoutMs = NeedInt(a, value(), 100, 600000);
        } else if (a == "--stall-timeout") {
            c.limits.stallTimeoutMs = NeedInt(a, value(), 100, 3600000);
        } else if (a == "--flow-window") {
            // The upper bound 16 << 20 is 16777216. The range check alone would let 1 to 65535
            // through, so the next line refuses that gap while keeping 0, which declines flow
            // control.
            const int window = NeedInt(a, value(), 0, 16 << 20);
            if (window != 0 && window < 64 * 1024) throw std::runtime_error("--flow-window: 0, or 65536 to 16777216");
            c.limits.flowWindow = static_cast<uint32_t>(window);
        } else if (a == "account") {
            cl.account = true;
        } else {
            throw std::runtime_error("unknown option \"" + a + "\" (see --help)");
        }
    }
    // Leaves before all checks on listeners, because making a certificate opens none.
    if (cl.certCreate) {
        if (cl.certFile.empty() || cl.keyFile.empty()) throw std::runtime_error("cert create: --cert and --key are required");
        return cl;
    }
    // On the built-in deployment, TLS addresses alone replace its plain ones.
    if (tlsListenGiven && !listenGiven && !configured) c.relayListen.clear();
    if (tlsListenGiven) {
        if (tlsCert.empty() || tlsKey.empty()) throw std::runtime_error("--tls-listen: needs --cert and --key");
        // The first --tls-listen emptied the configured list, so every entry here comes from the
        // command line and they all share the one certificate.
        for (TlsListen& listen : c.relayTlsListen) {
            listen.certFile = tlsCert;
            listen.keyFile = tlsKey;
        }
    } else if (!tlsCert.empty() || !tlsKey.empty()) {
        // Refused rather than ignored: without a --tls-listen no listener would use the files.
        throw std::runtime_error("--cert and --key: only with --tls-listen");
    }
    if (cl.ticketKeyRotate) return cl;
    // Reached with "--no-listen --no-entry" and no TLS address, for example. A metrics address
    // alone does not count as something to run for.
    if (!cl.account && !cl.help && c.relayListen.empty() && c.relayTlsListen.empty() && c.entryListen.empty()) {
        throw std::runtime_error("nothing to listen on");
    }
    if (!cl.account && !cl.help) {
        // Runs after the built-in plain addresses may have been cleared, so that only addresses
        // really listened on are judged.
        if (configured) RequireModeBeyondLoopback(c, modeGiven);
        else SecureBuiltInDefaultsFor(c, modeGiven, explicitAllows);
    }
    return cl;
}

}  // namespace tarnwix::relay
