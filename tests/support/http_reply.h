#pragma once
// One HTTP answer as a test reads it, and a plain request to a server the
// test runs on loopback, through the HTTP client or byte for byte.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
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

// An answer as the bytes a server wrote; status 0 when they hold no head.
inline Reply reply_of(const std::string& text) {
  Reply reply;
  const std::size_t head_end = text.find("\r\n\r\n");
  if (head_end == std::string::npos || text.size() < 12) return reply;
  reply.status = std::stoi(text.substr(9, 3));
  reply.body = text.substr(head_end + 4);
  for (std::size_t at = text.find("\r\n") + 2; at < head_end;) {
    const std::size_t end = text.find("\r\n", at);
    const std::string line = text.substr(at, end - at);
    const std::size_t colon = line.find(':');
    const std::size_t value = line.find_first_not_of(' ', colon + 1);
    reply.headers.add(line.substr(0, colon),
                      value == std::string::npos ? std::string() : line.substr(value));
    at = end + 2;
  }
  return reply;
}

// Sends `bytes` as they are to a loopback port and reads the answer until
// the server closes (at most 30 s of silence): for requests the HTTP client
// would not send. Status 0 when nothing came back.
inline Reply raw_reply(std::uint16_t port, const std::string& bytes) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return {};
  timeval wait{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string text;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    for (std::size_t sent = 0; sent < bytes.size();) {
      const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;  // the server may answer before reading it all
      sent += static_cast<std::size_t>(n);
    }
    std::array<char, 65536> buffer;
    for (ssize_t n; (n = ::recv(fd, buffer.data(), buffer.size(), 0)) > 0;)
      text.append(buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return reply_of(text);
}

}  // namespace zivora::testing
