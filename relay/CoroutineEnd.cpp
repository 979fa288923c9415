/*
 * Gets an exception's text by rethrowing it, since an exception_ptr cannot be looked into
 * directly.
 */
#include "relay/CoroutineEnd.h"

namespace tarnwix::relay {

std::string ExceptionText(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "an exception of unknown type";
    }
}

}  // namespace tarnwix::relay
