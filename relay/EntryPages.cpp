/*
 * Answers the entry server's HTTP requests, either with a redirect to a relay or with a page from
 * one directory. Answer checks the method and URL and then chooses by path; MainPage turns a query
 * into a page's path, and page requests end in File, which checks the path before it touches the
 * disk. Outcomes are HttpResponse values that Encode turns into bytes. The turn counter and the
 * health flags are atomics, read without a lock.
 */
#include "relay/EntryPages.h"

#include <http_parser.h>
#include <strings.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace tarnwix::relay {

namespace {

// 8 << 20 is 8388608 bytes. A page is read into memory whole, so this bounds what one request can
// take.
constexpr uintmax_t kMaxPageBytes = 8 << 20;

HttpResponse Status(int status, const char* reason) {
    HttpResponse r;
    r.status = status;
    r.reason = reason;
    r.contentType = "text/plain; charset=utf-8";
    r.body = std::to_string(status) + " " + reason + "\n";
    return r;
}

std::string ContentType(const std::string& path) {
    // The text after the last dot, compared without case: "LOGO.PNG" is image/png. Without a dot
    // it is empty, matches nothing and gets the general binary type.
    const auto dot = path.rfind('.');
    const std::string ext = dot == std::string::npos ? "" : path.substr(dot + 1);
    static const std::pair<const char*, const char*> types[] = {{"html", "text/html; charset=utf-8"},
                                                                {"htm", "text/html; charset=utf-8"},
                                                                {"asp", "text/html; charset=utf-8"},
                                                                {"css", "text/css"},
                                                                {"js", "text/javascript"},
                                                                {"txt", "text/plain; charset=utf-8"},
                                                                {"png", "image/png"},
                                                                {"gif", "image/gif"},
                                                                {"jpg", "image/jpeg"},
                                                                {"jpeg", "image/jpeg"},
                                                                {"svg", "image/svg+xml"},
                                                                {"ico", "image/x-icon"}};
    for (const auto& [e, type] : types) {
        if (strcasecmp(ext.c_str(), e) == 0) return type;
    }
    return "application/octet-stream";
}

// Only plain names inside the pages directory: no "..", no hidden files, no
// backslashes or control characters.
bool SafeRelativePath(const std::string& path) {
    if (path.empty() || path.size() > 512) return false;
    std::stringstream ss(path);
    std::string segment;
    while (std::getline(ss, segment, '/')) {
        // Empty segments come from a leading or doubled slash and are harmless to the lookup.
        if (segment.empty()) continue;
        // One test for ".", ".." and hidden names, as all of them start with a dot.
        if (segment[0] == '.') return false;
        // Unsigned, so that the bytes of UTF-8 names are not negative and taken for control
        // characters.
        for (unsigned char c : segment) {
            if (c < 0x20 || c == '\\' || c == 0x7F) return false;
        }
    }
    return true;
}

// Returns the first match still encoded, so that an escaped "&" inside a value is not taken for a
// separator; the caller decodes it. In "a=1&query=news" the name Query skips the first pair, goes
// on at position 4 and gives "news". A missing name gives an empty string.
std::string QueryValue(const std::string& query, const std::string& name) {
    size_t pos = 0;
    while (pos <= query.size()) {
        const size_t amp = query.find('&', pos);
        const std::string pair = query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
        const size_t eq = pair.find('=');
        if (eq != std::string::npos && strcasecmp(pair.substr(0, eq).c_str(), name.c_str()) == 0) {
            return pair.substr(eq + 1);
        }
        if (amp == std::string::npos) break;
        pos = amp + 1;
    }
    return {};
}

}  // namespace

std::optional<std::string> DecodeUrlComponent(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%') {
            // Both digits must be there: "%4" has size 2, so 0 + 2 >= 2 refuses it, while "%41"
            // passes and gives "A". The casts keep isxdigit defined for bytes above 0x7F.
            if (i + 2 >= text.size() || !isxdigit(uint8_t(text[i + 1])) || !isxdigit(uint8_t(text[i + 2]))) {
                return std::nullopt;
            }
            out += char(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string HttpResponse::Encode(bool keepAlive, bool headOnly) const {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
    out += "Content-Type: " + contentType + "\r\n";
    // The body's size is sent even when headOnly leaves the body out, so HEAD reports the length
    // GET would have.
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    if (!location.empty()) out += "Location: " + location + "\r\n";
    // HTTP requires a 405 to name the permitted methods; keep them in step with the test in
    // Answer.
    if (status == 405) out += "Allow: GET, HEAD\r\n";
    out += "Cache-Control: no-store\r\n";
    out += keepAlive ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
    out += "\r\n";
    if (!headOnly) out += body;
    return out;
}

EntryPages::EntryPages(const RelayConfig& config)
    : m_relays(config.entryRelays),
      m_healthy(new std::atomic<bool>[config.entryRelays.size()]),
      m_forward(config.forwardRelay),
      m_pagesDir(config.pagesDir),
      m_scheme(config.entryTls ? "https" : "http") {
    // Every relay starts as healthy, so redirects work before any check has reported. The flags
    // share their index with m_relays.
    for (size_t i = 0; i < m_relays.size(); ++i) m_healthy[i].store(true);
}

// The scheme is a parameter because a live relay brings its own, which may differ from m_scheme.
HttpResponse EntryPages::Redirect(const HostPort& relay, const std::string& scheme) const {
    HttpResponse r = Status(302, "Found");
    r.location = scheme + "://" + relay.host + ":" + std::to_string(relay.port) + "/";
    return r;
}

HttpResponse EntryPages::Answer(const std::string& method, const std::string& url) {
    if (method != "GET" && method != "HEAD") return Status(405, "Method Not Allowed");
    http_parser_url u;
    http_parser_url_init(&u);
    if (url.empty() || url[0] != '/' || http_parser_parse_url(url.data(), url.size(), 0, &u) != 0) {
        return Status(400, "Bad Request");
    }
    auto part = [&](http_parser_url_fields f) {
        return (u.field_set & (1 << f)) ? url.substr(u.field_data[f].off, u.field_data[f].len) : std::string();
    };
    // Only the path is decoded here; the query stays raw until its pairs have been split.
    const auto path = DecodeUrlComponent(part(UF_PATH));
    if (!path) return Status(400, "Bad Request");
    const std::string query = part(UF_QUERY);

    if (strcasecmp(path->c_str(), "/enter.asp") == 0) {
        // A live TLS relay is named with https: the client then checks it as
        // it checks every relay an entry page names (the page is plain HTTP,
        // so never by a pin or name that the page could have forged).
        if (auto live = m_live ? m_live->Choose() : std::nullopt) {
            // A live address that does not parse is no error: the configured relays below are
            // tried instead.
            if (auto relay = ParseHostPort(live->address)) return Redirect(*relay, live->tls ? "https" : "http");
        }
        const size_t n = m_relays.size();
        // Each request takes the next starting point, which spreads clients over the relays. With
        // 4 relays and start 6 the order is 2, 3, 0, 1, and the first healthy one is named. With
        // none configured the loop does not run, so nothing is divided by zero and the answer is
        // 503.
        const size_t start = m_next.fetch_add(1, std::memory_order_relaxed);
        for (size_t k = 0; k < n; ++k) {
            const size_t i = (start + k) % n;
            if (m_healthy[i].load(std::memory_order_relaxed)) return Redirect(m_relays[i], m_scheme);
        }
        return Status(503, "Service Unavailable");
    }
    if (strcasecmp(path->c_str(), "/quelout.asp") == 0) {
        if (!m_forward) return Status(404, "Not Found");
        return Redirect(*m_forward, m_scheme);
    }
    if (strcasecmp(path->c_str(), "/main.asp") == 0) return MainPage(query);
    std::string relative = *path;
    if (!relative.empty() && relative.back() == '/') relative += "index.html";
    return File(relative);
}

HttpResponse EntryPages::MainPage(const std::string& query) const {
    // main.asp?Query=<name> is the page <name>.html; main.asp?Url=<address> is
    // the page at that address's path, served from the same directory: the
    // entry server never fetches or forwards to other sites.
    const auto name = DecodeUrlComponent(QueryValue(query, "Query"));
    // Query goes before Url; an empty or badly escaped one falls through to Url.
    if (name && !name->empty()) {
        for (unsigned char c : *name) {
            // With neither dots nor slashes allowed, the name cannot point outside the pages
            // directory.
            if (!isalnum(c) && c != '-' && c != '_') return Status(404, "Not Found");
        }
        return File("/" + *name + ".html");
    }
    const auto address = DecodeUrlComponent(QueryValue(query, "Url"));
    if (address && !address->empty()) {
        http_parser_url u;
        http_parser_url_init(&u);
        if (http_parser_parse_url(address->data(), address->size(), 0, &u) != 0) return Status(404, "Not Found");
        std::string path = (u.field_set & (1 << UF_PATH))
                               ? address->substr(u.field_data[UF_PATH].off, u.field_data[UF_PATH].len)
                               : "/";
        if (path.back() == '/') path += "index.html";
        return File(path);
    }
    return Status(404, "Not Found");
}

HttpResponse EntryPages::File(const std::string& relativePath) const {
    // Without the first test, an empty directory setting would make the path start at the file
    // system's root.
    if (m_pagesDir.empty() || !SafeRelativePath(relativePath)) return Status(404, "Not Found");
    const std::string full = m_pagesDir + "/" + relativePath;
    std::error_code ec;
    const auto status = std::filesystem::status(full, ec);
    // A directory makes File call itself with 11 more characters; should index.html be a directory
    // too, the 512 limit on the path ends the recursion.
    if (ec || !std::filesystem::is_regular_file(status)) {
        // A directory named without its trailing slash serves its index page.
        if (!ec && std::filesystem::is_directory(status)) return File(relativePath + "/index.html");
        return Status(404, "Not Found");
    }
    // file_size sets ec before it is tested, so a file that vanished since the status call also
    // gives 404.
    if (std::filesystem::file_size(full, ec) > kMaxPageBytes || ec) return Status(404, "Not Found");
    std::ifstream in(full, std::ios::binary);
    if (!in) return Status(404, "Not Found");
    std::stringstream ss;
    ss << in.rdbuf();
    HttpResponse r;
    r.body = ss.str();
    r.contentType = ContentType(relativePath);
    return r;
}

}  // namespace tarnwix::relay
