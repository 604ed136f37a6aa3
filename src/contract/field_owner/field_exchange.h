#pragma once
// One JSON request to the account platform or the field service, over the
// pinned line, with the checks that keep the account's credentials with the
// account platform, bounded request and reply, a strict reading of the
// reply, and every failure turned into a FieldSessionError whose message the
// user sees (network and service failures end with a support code).
#include <chrono>
#include <map>
#include <set>
#include <string>

#include "common/json.h"
#include "contract/field_owner/field_connection.h"
#include "contract/field_owner/field_session_error.h"

namespace zivora::field_owner {

// Route names each service may be asked for.
const std::map<std::string, std::set<std::string>>& ROUTES();

// The wire version a profile speaks: its "demoWireVersion", 1 when it names
// none.
json::Value wire_version(const json::Value& profile);
// Whether that is the second version, whose calls carry the account's own
// session.
bool second_wire_version(const json::Value& profile);

// Credentials of one request; empty text counts as absent.
struct Credentials {
  std::string cookie;
  std::string csrf;
  std::string token;
};

struct ExchangeReply {
  json::Value body;        // the reply's JSON object
  std::string set_cookie;  // Set-Cookie values of the platform's "login", joined by ", "
};

// Bounds of one exchange; tests shorten them. The body is read within
// `body_deadline`, each stalled step within `timeout`, and the whole
// exchange, connecting included, has their sum as its one deadline.
struct ExchangeLimits {
  std::chrono::milliseconds timeout = kConnectionTimeout;
  std::chrono::milliseconds body_deadline{20000};
};

inline constexpr std::size_t kMaxRequestBody = 65536;
inline constexpr std::size_t kMaxReplyBody = 262144;
inline constexpr std::size_t kMaxRefusalRead = 8192;

// Throws FieldSessionError for everything that goes wrong with the request,
// the network or the service; a body with no canonical form (TypeError,
// InvalidValue) and a first-version platform request of a profile without
// "platformOrigin" (InvalidValue) fail untranslated before anything opens.
ExchangeReply exchange(const json::Value& profile, const std::string& service,
                       const std::string& route, const json::Value& body,
                       const Credentials& credentials = {}, const ExchangeLimits& limits = {});

// Whether a JSON value names an account secret ("password", "password_hash",
// "cookie", "csrf" in any letter case) at any depth.
bool _has_account_secret(const json::Value& value);

// Whether `value` is text in the canonical lower-case hyphenated UUID form.
bool _uuid(const json::Value& value);

}  // namespace zivora::field_owner
