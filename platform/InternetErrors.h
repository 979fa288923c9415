// The HTTP client reports its failures with the platform-neutral numbers of
// the system's error table (the 12000 range), so that an error line means the
// same on every platform. This maps libcurl's results onto them.
#pragma once

#include <curl/curl.h>

namespace tarnwix {

// The numbers the HTTP client can report.
enum TInternetError : int {
    kInternetTimeout = 12002,
    kInternetInternalError = 12004,
    kInternetInvalidUrl = 12005,
    kInternetNameNotResolved = 12007,
    kInternetForceRetry = 12032,
    kInternetCannotConnect = 12029,
    kInternetConnectionAborted = 12030,
    kInternetInvalidServerResponse = 12152,
    kUserCancelled = 1223,
};

// 0 for CURLE_OK, otherwise the number of the same meaning (12004 when none fits).
int InternetErrorFromCurl(CURLcode code);

}  // namespace tarnwix
