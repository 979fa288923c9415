/*
 * Translates with a single stateless switch; several curl results share one number, and those not
 * listed, a failed TLS handshake for instance, end as code::HttpInternalError.
 */
#include "platform/InternetErrors.h"

namespace tarnwix {

int InternetErrorFromCurl(CURLcode code) {
    switch (code) {
        case CURLE_OK: return 0;
        // The parameter code does not hide the namespace here: before "::" only namespaces, types
        // and templates are looked up.
        case CURLE_OPERATION_TIMEDOUT: return code::HttpTimeout;
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_URL_MALFORMAT: return code::HttpInvalidUrl;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY: return code::HttpNameNotResolved;
        case CURLE_COULDNT_CONNECT: return code::HttpCannotConnect;
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR: return code::HttpConnectionAborted;
        case CURLE_GOT_NOTHING:
        case CURLE_WEIRD_SERVER_REPLY: return code::HttpInvalidResponse;
        default: return code::HttpInternalError;
    }
}

}  // namespace tarnwix
