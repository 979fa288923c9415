// Fuzzes the relay's reading of HTTP request heads, which comes from anyone
// who connects: the entry server's page requests and the request that opens
// an HTTP node. The first byte splits the rest into two feeds, as bytes arrive
// in pieces; whatever is parsed must come from the input, a target name can
// never hold a line break, and the entry server never serves a file outside
// its pages directory.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "relay/EntryPages.h"
#include "relay/HttpRequestHead.h"
#include "relay/HttpRequestStream.h"

namespace {

constexpr std::size_t kLimit = 4096;

void Require(bool condition) {
    if (!condition) std::abort();
}

const std::string kSecret = "marker-of-a-file-outside-the-pages";

// A pages directory with one page, and beside it a file that no request may
// reach ("../secret.txt" and its disguises).
struct PagesDirectory {
    tarnwix::relay::RelayConfig config;
    PagesDirectory() {
        char pattern[] = "/tmp/tarnwix-relay-http-fuzz-XXXXXX";
        const std::string root = ::mkdtemp(pattern);
        std::filesystem::create_directories(root + "/pages/Glenmarrow");
        std::ofstream(root + "/pages/main.html") << "<p>main</p>";
        std::ofstream(root + "/pages/Glenmarrow/index.html") << "<p>faq</p>";
        std::ofstream(root + "/secret.txt") << kSecret;
        config.pagesDir = root + "/pages";
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::size_t split = input.empty() ? 0 : data[0] % (input.size() + 1);

    // Every request of a keep-alive stream: the bytes passed on unchanged are
    // never more than the input, and every head names its target.
    {
        tarnwix::relay::HttpRequestStream stream(kLimit);
        std::vector<tarnwix::relay::HttpRequestStream::Piece> pieces;
        if (stream.Feed(std::string_view(input).substr(0, split), pieces) !=
            tarnwix::relay::HttpRequestStream::State::Invalid) {
            stream.Feed(std::string_view(input).substr(split), pieces);
        }
        std::size_t passed = 0;
        for (const auto& piece : pieces) {
            if (piece.isHead) {
                Require(!piece.target.host.empty());
            } else {
                passed += piece.bytes.size();
            }
        }
        Require(passed <= input.size());
    }

    tarnwix::relay::HttpRequestHead head(kLimit);
    auto state = head.Feed(std::string_view(input).substr(0, split));
    if (state == tarnwix::relay::HttpRequestHead::State::Incomplete)
        state = head.Feed(std::string_view(input).substr(split));
    if (state != tarnwix::relay::HttpRequestHead::State::Complete) return 0;

    Require(head.Method().size() <= input.size());
    Require(head.Url().size() <= input.size());
    Require(head.Rest().size() <= input.size());
    if (auto target = head.ProxyTarget()) {
        Require(!target->host.empty() && target->host.size() <= input.size());
        // A target host can never smuggle a line break into what follows.
        Require(target->host.find_first_of("\r\n") == std::string::npos);
    }
    const std::string origin = head.OriginHead();
    // Header lines are written back with ": " and CR LF, however short they came.
    Require(origin.size() <= 2 * input.size() + 64);
    (void)head.PathAndQuery();
    (void)head.Header("Host");

    // The entry server answers every complete head from its pages directory
    // and never with a file beside it.
    static const PagesDirectory directory;
    static tarnwix::relay::EntryPages pages(directory.config);
    const tarnwix::relay::HttpResponse response = pages.Answer(head.Method(), head.Url());
    Require(response.body.find(kSecret) == std::string::npos);
    return 0;
}
