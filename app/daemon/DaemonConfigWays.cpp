/*
 * Changes and prints the proxy and the port mappings by loading the settings models, altering
 * their fields and letting the models store the result. The proxy is edited as a copy that goes
 * back through SetProxy before Store. Mappings are read from the server object inside a
 * ServiceModel, while additions and removals go through the fields of its TServiceSettings.
 * Arguments of the wrong shape return kConfigUsage, which leaves printing the usage to the caller.
 */
#include "app/daemon/DaemonConfigWays.h"

#include <iostream>

#include "channel/CommSettings.h"
#include "common/Defaults.h"
#include "proxy/HostsFile.h"
#include "proxy/PortText.h"
#include "proxy/TServiceSettings.h"
#include "proxy/DataPlane.h"

namespace tarnwix {

namespace {

bool ValidPortText(const std::string& text) {
    const auto n = PortNumber(text);
    return n && *n >= 1 && *n <= 65535;
}

// "HOST:PORT" split at its last colon; false when either part is unusable.
bool SplitHostPort(const std::string& text, std::string& host, std::string& port) {
    // "a:80:90" splits into host "a:80" and port "90"; the colon left in the host then makes the
    // name check refuse it.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    // Both outputs are overwritten even when the result is false, so a caller must not use them
    // after a refusal.
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    // The stored forms split at the first colon: the host can hold none.
    return IsHostsFileName(host) && ValidPortText(port);
}

// The service settings as tarnwixd loads them, with a proxy server that never
// listens. No hosts file: tarnwixd itself points mapped names at 127.0.0.1
// while it runs, and switches them off when it ends.
struct ServiceModel {
    // The order of the members matters: server refers into plane and settings is built on server,
    // and members are initialised in the order they are declared.
    TDataPlane plane;
    IProxyServer& server = plane.Server();
    TServiceSettings settings{server, "", ""};
    ServiceModel() { settings.Load(); }
};

}  // namespace

int RunProxyConfig(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err) {
    if (args.empty() || args.size() > 2) return kConfigUsage;
    InstallDefaults();
    TCommSettings comm;
    comm.Load();
    // A copy of the stored values: fields not touched below keep their content, and nothing
    // changes in comm until SetProxy.
    TProxySettings proxy = comm.Proxy();
    if (args[0] == "system") {
        if (args.size() != 1) return kConfigUsage;
        // The manual fields stay stored, as the dialog keeps them.
        proxy.useManual = false;
    } else {
        // A refusal may already have changed the copy's host and port, but returning here drops
        // the copy before it reaches comm.
        if (!SplitHostPort(args[0], proxy.host, proxy.port)) {
            err << "Expected HOST:PORT, a host name or address and a port from 1 to 65535: \"" << args[0] << "\"\n";
            return 2;
        }
        proxy.useManual = true;
        // The login is replaced as a whole, so a former user and password do not stay with a new
        // proxy. Standard input is read only when a user is named; without one the command does
        // not wait for a line.
        proxy.user = args.size() == 2 ? args[1] : std::string();
        proxy.password.clear();
        if (!proxy.user.empty()) {
            std::getline(in, proxy.password);
            if (!proxy.password.empty() && proxy.password.back() == '\r') proxy.password.pop_back();
        }
    }
    comm.SetProxy(proxy);
    if (!comm.Store()) {
        err << "The settings could not be stored\n";
        return 1;
    }
    if (!proxy.useManual) out << "Proxy: system setting\n";
    else out << "Proxy: " << proxy.host << ":" << proxy.port << (proxy.user.empty() ? "" : ", user " + proxy.user) << "\n";
    return 0;
}

int RunMappingConfig(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    const std::string what = args.empty() ? std::string() : args[0];
    if (what == "list" && args.size() == 1) {
        ShowMappings(out);
        return 0;
    }
    if (what == "add" && (args.size() == 3 || (args.size() == 4 && args[3] == "--resolve"))) {
        std::string host, port;
        if (!ValidPortText(args[1]) || !SplitHostPort(args[2], host, port)) {
            err << "Expected LOCALPORT HOST:PORT, ports from 1 to 65535 and a host name or address\n";
            return 2;
        }
        ServiceModel model;
        TServiceSettings& s = model.settings;
        const int local = *PortNumber(args[1]);
        // The local port is compared with the stored service ports, since a mapping cannot share a
        // port with the SOCKS or HTTP service.
        if (local == model.server.SocksPort() || local == model.server.HttpPort()) {
            err << "Port " << local << " is a service port of tarnwixd\n";
            return 2;
        }
        s.host = host;
        s.port = port;
        // Stored from the parsed number, not from the text as typed.
        s.localPort = std::to_string(local);
        // One flag for every mapping: an add without --resolve switches it off for the earlier
        // ones too.
        s.useOnline = args.size() == 4;
        try {
            s.Apply();
        } catch (const std::exception& e) {
            err << e.what() << "\n";
            return 1;
        }
        out << "Mapping: " << local << " -> " << host << ":" << port
            << (s.useOnline ? " (the name points at 127.0.0.1 while tarnwixd runs)" : "") << "\n";
        return 0;
    }
    if (what == "remove" && args.size() == 2) {
        ServiceModel model;
        const auto local = PortNumber(args[1]);
        for (const PortMapping& m : model.server.Mappings()) {
            // Ports are compared as numbers, so the spelling does not matter. An argument that is
            // no number skips every mapping and ends in the message below.
            if (!local || PortNumber(m.localPort) != local) continue;
            // Delete() works from the model's fields, so they are filled from the mapping found
            // before the call.
            model.settings.host = m.target.host;
            model.settings.localPort = m.localPort;
            model.settings.Delete();
            out << "Mapping removed: " << m.localPort << " -> " << m.target.host << ":" << m.target.port << "\n";
            return 0;
        }
        err << "No mapping on local port " << args[1] << "\n";
        return 2;
    }
    return kConfigUsage;
}

void ShowProxy(std::ostream& out) {
    TCommSettings comm;
    comm.Load();
    const TProxySettings proxy = comm.Proxy();
    if (!proxy.useManual) {
        out << "Proxy: system setting\n";
    } else {
        out << "Proxy: " << proxy.host << ":" << proxy.port;
        // The password is mentioned only together with a user, and only as being set.
        if (!proxy.user.empty()) out << ", user " << proxy.user << (proxy.password.empty() ? "" : " (password set)");
        out << "\n";
    }
}

void ShowMappings(std::ostream& out) {
    ServiceModel model;
    const std::vector<PortMapping> mappings = model.server.Mappings();
    if (mappings.empty()) out << "Mappings: none\n";
    for (const PortMapping& m : mappings)
        out << "Mapping: " << m.localPort << " -> " << m.target.host << ":" << m.target.port << "\n";
    // The flag says nothing without a mapping, so its line is left out when the list is empty.
    if (!mappings.empty())
        out << "Mapped names point at 127.0.0.1: " << (model.settings.useOnline ? "yes" : "no") << "\n";
}

}  // namespace tarnwix
