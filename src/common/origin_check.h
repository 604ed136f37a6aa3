#pragma once
// Host and Origin, checked one way for every service.
//
// The same-site rules of the marked POST routes: a browser names the page
// that sends a request in Origin, and a page served by this listener names
// the host and port the request was sent to (its Host). Which computer a
// request names: this one only by its loopback, in whatever spelling a
// client writes it.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/http_headers.h"

namespace zivora {

// The network location of an Origin as a URL split gives it: after an
// optional scheme and "//", up to the next "/", "?" or "#"
// ("http://mesa.local:8765" gives "mesa.local:8765"); empty without "//"
// ("null").
std::string origin_authority(std::string_view origin);

// Whether an Origin names `host` as its network location, exactly as
// written: no case folding, no default port. Any scheme passes.
bool origin_names_host(std::string_view origin, std::string_view host);

// Whether an Origin is exactly `scheme` "://" and `host`: the page of the
// listener reached as `host` over `scheme` ("http" or "https").
bool origin_names_page(std::string_view origin, std::string_view scheme, std::string_view host);

// The rule of routes that only this listener's pages may post to: the
// request's Origin is absent, or the page of its own Host over `scheme`.
// An empty Origin counts as absent unless `empty_is_foreign`.
bool page_origin_or_none(const http::Headers& headers, std::string_view scheme,
                         bool empty_is_foreign = false);

// A request this computer made to the listener bound to `port`: from
// 127.0.0.1 exactly, with a Host (any letter case) of "127.0.0.1:" or
// "localhost:" and that port.
bool local_request(std::string_view peer_address, std::string_view host, std::uint16_t port);

// Whether a Host header names this computer's loopback, with or without a
// port, in every spelling a client or a browser's URL reader takes for it:
// "localhost" or a name below it (any case, a final dot too); an IPv4
// address in 127.0.0.0/8 written dotted, shortened ("127.1"), as one
// number ("2130706433"), in hexadecimal or octal parts ("0x7f.1",
// "0177.0.0.1"), a final dot too; "[::1]" in any form, and the IPv4-mapped
// form of the above.
bool host_names_loopback(std::string_view host);

}  // namespace zivora
