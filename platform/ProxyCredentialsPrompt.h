// The interactive proxy log-in prompt of the HTTP client. The desktop program
// installs a prompt (a dialog on its GUI thread); the HTTP client asks it when a
// proxy answers 407. Without a prompt (headless, tests) a 407 is a refusal like
// any other status.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace tarnwix {

struct TProxyCredentials {
    std::string user;
    std::string password;
};

// Given the proxy that asked (its "host:port"), returns the credentials to send
// again with, or nothing when the user cancelled.
using TProxyCredentialsPrompt = std::function<std::optional<TProxyCredentials>(const std::string& proxy)>;

// Installs the prompt for the whole process; an empty function removes it.
void SetProxyCredentialsPrompt(TProxyCredentialsPrompt prompt);

// A copy of the installed prompt (empty when none), safe to call without a lock.
TProxyCredentialsPrompt CurrentProxyCredentialsPrompt();

}  // namespace tarnwix
