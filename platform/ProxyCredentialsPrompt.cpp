#include "platform/ProxyCredentialsPrompt.h"

#include <mutex>
#include <utility>

namespace tarnwix {

namespace {

// Guards the installed prompt only; never held while the prompt runs.
std::mutex g_promptLock;
TProxyCredentialsPrompt g_prompt;

}  // namespace

void SetProxyCredentialsPrompt(TProxyCredentialsPrompt prompt) {
    std::lock_guard<std::mutex> guard(g_promptLock);
    g_prompt = std::move(prompt);
}

TProxyCredentialsPrompt CurrentProxyCredentialsPrompt() {
    std::lock_guard<std::mutex> guard(g_promptLock);
    return g_prompt;
}

}  // namespace tarnwix
