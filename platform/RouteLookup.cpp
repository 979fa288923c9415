#include "platform/RouteLookup.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace tarnwix {

namespace {

// A socket of one lookup, closed on every way out.
class TOwnedFd {
public:
    explicit TOwnedFd(int fd) : m_fd(fd) {}
    ~TOwnedFd() {
        if (m_fd >= 0) ::close(m_fd);
    }
    TOwnedFd(const TOwnedFd&) = delete;
    TOwnedFd& operator=(const TOwnedFd&) = delete;
    int Fd() const { return m_fd; }

private:
    int m_fd;
};

std::string AddressText(int family, const void* bytes) {
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(family, bytes, text, sizeof text);
    return text;
}

std::string Hex(const unsigned char* bytes, std::size_t count) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

// The description of one route message's entry.
std::string DescribeRoute(const nlmsghdr* message) {
    const auto* route = static_cast<const rtmsg*>(NLMSG_DATA(message));
    // The table's number comes as RTA_TABLE (rtm_table holds only its low byte).
    std::string text = "type " + std::to_string(route->rtm_type) + " /" + std::to_string(route->rtm_dst_len);
    int length = static_cast<int>(RTM_PAYLOAD(message));
    for (const rtattr* attribute = RTM_RTA(route); RTA_OK(attribute, length);
         attribute = RTA_NEXT(attribute, length)) {
        const auto* data = static_cast<const unsigned char*>(RTA_DATA(attribute));
        const std::size_t size = RTA_PAYLOAD(attribute);
        const bool isAddress = size == 4 || size == 16;
        const int family = size == 4 ? AF_INET : AF_INET6;
        std::uint32_t number = 0;
        if (size == 4) std::memcpy(&number, data, 4);
        switch (attribute->rta_type) {
        case RTA_OIF: text += " dev " + std::to_string(number); break;
        case RTA_GATEWAY:
            if (isAddress) text += " via " + AddressText(family, data);
            break;
        case RTA_PREFSRC:
            if (isAddress) text += " src " + AddressText(family, data);
            break;
        case RTA_DST:
            if (isAddress) text += " dst " + AddressText(family, data);
            break;
        case RTA_PRIORITY: text += " metric " + std::to_string(number); break;
        case RTA_TABLE: text += " table " + std::to_string(number); break;
        case RTA_MULTIPATH: text += " nexthops " + Hex(data, size); break;
        default: break;  // cache data, expiry and the like change without the way changing
        }
    }
    return text;
}

// One RTM_GETROUTE: the kernel's answer described, "unreachable ..." for its
// refusal, nullopt when netlink failed.
std::optional<std::string> AskRoute(int family, const void* address, std::size_t addressSize, unsigned flags) {
    TOwnedFd socket(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (socket.Fd() < 0) return std::nullopt;
    // The kernel answers at once; the limit only guards against a lost answer.
    timeval limit{1, 0};
    ::setsockopt(socket.Fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    struct {
        nlmsghdr header;
        rtmsg route;
        std::array<char, 64> attributes;
    } request{};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    request.header.nlmsg_type = RTM_GETROUTE;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.header.nlmsg_seq = 1;
    request.route.rtm_family = static_cast<unsigned char>(family);
    request.route.rtm_dst_len = static_cast<unsigned char>(addressSize * 8);
    request.route.rtm_flags = flags;
    auto* attribute = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&request) + NLMSG_ALIGN(request.header.nlmsg_len));
    attribute->rta_type = RTA_DST;
    attribute->rta_len = static_cast<unsigned short>(RTA_LENGTH(addressSize));
    std::memcpy(RTA_DATA(attribute), address, addressSize);
    request.header.nlmsg_len = NLMSG_ALIGN(request.header.nlmsg_len) + RTA_ALIGN(attribute->rta_len);

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(socket.Fd(), &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) < 0)
        return std::nullopt;
    alignas(nlmsghdr) std::array<char, 8192> answer{};
    for (;;) {
        const ssize_t got = ::recv(socket.Fd(), answer.data(), answer.size(), 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return std::nullopt;
        int length = static_cast<int>(got);
        for (auto* message = reinterpret_cast<nlmsghdr*>(answer.data()); NLMSG_OK(message, length);
             message = NLMSG_NEXT(message, length)) {
            if (message->nlmsg_seq != 1) continue;
            if (message->nlmsg_type == NLMSG_ERROR) {
                const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(message));
                return "unreachable " + std::to_string(-error->error);
            }
            if (message->nlmsg_type == RTM_NEWROUTE) return DescribeRoute(message);
        }
    }
}

}  // namespace

std::optional<TRouteSource> SourceToward(const std::string& address) {
    sockaddr_storage target{};
    socklen_t targetSize = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&target);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&target);
    if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(9);
        targetSize = sizeof *v4;
    } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(9);
        targetSize = sizeof *v6;
    } else {
        return std::nullopt;
    }
    // Connecting a UDP socket sends nothing: the kernel only looks up the
    // route and picks the source address that a new connection would get.
    TOwnedFd probe(::socket(target.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (probe.Fd() < 0) return std::nullopt;
    if (::connect(probe.Fd(), reinterpret_cast<const sockaddr*>(&target), targetSize) != 0) {
        switch (errno) {
        // No route, an unreachable or prohibiting route, a black hole, a
        // network that is down.
        case ENETUNREACH:
        case EHOSTUNREACH:
        case ENETDOWN:
        case EACCES:
        case EPERM:
        case EINVAL: return TRouteSource{};
        default: return std::nullopt;
        }
    }
    sockaddr_storage local{};
    socklen_t localSize = sizeof local;
    if (::getsockname(probe.Fd(), reinterpret_cast<sockaddr*>(&local), &localSize) != 0) return std::nullopt;
    const void* bytes = local.ss_family == AF_INET6
                            ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(&local)->sin6_addr)
                            : static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(&local)->sin_addr);
    return TRouteSource{true, AddressText(local.ss_family, bytes)};
}

std::optional<std::string> RouteFingerprint(const std::string& address) {
    in_addr v4{};
    in6_addr v6{};
    int family = AF_INET;
    const void* bytes = &v4;
    std::size_t size = sizeof v4;
    if (::inet_pton(AF_INET, address.c_str(), &v4) != 1) {
        if (::inet_pton(AF_INET6, address.c_str(), &v6) != 1) return std::nullopt;
        family = AF_INET6;
        bytes = &v6;
        size = sizeof v6;
    }
    // The entry of the routing table that matches: a more specific route, a
    // new default route or a changed metric shows here.
    std::optional<std::string> entry = AskRoute(family, bytes, size, RTM_F_FIB_MATCH);
    // The path itself: interface, gateway and the source address that this
    // machine would use, which changes when the address of the way goes.
    std::optional<std::string> path = AskRoute(family, bytes, size, 0);
    if (!path) return std::nullopt;
    return address + ": " + entry.value_or("") + "; " + *path;
}

}  // namespace tarnwix
