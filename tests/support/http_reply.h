#pragma once
// One HTTP answer as a test reads it, and a plain request to a server the
// test runs on loopback.
#include <cstdint>
#include <string>
#include <utility>

#include "common/http_client.h"
#include "common/json.h"

namespace zivora::testing {

// Status 0 when the connection failed.
struct Reply {
  int status = 0;
  http::Headers headers;
  std::string body;
  json::Value json() const { return json::Value::parse(body); }
  std::string error() const { return json().value("error", ""); }
  std::string type() const { return headers.value("Content-Type"); }
};

inline Reply fetch_reply(const http::ClientRequest& request) {
  try {
    auto response = http::fetch(request);
    return {response.status, std::move(response.headers), std::move(response.body)};
  } catch (const http::TransportError&) {
    return {};
  }
}

inline Reply fetch_local(std::uint16_t port, const std::string& method, const std::string& path,
                         http::Headers headers = {}, const std::string& body = {}) {
  http::ClientRequest request;
  request.method = method;
  request.url = "http://127.0.0.1:" + std::to_string(port) + path;
  request.headers = std::move(headers);
  request.body = body;
  return fetch_reply(request);
}

}  // namespace zivora::testing
