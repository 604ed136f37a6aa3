#pragma once
// A call of the Center's control page as the page makes it.
#include <filesystem>
#include <string>

#include "common/file_bytes.h"
#include "common/http_client.h"
#include "common/json.h"

namespace zivora::testing {

// The page's token as bearer and, on a POST, its marker and a JSON body
// ({} when none).
inline http::ClientRequest center_control_request(const std::string& method, const std::string& url,
                                                  const std::string& token,
                                                  const json::Value& body = json::Value()) {
  http::ClientRequest request;
  request.method = method;
  request.url = url;
  request.headers = {{"Authorization", "Bearer " + token}};
  request.timeout = std::chrono::seconds(30);
  if (method == "POST") {
    request.headers.add("X-Zivora-Center", "1");
    request.headers.add("Content-Type", "application/json");
    request.body = body.is_null() ? "{}" : body.dump();
  }
  return request;
}

// The certificate the Center's HTTPS listener presents on loopback, from
// its data folder.
inline std::string center_loopback_certificate(const std::filesystem::path& data) {
  const json::Value tls = json::Value::parse(read_file_bytes(data / "authority" / "tls-key.json"));
  return tls.at("certificates").at("127.0.0.1").get<std::string>();
}

}  // namespace zivora::testing
