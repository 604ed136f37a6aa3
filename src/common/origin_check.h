#pragma once
// The same-site rule of the marked POST routes: a browser names the page
// that sends a request in Origin, and a page served by this listener names
// the host and port the request was sent to (its Host).
#include <string>
#include <string_view>

namespace zivora {

// The network location of an Origin as a URL split gives it: after an
// optional scheme and "//", up to the next "/", "?" or "#"
// ("http://mesa.local:8765" gives "mesa.local:8765"); empty without "//"
// ("null").
std::string origin_authority(std::string_view origin);

// Whether an Origin names `host` as its network location, exactly as
// written: no case folding, no default port.
bool origin_names_host(std::string_view origin, std::string_view host);

}  // namespace zivora
