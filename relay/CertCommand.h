#pragma once
// "tarnwix-relay cert create": a new key and a self-signed certificate for a
// relay's TLS listener, and the key's pin for the clients' relay list.
#include <ostream>
#include <string>
#include <vector>

namespace tarnwix::relay {

// Writes the key (mode 0600) and the certificate as PEM files; names are the
// host names or addresses the certificate is for (default: localhost and
// 127.0.0.1). Prints the pin to out; returns the exit code, with the reason
// on err.
int RunCertCreate(const std::string& certFile, const std::string& keyFile, std::vector<std::string> names, int days,
                  std::ostream& out, std::ostream& err);

}  // namespace tarnwix::relay
