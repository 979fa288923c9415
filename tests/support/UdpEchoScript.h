// A UDP association as a real SOCKS client makes one: python3 with its SOCKS
// module sends two datagrams through the SOCKS5 port given as its argument
// to a UDP echo of its own (which answers each reversed) and prints
// "udp ok" when both came back from the echo's port.
#pragma once

namespace tarnwix::test {

inline constexpr const char* kUdpEchoScript = R"(
import socket, socks, sys, threading
echo = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
echo.bind(("127.0.0.1", 0))
def serve():
    while True:
        data, peer = echo.recvfrom(65535)
        echo.sendto(data[::-1], peer)
threading.Thread(target=serve, daemon=True).start()
s = socks.socksocket(socket.AF_INET, socket.SOCK_DGRAM)
s.set_proxy(socks.SOCKS5, "127.0.0.1", int(sys.argv[1]))
s.settimeout(10)
for payload in [b"ping", bytes(range(256)) * 8]:
    s.sendto(payload, ("127.0.0.1", echo.getsockname()[1]))
    data, peer = s.recvfrom(65535)
    assert data == payload[::-1], (len(data), data[:20])
    assert peer[1] == echo.getsockname()[1], peer
print("udp ok")
)";

}  // namespace tarnwix::test
