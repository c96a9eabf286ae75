/*
 * Redirects outgoing HTTP URLs according to VUMO_SIM_HTTP_ROUTES, a whitespace-separated list of
 * from=to pairs. A URL that starts with a from prefix, ending at a boundary, has that prefix
 * replaced by its to origin. Only routes whose target is a loopback origin are used, the first
 * matching route wins, and the URL is returned unchanged when the variable is unset or nothing
 * matches.
 */
#include <cstdlib>
#include <sstream>

#include "vumo/platform/http_session.h"

namespace vumo::platform {
namespace {

// Accepts only an http or https scheme followed by one of three loopback hosts, optionally with a
// colon and a non-empty run of digits. No path, query, fragment or user info is allowed, so an
// authority of "localhost:8080" passes, while "localhost:" and "localhost:80/x" do not.
bool isLoopbackOrigin(const std::string& origin) {
  for (const char* scheme : {"http://", "https://"}) {
    const std::string prefix = scheme;
    if (origin.compare(0, prefix.size(), prefix) != 0) continue;
    std::string authority = origin.substr(prefix.size());
    if (authority.find_first_of("/?#@") != std::string::npos) return false;
    for (const char* host : {"127.0.0.1", "localhost", "[::1]"}) {
      const std::string h = host;
      if (authority == h) return true;
      if (authority.compare(0, h.size() + 1, h + ":") == 0) {
        std::string port = authority.substr(h.size() + 1);
        return !port.empty() && port.find_first_not_of("0123456789") == std::string::npos;
      }
    }
  }
  return false;
}

}  // namespace

std::string routedHttpUrl(const std::string& url) {
  const char* routes = std::getenv("VUMO_SIM_HTTP_ROUTES");
  if (routes == nullptr) return url;
  std::istringstream in(routes);
  std::string route;
  while (in >> route) {
    size_t equals = route.find('=');
    // Entries with no '=' or with an empty prefix are skipped, so an empty prefix never matches
    // every URL.
    if (equals == std::string::npos || equals == 0) continue;
    std::string from = route.substr(0, equals);
    std::string to = route.substr(equals + 1);
    if (!isLoopbackOrigin(to)) continue;
    if (url.compare(0, from.size(), from) != 0) continue;
    // The prefix must end where the URL ends or be followed by '/', '?' or '#'; otherwise a prefix
    // naming a shorter host or port would also match URLs that merely begin with it.
    if (url.size() > from.size() &&
        std::string("/?#").find(url[from.size()]) == std::string::npos) {
      continue;
    }
    return to + url.substr(from.size());
  }
  return url;
}

}  // namespace vumo::platform
