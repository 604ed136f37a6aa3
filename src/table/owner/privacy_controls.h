#pragma once
// The venue's privacy register at the table: the privacy preferences (the
// link to the venue's privacy notice and the legal document chosen as the
// video-recording notice), the requests of players about their video with
// the history of their states, the legal holds that keep a recording from
// expiring while a request is handled, and the printable video notice.
//
// It records and never erases: no operation deletes a request, a history
// row, a hold or any media, and every answer about a request says
// `automaticDeletion` false. Descriptions and notes are personal data: they
// are stored as given and never logged.
//
// All state lives in the table database. Refusals are ApiError with the
// Spanish message the privacy page shows; a malformed link authority is
// InvalidValue and notice data that is not an object TypeError (malformed
// input); database failures are sqlite::Error.
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace zivora::store {
class StoreCore;
}
namespace zivora::setup {
class LegalBundle;
}

namespace zivora::owner {

// A link split by the generic syntax of RFC 3986, as far as the privacy
// link's checks need it. Throws InvalidValue for an authority whose
// brackets do not enclose an IP literal as the only host.
struct LinkParts {
  std::string scheme;  // lower case; empty without one
  std::optional<std::string> host;
  std::string user;
  std::string password;
  std::string fragment;
};
LinkParts split_link(std::string_view url);

class PrivacyControls {
 public:
  static constexpr std::size_t url_max = 2048;
  static constexpr std::size_t document_max = 100;
  static constexpr std::size_t text_max = 2000;
  static constexpr std::size_t listed_max = 200;
  static constexpr std::size_t notice_value_max = 500;
  static constexpr std::string_view notice_type = "video-notice";

  // Creates the preferences, requests and history tables when missing.
  explicit PrivacyControls(store::StoreCore& store);
  PrivacyControls(const PrivacyControls&) = delete;
  PrivacyControls& operator=(const PrivacyControls&) = delete;

  // --- preferences and requests ---------------------------------------------
  // {privacyUrl, videoNoticeDocument}: as last saved, or the defaults.
  json::Value status() const;
  // Body {privacyUrl, videoNoticeDocument}: replaces both; returns them.
  json::Value save(const json::Value& body);
  // Body {kind, description}: {id, state "Nuevo", automaticDeletion,
  // verificationRequired}.
  json::Value request(const json::Value& body);
  // The 200 newest requests, each {id, created, kind, state, description,
  // legal_hold}.
  json::Value list() const;
  // Body {state, note}: moves the request `rid` and appends its history row
  // in one transaction; {id, state, automaticDeletion}. An `rid` that is no
  // text matches no request.
  json::Value update(const json::Value& rid, const json::Value& body);

  // --- legal holds and the notice ---------------------------------------------
  // The 200 newest active holds, each {session_id, request_id, created, active}.
  json::Value holds() const;
  // {preferences, requests, holds}: status, list and holds, read one after
  // another, so a change between them may show in one part only.
  json::Value overview() const;
  // Body {sessionId, requestId, active}: places or withdraws the hold under
  // the Store's lock, so that expiry never schedules a session between the
  // check and the write; {sessionId, active, automaticDeletion}.
  json::Value hold(const json::Value& body);
  // The chosen notice document of `bundle` filled with `establishment`
  // (values applied in the object's own key order), escaped for HTML and
  // wrapped in a page ready to print; UTF-8 bytes. The bundle's refusals
  // (InvalidValue with its Spanish message) pass on.
  std::string printable(const setup::LegalBundle& bundle, const json::Value& establishment) const;

  store::StoreCore& store;
};

}  // namespace zivora::owner
