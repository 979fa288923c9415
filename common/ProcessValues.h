// The process-wide values that several folders share: the service state, the
// provider description, the relay list in use and its version, the settings
// root, the build number and the two procedure slots the main window fills.
// Values replaced by a login on a worker thread while others read them are
// SharedValue (whole copies) or atomics.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "common/SharedValue.h"

namespace tarnwix {

// The build number, sent in every login and shown in the About box.
inline constexpr int BuildNumber = 1611;

// The product's settings root; every value of the product lives below it.
inline constexpr const char* SettingsRoot = "\\Software\\Brindlecom\\Tarnwix\\";

// The relay list version of the built-in list.
inline constexpr std::uint16_t BuiltInRelayListVersion = 1717;

enum ServiceStateValue : std::uint8_t {
    ServiceNotStarted = 0,
    ServiceStarting = 1,  // starting or reconnecting
    ServiceRunning = 2,
    ServiceStopped = 3,
};
extern std::atomic<std::uint8_t> ServiceState;

// The provider description, a FieldList: tag 12 provider name, 9 display name,
// 1 web site address. A login reply may replace it whole.
extern SharedValue<std::string> ProviderInfo;
// The relay list in use (nested FieldList levels) and its version.
extern SharedValue<std::string> RelayList;
extern std::atomic<std::uint16_t> RelayListVersion;

// Procedure slots, empty at start. The start hook runs the first start; the
// notice handler receives the notice text of every login reply.
using StartHookProc = std::function<void()>;
using NoticeHandlerProc = std::function<void(const std::string& notice)>;
extern SharedValue<StartHookProc> StartHook;
extern SharedValue<NoticeHandlerProc> NoticeHandler;

}  // namespace tarnwix
