#pragma once
// The relay's command line: options over the configuration for running the
// server, and the account subcommand for the account database.
#include <optional>
#include <string>
#include <vector>

#include "relay/RelayConfig.h"

namespace tarnwix::relay {

struct CommandLine {
    bool help = false;
    RelayConfig config;
    bool account = false;  // the account subcommand rather than the server
    // The words after "account" (add EMAIL, list, ...).
    std::vector<std::string> accountCommand;
    std::optional<int> accountLevel;  // --level for account add
    bool ticketKeyRotate = false;     // "ticket-key rotate": a new fleet ticket key now
    bool certCreate = false;          // "cert create": make a certificate and key
    std::string certFile, keyFile;    // its --cert and --key
    std::vector<std::string> certNames;  // its --name values (host names or addresses)
    int certDays = 3650;
};

// Throws std::runtime_error with the line to show for a bad command line.
CommandLine ParseCommandLine(const std::vector<std::string>& args);

extern const char* const kUsage;

}  // namespace tarnwix::relay
