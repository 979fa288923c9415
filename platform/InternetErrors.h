// The HTTP client reports its failures with the platform-neutral numbers of
// the system's error table (the 12000 range), so that an error line means the
// same on every platform. This maps libcurl's results onto them.
#pragma once

#include <curl/curl.h>

#include "common/ErrorCodes.h"

namespace tarnwix {

// The HTTP client's answer asking for a request to be sent again (after the
// log-in prompt supplied credentials); the failure numbers are in code::.
inline constexpr int kInternetForceRetry = 12032;

// 0 for CURLE_OK, otherwise the number of the same meaning (12004 when none fits).
int InternetErrorFromCurl(CURLcode code);

}  // namespace tarnwix
