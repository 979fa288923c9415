// Splitting a URL into the parts the system uses (a redirect's Location names
// the relay's host and port), on libcurl's URL parser.
#pragma once

#include <string>

namespace tarnwix {

struct TUrlParts {
    int error = 0;       // 0, or 12005 when the text is no absolute URL
    std::string scheme;  // lower case
    std::string host;
    int port = 0;      // the URL's port, else the scheme's (http 80, https 443, ftp 21)
    std::string path;  // with the query, if any
};

TUrlParts SplitUrl(const std::string& url);

// An absolute URL from its parts; the object (path and query) is percent-encoded
// where it holds bytes a URL cannot carry, its reserved characters kept.
// Empty when the parts make no valid URL (a host with spaces, say).
std::string BuildUrl(const std::string& scheme, const std::string& host, int port, const std::string& object);

// A link as found on a page, resolved against the page's address: a relative
// reference ("b.html", "/x", "#top") takes what it lacks from `base`, an
// absolute one stands alone. Tabs and line breaks inside the link are dropped
// and surrounding blanks trimmed, as browsers do. The result is normalised
// (lower-case scheme, a path where the host stands alone); empty when no URL comes of it.
std::string ResolveUrl(const std::string& base, const std::string& link);

}  // namespace tarnwix
