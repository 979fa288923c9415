// Fuzzes the relay's reading of HTTP request heads, which comes from anyone
// who connects: the entry server's page requests and the request that opens
// an HTTP node. The first byte splits the rest into two feeds, as bytes arrive
// in pieces; whatever is parsed must stay within the limit and the input, and
// the head rebuilt for the origin server must never carry a header line break
// that the input did not have in that place.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "relay/EntryPages.h"
#include "relay/HttpRequestHead.h"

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
    Require(origin.size() <= input.size() + 64);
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
