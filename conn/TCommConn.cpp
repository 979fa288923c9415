/*
 * Supplies the fallback behaviour of a connection kind. Text and gathered sends go through the
 * virtual Send, and ReceiveText goes through WaitData and Receive, so a kind that overrides those
 * three gets the rest. Open, Send, Receive and WaitData themselves raise NotSupported here.
 */
#include "conn/TCommConn.h"

#include "common/ErrorLog.h"

namespace tarnwix {

int TCommConn::Open(std::string&, int&, int) { RaiseCodeError(this, code::NotSupported, ""); }

int TCommConn::SendText(const std::string& data) { return Send(data.data(), static_cast<int>(data.size())); }

int TCommConn::ReceiveText(std::string& data, int timeout) {
    const int available = WaitData(timeout);
    if (available <= 0) {
        data.clear();
        return 0;
    }
    // Sized before the call because Receive writes straight into the string; cut afterwards to
    // what came, so no filler bytes remain.
    data.resize(static_cast<std::size_t>(available));
    const int received = Receive(data.data(), available, timeout);
    data.resize(received > 0 ? static_cast<std::size_t>(received) : 0);
    return received > 0 ? received : 0;
}

int TCommConn::Send(const void*, int) { RaiseCodeError(this, code::NotSupported, ""); }

int TCommConn::SendGathered(const std::string_view* pieces, std::size_t count) {
    int total = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const int size = static_cast<int>(pieces[i].size());
        const int sent = size > 0 ? Send(pieces[i].data(), size) : 0;
        if (sent > 0) total += sent;
        // Pieces of 4, 0 and 10 bytes whose last Send returns 6 give 10.
        if (sent != size) break;
    }
    return total;
}

int TCommConn::Receive(void*, int, int) { RaiseCodeError(this, code::NotSupported, ""); }

int TCommConn::WaitData(int) { RaiseCodeError(this, code::NotSupported, ""); }

void StartSocketLibrary() {}
void StopSocketLibrary() {}

}  // namespace tarnwix
