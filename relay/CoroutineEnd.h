#pragma once
// Completion handlers for the coroutines the relay starts on their own
// (listeners, sessions, nodes, the entry server): an exception that ends one
// becomes a clear log line and a clean end of what it belonged to, instead
// of vanishing with the coroutine.
#include <exception>
#include <string>
#include <utility>

#include "relay/Log.h"

namespace tarnwix::relay {

// What an exception says, for a log line.
std::string ExceptionText(std::exception_ptr error);

// A handler that calls onFailure(text) when the coroutine ended by an
// exception, and does nothing when it returned. Runs on the coroutine's
// executor. onFailure must not throw; if it does, one more line says so
// rather than letting it end the thread.
template <class OnFailure>
auto OnException(OnFailure onFailure) {
    return [onFailure = std::move(onFailure)](std::exception_ptr error) mutable {
        if (!error) return;
        try {
            onFailure(ExceptionText(error));
        } catch (...) {
            LogLine("relay: cleaning up after an exception failed: " + ExceptionText(std::current_exception()));
        }
    };
}

// A handler that only logs "<what> ended by an exception: <text>".
inline auto LogException(std::string what) {
    return OnException([what = std::move(what)](const std::string& why) { LogLine(what + " ended by an exception: " + why); });
}

}  // namespace tarnwix::relay
