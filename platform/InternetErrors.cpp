#include "platform/InternetErrors.h"

namespace tarnwix {

int InternetErrorFromCurl(CURLcode code) {
    switch (code) {
        case CURLE_OK:
            return 0;
        case CURLE_OPERATION_TIMEDOUT:
            return kInternetTimeout;
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_URL_MALFORMAT:
            return kInternetInvalidUrl;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return kInternetNameNotResolved;
        case CURLE_COULDNT_CONNECT:
            return kInternetCannotConnect;
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
            return kInternetConnectionAborted;
        case CURLE_GOT_NOTHING:
        case CURLE_WEIRD_SERVER_REPLY:
            return kInternetInvalidServerResponse;
        default:
            return kInternetInternalError;
    }
}

}  // namespace tarnwix
