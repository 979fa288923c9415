/*
 * Yields one IPv4 address or a failure code for a host text. Literals skip the resolver, and both
 * paths end at the same policy check. Failures come back in the code, not as exceptions from the
 * lookup.
 */
#include "relay/TargetResolver.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "relay/WinsockCodes.h"

namespace tarnwix::relay {

asio::awaitable<ResolvedTarget> ResolveTarget(const std::string& host, const TargetPolicy& policy) {
    ResolvedTarget out;
    if (host.empty()) {
        out.code = code::WsaHostNotFound;
        co_return out;
    }
    std::error_code ec;
    // An error here only means the text is no dotted address, so it is looked up as a name.
    auto literal = asio::ip::make_address_v4(host, ec);
    if (!ec) {
        out.address = literal;
    } else {
        asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
        // Restricting the lookup to v4 keeps to_v4 below from throwing.
        auto [rec, results] = co_await resolver.async_resolve(asio::ip::tcp::v4(), host, "",
                                                              asio::experimental::as_tuple(asio::use_awaitable));
        if (rec || results.empty()) {
            out.code = rec ? WinsockCode(rec) : code::WsaHostNotFound;
            co_return out;
        }
        out.address = results.begin()->endpoint().address().to_v4();
    }
    // The address stays filled in on refusal, so callers must test the code first.
    if (!policy.Allows(out.address.to_uint())) out.code = code::WsaAccessDenied;
    co_return out;
}

}  // namespace tarnwix::relay
