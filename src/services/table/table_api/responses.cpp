// The request's answer writers.
#include <chrono>
#include <string>

#include "common/api_error.h"
#include "services/table/table_api/handler.h"

namespace zivora::table_api {
namespace {

// The largest unread body, in bytes, that raw takes off the connection before an error answer.
constexpr std::size_t kDiscardWindow = 65536;
constexpr std::chrono::milliseconds kDiscardWait{100};
constexpr std::string_view kJsonType = "application/json; charset=utf-8";

// The headers every answer written from bytes begins with.
http::Headers answer_headers(std::string_view mime, std::size_t size) {
  http::Headers headers;
  headers.add("Content-Type", std::string(mime));
  headers.add("Content-Length", std::to_string(size));
  headers.add("Cache-Control", "no-store");
  headers.add("Referrer-Policy", "no-referrer");
  // Keeps browsers to the declared type instead of guessing one from the content.
  headers.add("X-Content-Type-Options", "nosniff");
  return headers;
}

}  // namespace

// Works on the bare response, without a handler, so neither body_read_ nor answered_ is involved.
// A status without a text here, such as 500, sends nothing, and the result of the send is not
// looked at.
void refuse_unread_request(http::Response& response, int status) {
  const std::string_view text = status == 400   ? "Solicitud inválida"
                                : status == 429 ? http::kShareRefusalText
                                : status == 431 ? "Solicitud demasiado grande"
                                : status == 503 ? "Servidor deteniéndose"
                                                : std::string_view();
  if (text.empty()) return;
  const std::string body = json::write(json::Value{{"error", std::string(text)}}, json::kAnswer);
  response.send(status, answer_headers(kJsonType, body.size()), body);
}

// json passes through json_text to raw, so discarding the body and marking the request answered
// happen in one place.
void RequestHandler::json(int status, const json::Value& value) {
  json_text(status, json::write(value, json::kAnswer));
}

void RequestHandler::json_text(int status, std::string_view text) { raw(status, text, kJsonType); }

void RequestHandler::raw(int status, std::string_view body, std::string_view mime,
                         std::string_view method, const http::Headers& extra) {
  // Closing a TCP connection with unread data can reset it, and the client may then lose the
  // answer. So when a loopback POST is refused before its body was read, the body is discarded
  // first.
  if (status >= 400 && request_.method() == "POST" && request_.peer_address() == "127.0.0.1" &&
      !body_read_) {
    const std::int64_t length = request_.announced_length().length().value_or(0);
    // An unannounced length counts as 0 and is skipped, as is anything above 65536 bytes.
    if (length >= 1 && length <= std::int64_t(kDiscardWindow)) {
      request_.discard_body(std::size_t(length), kDiscardWait);
      body_read_ = true;
    }
  }
  http::Headers headers = answer_headers(mime, body.size());
  for (const auto& [name, value] : extra) headers.add(name, value);
  // Set before sending, because a send that fails may already have written part of the answer and
  // no second one may follow.
  answered_ = true;
  // For HEAD the body is withheld, while Content-Length still states its full size.
  if (!response_.send(status, headers, method == "HEAD" ? std::string_view() : body)) {
    throw ClientGone();
  }
}

void RequestHandler::file(const std::filesystem::path& path, std::string_view mime,
                          std::string_view method, std::string_view download,
                          const http::StillValid& valid) {
  // A refused range throws before anything is written, so the error answer
  // can still follow.
  try {
    http::file(request_, response_, path, mime, method, download, valid);
  } catch (...) {
    // Once output has begun, an error answer can no longer follow; otherwise answered_ stays as it
    // was and the caller can still write one.
    if (response_.started()) answered_ = true;
    throw;
  }
  answered_ = true;
}

void RequestHandler::file(const platform::RegularFile& opened, std::string_view mime,
                          std::string_view method) {
  try {
    http::file(request_, response_, opened, mime, method);
  } catch (...) {
    // The same rule as for a file given by path: only output that has begun counts as an answer.
    if (response_.started()) answered_ = true;
    throw;
  }
  answered_ = true;
}

}  // namespace zivora::table_api
