#include "capture/capture_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>

#include "capture/transport_packets.h"
#include "platform/process_table.h"
#include "table/capture/broadcast.h"

namespace zivora::testing {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

fs::path write_camera(const fs::path& folder, Camera kind) {
  // One block of seven packets, a keyframe's start among them, where a
  // reader may begin.
  const std::string block = packets("AMKVVVV");
  const fs::path block_file = folder / "camera-block.ts";
  write_file(block_file, block);
  const std::string cat_block = "cat '" + block_file.string() + "'";
  std::string script = "#!/bin/sh\n";
  switch (kind) {
    case Camera::Streams:
      script += "while true; do " + cat_block + "; sleep 0.02; done\n";
      break;
    case Camera::Gops: {
      const fs::path frames = folder / "camera-frames.ts";
      write_file(frames, packets("VVVVVVV"));
      const std::string cat_frames = "cat '" + frames.string() + "'; sleep 0.05; ";
      script += cat_frames + cat_frames + "while true; do " + cat_block + "; sleep 0.05; ";
      for (int i = 0; i < 9; ++i) script += cat_frames;
      script += "done\n";
      break;
    }
    case Camera::TearsPackets:
      // The pause makes the reader see the first part of a packet alone.
      script += "while true; do head -c 100 '" + block_file.string() +
                "'; sleep 0.01; tail -c +101 '" + block_file.string() + "'; sleep 0.01; done\n";
      break;
    case Camera::Floods: {
      std::string flood;
      while (flood.size() + block.size() <= 4194304) flood += block;
      write_file(folder / "camera-flood.ts", flood);
      script += "cat '" + (folder / "camera-flood.ts").string() + "'\nexec sleep 600\n";
      break;
    }
    case Camera::Silent:
      script += "exec sleep 600\n";
      break;
    case Camera::OneBlockExits:
      script += "while [ ! -e '" + (folder / "camera-go").string() + "' ]; do sleep 0.01; done\n" +
                cat_block + "\nsleep 0.3\nexit 0\n";
      break;
    case Camera::EchoesItsInput:
      // Whole, without its scheme as a host lookup would name it, across
      // the 16 KiB mark of a long line, and as an unfinished last line.
      // An address in the private input is its list's one entry.
      script +=
          "while [ $# -gt 0 ]; do [ \"$1\" = -i ] && address=$2; shift; done\n"
          "[ \"$address\" = /proc/self/fd/3 ] && address=$(sed -n \"s/^file '\\(.*\\)'$/\\1/p\" <&3)\n"
          "{\n"
          "  printf '%s: Connection refused\\n' \"$address\"\n"
          "  printf 'Failed to resolve hostname %s\\n' \"${address#*://}\"\n"
          "  head -c 16370 /dev/zero | tr '\\0' x; printf '%s\\n' \"$address\"\n"
          "  printf 'partial %s' \"$address\"\n"
          "} >&2\n"
          "exit 1\n";
      break;
    case Camera::FailsWithAddress:
      script +=
          "echo 'rtsp://admin:secreto@192.168.1.64:554/stream: Connection refused' >&2\n"
          "printf 'partial rtsps://u:p@cam/x' >&2\nexit 1\n";
      break;
  }
  const fs::path path = folder / ("camera-" + std::to_string(static_cast<int>(kind)) + ".sh");
  write_file(path, script);
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

json::Value table_config(const fs::path& folder) {
  return {{"host", "127.0.0.1"},        {"port", 0},
          {"tableId", "mesa-01"},       {"apiToken", "token-de-prueba-0123456789"},
          {"dataDir", folder.string()}, {"source", "testsrc"}};
}

sessions::StoreOptions quick_capture(std::chrono::milliseconds idle,
                                     std::chrono::milliseconds silence) {
  sessions::StoreOptions options;
  options.capture_limits.idle = idle;
  options.capture_limits.silence = silence;
  options.capture_limits.no_video = std::chrono::seconds(12);
  return options;
}

bool alive(int pid) {
  const std::optional<platform::ProcessEntry> process = platform::read_process(pid);
  return process && process->state != 'Z';
}

int children_running(const std::string& word) {
  int count = 0;
  for (const platform::ProcessEntry& process : platform::process_table()) {
    if (process.parent != getpid() || process.state == 'Z') continue;
    for (const std::string& argument : platform::process_arguments(process.pid)) {
      if (argument.find(word) != std::string::npos) {
        ++count;
        break;
      }
    }
  }
  return count;
}

StreamClient::StreamClient(std::uint16_t port, const std::string& request_bytes) {
  socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    throw std::runtime_error("connect failed");
  }
  std::string_view rest = request_bytes;
  while (!rest.empty()) {
    const ssize_t sent = ::send(socket_, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (sent <= 0) throw std::runtime_error("send failed");
    rest.remove_prefix(static_cast<std::size_t>(sent));
  }
}

StreamClient::~StreamClient() { close(); }

void StreamClient::close() {
  if (socket_ >= 0) ::close(socket_);
  socket_ = -1;
}

bool StreamClient::fill(Clock::time_point deadline) {
  if (closed_ || socket_ < 0) return false;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return false;
  pollfd ready{socket_, POLLIN, 0};
  if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) return false;
  char chunk[65536];
  const ssize_t got = ::recv(socket_, chunk, sizeof chunk, 0);
  if (got <= 0) {
    closed_ = true;
    return false;
  }
  buffer_.append(chunk, static_cast<std::size_t>(got));
  return true;
}

std::string StreamClient::head(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (buffer_.find("\r\n\r\n") == std::string::npos) {
    if (!fill(deadline) && (closed_ || Clock::now() >= deadline)) {
      if (buffer_.find("\r\n\r\n") == std::string::npos) return {};
    }
  }
  const auto end = buffer_.find("\r\n\r\n") + 4;
  std::string text = buffer_.substr(0, end);
  buffer_.erase(0, end);
  return text;
}

std::string StreamClient::body(std::size_t count, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (buffer_.size() < count && !closed_ && Clock::now() < deadline) fill(deadline);
  std::string text = buffer_.substr(0, std::min(count, buffer_.size()));
  buffer_.erase(0, text.size());
  return text;
}

std::optional<std::string> StreamClient::until_closed(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!closed_ && Clock::now() < deadline) fill(deadline);
  if (!closed_) return std::nullopt;
  return std::exchange(buffer_, {});
}

void TableServerTest::start_server(json::Value config, sessions::StoreOptions options) {
  server = table_server::make_server(config, std::move(options));
  server->main->start();
}

void TableServerTest::TearDown() {
  if (!server) return;
  // As the table server stops: listeners first, then the Store's flag ends
  // every running stream, and its monitor closes the capture.
  server->main->stop_serving();
  server->store->stop(std::chrono::seconds(20));
  server->gate->retire(std::chrono::seconds(20));
  server.reset();
}

std::string TableServerTest::request(const std::string& method, const std::string& target,
                                     const http::Headers& headers, const std::string& body) const {
  std::string bytes =
      method + " " + target + " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port()) + "\r\n";
  for (const auto& [name, value] : headers) bytes += name + ": " + value + "\r\n";
  if (!body.empty() || method == "POST") {
    bytes += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  return bytes + "\r\n" + body;
}

TableServerTest::Answer TableServerTest::send(const std::string& bytes) {
  StreamClient client(port(), bytes);
  Answer answer;
  answer.head = client.head();
  answer.status = answer.head.size() > 12 ? std::stoi(answer.head.substr(9, 3)) : 0;
  answer.body = client.until_closed(std::chrono::seconds(30)).value_or("");
  return answer;
}

std::string TableServerTest::grant_token(double hours) {
  return store().broadcast->issue({{"hours", hours}}).at("token").get<std::string>();
}

}  // namespace zivora::testing
