/*
 * Gives the process-wide values their single definition, with the service not started and the
 * relay list version 0.
 */
#include "common/ProcessValues.h"

namespace tarnwix {

std::atomic<std::uint8_t> ServiceState{ServiceNotStarted};
SharedValue<std::string> ProviderInfo;
SharedValue<std::string> RelayList;
std::atomic<std::uint16_t> RelayListVersion{0};
SharedValue<StartHookProc> StartHook;
SharedValue<NoticeHandlerProc> NoticeHandler;

}  // namespace tarnwix
