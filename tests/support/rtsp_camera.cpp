/*
 * Binds a TCP listener and a loopback UDP socket, has ffmpeg send RTP to the latter, and waits for
 * its session description before any client is accepted. From then on one thread accepts, one
 * thread per connection answers requests, and one relay thread frames each RTP packet for the
 * sockets in players_. PLAY puts a socket on that list and the end of its connection takes it off,
 * both under clients_lock_. Idle threads wake every 200 ms to look at stopping_, which is how the
 * destructor gets them to end.
 */
#include "support/rtsp_camera.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace zivora::testing {
namespace {

// Three bytes become four digits of six bits each: "a:b" is 0x613A62, which splits into 24, 19,
// 41, 34 and gives "YTpi". Empty text gives an empty string.
std::string base64(const std::string& text) {
  static const char* kDigits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < text.size(); i += 3) {
    // Without the casts a byte above 0x7F would be negative where char is signed, and its sign
    // bits would spill into the other digits.
    const unsigned n =
        (unsigned char)text[i] << 16 | (unsigned char)text[i + 1] << 8 | (unsigned char)text[i + 2];
    out += {kDigits[n >> 18], kDigits[(n >> 12) & 63], kDigits[(n >> 6) & 63], kDigits[n & 63]};
  }
  // One or two bytes left over are padded to four digits: "a" gives "YQ==", "ab" gives "YWI=".
  if (i + 1 == text.size()) {
    const unsigned n = (unsigned char)text[i] << 16;
    out += {kDigits[n >> 18], kDigits[(n >> 12) & 63], '=', '='};
  } else if (i + 2 == text.size()) {
    const unsigned n = (unsigned char)text[i] << 16 | (unsigned char)text[i + 1] << 8;
    out += {kDigits[n >> 18], kDigits[(n >> 12) & 63], kDigits[(n >> 6) & 63], '='};
  }
  return out;
}

// Takes a dotted IPv4 address only; a name such as "localhost" is not looked up but throws.
sockaddr_in address(const std::string& host, std::uint16_t port) {
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  if (inet_pton(AF_INET, host.c_str(), &at.sin_addr) != 1) throw std::runtime_error("bad host");
  return at;
}

// The port a socket really has, needed after binding to port 0, where the system chooses one.
std::uint16_t bound_port(int socket) {
  sockaddr_in at{};
  socklen_t size = sizeof(at);
  getsockname(socket, reinterpret_cast<sockaddr*>(&at), &size);
  return ntohs(at.sin_port);
}

// send() may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a connection closed
// by the peer into a false result instead of a SIGPIPE that would end the test process. After
// false, part of the bytes may already have gone out.
bool send_all(int socket, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(socket, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// The first header called `name`, which must be given in lower case since only the request's key
// is lowered; "" when there is none. The request line has a colon too, but its key comes out as
// "describe rtsp" or the like and matches no header name.
std::string header(const std::string& request, const std::string& name) {
  std::istringstream lines(request);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = line.substr(0, colon);
    std::transform(key.begin(), key.end(), key.begin(), ::tolower);
    if (key == name) return line.substr(line.find_first_not_of(' ', colon + 1));
  }
  return "";
}

}  // namespace

RtspCamera::RtspCamera(std::string user, std::string password, std::string host, std::uint16_t port,
                       std::string path)
    : user_(std::move(user)),
      password_(std::move(password)),
      host_(std::move(host)),
      path_(std::move(path)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int yes = 1;
  // Lets a fixed port be bound again while closed connections on it are still in TIME_WAIT.
  setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  sockaddr_in at = address(host_, port);
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&at), sizeof(at)) != 0 ||
      ::listen(listener_, 16) != 0) {
    throw std::runtime_error("RTSP stand-in cannot listen");
  }
  port_ = bound_port(listener_);

  // Bound before ffmpeg starts, because its command line needs the port. RTP stays on loopback
  // whatever host_ is.
  rtp_socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in rtp = address("127.0.0.1", 0);
  ::bind(rtp_socket_, reinterpret_cast<sockaddr*>(&rtp), sizeof(rtp));
  const std::uint16_t rtp_port = bound_port(rtp_socket_);

  // The encoder writes its session description once it has started.
  const std::string sdp_file =
      "/tmp/zivora-rtsp-" + std::to_string(::getpid()) + "-" + std::to_string(port_) + ".sdp";
  platform::SpawnOptions options;
  options.out = platform::Redirect::null();
  options.err = platform::Redirect::null();
  // At 15 frames a second, "-g 15" makes a key frame at least once a second, so a client that
  // joins midway soon has a picture it can decode. "-re" keeps the encoder to real time.
  encoder_ =
      platform::Process::spawn({"ffmpeg",
                                "-hide_banner",
                                "-loglevel",
                                "error",
                                "-re",
                                "-f",
                                "lavfi",
                                "-i",
                                "testsrc=size=320x240:rate=15",
                                "-c:v",
                                "libx264",
                                "-preset",
                                "ultrafast",
                                "-tune",
                                "zerolatency",
                                "-g",
                                "15",
                                "-pix_fmt",
                                "yuv420p",
                                "-f",
                                "rtp",
                                "-sdp_file",
                                sdp_file,
                                "rtp://127.0.0.1:" + std::to_string(rtp_port) + "?pkt_size=1200"},
                               options);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The file may be missing or half written, so it is read afresh each time until the codec's line
  // is there.
  while (sdp_.find("a=rtpmap") == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("no SDP from ffmpeg");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::ifstream in(sdp_file);
    sdp_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  ::unlink(sdp_file.c_str());
  // A session description for clients: the stream has one track, sent
  // interleaved, with no address of its own.
  std::string described;
  std::istringstream lines(sdp_);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Only the address and media lines are replaced; the codec lines that a decoder needs pass
    // through as ffmpeg wrote them.
    if (line.starts_with("c=")) line = "c=IN IP4 0.0.0.0";
    if (line.starts_with("m=video")) line = "m=video 0 RTP/AVP 96";
    if (line.empty()) continue;
    described += line + "\r\n";
    // Must come right after the media line, since attributes belong to the media section they
    // follow. Clients add this name to Content-Base to address SETUP.
    if (line.starts_with("m=video")) described += "a=control:trackID=0\r\n";
  }
  sdp_ = described;

  // Started last: the threads read sdp_ and path_ without a lock, which holds only because neither
  // changes from here on.
  acceptor_ = std::thread([this] { accept_loop(); });
  relay_ = std::thread([this] { relay_loop(); });
}

RtspCamera::~RtspCamera() {
  stopping_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  // The acceptor ends first, so no thread can be added to threads_ after the list is taken below.
  if (acceptor_.joinable()) acceptor_.join();
  if (relay_.joinable()) relay_.join();
  std::vector<std::thread> threads;
  {
    // The threads are moved out and joined without the lock, because serve() takes it before it
    // ends and would otherwise never finish. The shutdown also frees a send blocked on a playing
    // client.
    std::lock_guard guard(clients_lock_);
    for (int client : players_) ::shutdown(client, SHUT_RDWR);
    threads = std::move(threads_);
  }
  for (auto& thread : threads) thread.join();
  encoder_.kill();
  ::close(listener_);
  ::close(rtp_socket_);
}

// The credentials are the caller's, not the camera's own, so a test can ask with wrong ones. They
// are inserted as given: characters that a URL reserves must come already escaped.
std::string RtspCamera::url(const std::string& user, const std::string& password) const {
  return "rtsp://" + user + ":" + password + "@" + host_ + ":" + std::to_string(port_) + path_ +
         "?channel=1&subtype=0";
}

void RtspCamera::accept_loop() {
  while (!stopping_) {
    pollfd waiting{listener_, POLLIN, 0};
    if (::poll(&waiting, 1, 200) <= 0) continue;
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    // A client that stops reading is dropped rather than stall the others.
    const timeval limit{2, 0};
    setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    std::lock_guard guard(clients_lock_);
    // Threads stay in the list after their client has gone; the destructor joins them all.
    threads_.emplace_back([this, client] { serve(client); });
  }
}

// Serves one connection until the client closes it, a send fails, TEARDOWN is answered or the
// camera stops. TCP may cut a request anywhere, so bytes gather in `buffer` until a blank line
// completes one.
void RtspCamera::serve(int client) {
  const std::string expected = "Basic " + base64(user_ + ":" + password_);
  std::string buffer;
  std::array<char, 4096> chunk;
  bool playing = false;
  while (!stopping_) {
    pollfd waiting{client, POLLIN, 0};
    if (::poll(&waiting, 1, 200) <= 0) continue;
    const ssize_t got = ::recv(client, chunk.data(), chunk.size(), 0);
    if (got <= 0) break;
    buffer.append(chunk.data(), static_cast<std::size_t>(got));
    // Interleaved data from the client (receiver reports) is skipped.
    while (!buffer.empty() && buffer[0] == '$') {
      if (buffer.size() < 4) break;
      // A frame is '$', a channel byte and a length with the high byte first: 0x00 0x34 means 52
      // bytes, so 56 are erased with the header.
      const std::size_t length = (unsigned char)buffer[2] << 8 | (unsigned char)buffer[3];
      if (buffer.size() < 4 + length) break;
      buffer.erase(0, 4 + length);
    }
    const auto end = buffer.find("\r\n\r\n");
    // A '$' still in front is an unfinished frame, whose binary payload could hold a blank line by
    // chance.
    if (end == std::string::npos || (!buffer.empty() && buffer[0] == '$')) continue;
    const std::string request = buffer.substr(0, end + 4);
    buffer.erase(0, end + 4);

    const std::string method = request.substr(0, request.find(' '));
    const std::string target =
        request.substr(method.size() + 1, request.find(' ', method.size() + 1) - method.size() - 1);
    const std::string cseq = header(request, "cseq");
    std::string answer = "RTSP/1.0 200 OK\r\nCSeq: " + cseq + "\r\n";
    std::string body;
    const auto path_at = target.find('/', target.find("://") + 3);
    std::string path = path_at == std::string::npos ? "/" : target.substr(path_at);
    path = path.substr(0, path.find('?'));
    // The query was cut off first, so a control address built on a target with a query,
    // ".../cam/realmonitor?channel=1&subtype=0/trackID=0", comes down to path_ itself.
    // "/cam/realmonitor2" does not match.
    const bool our_path =
        path == path_ || path == path_ + "/trackID=0" || path.starts_with(path_ + "/");

    // The order decides the answer: OPTIONS needs no credentials, and a wrong path without them
    // gets 401, not 404.
    if (method == "OPTIONS") {
      answer += "Public: OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN\r\n";
    } else if (header(request, "authorization") != expected) {
      answer = "RTSP/1.0 401 Unauthorized\r\nCSeq: " + cseq +
               "\r\nWWW-Authenticate: Basic realm=\"camara\"\r\n";
    } else if (!our_path) {
      answer = "RTSP/1.0 404 Not Found\r\nCSeq: " + cseq + "\r\n";
    } else if (method == "DESCRIBE") {
      body = sdp_;
      answer += "Content-Type: application/sdp\r\nContent-Base: " + target + "/\r\n";
    } else if (method == "SETUP") {
      if (header(request, "transport").find("TCP") == std::string::npos) {
        answer = "RTSP/1.0 461 Unsupported Transport\r\nCSeq: " + cseq + "\r\n";
      } else {
        // Every client gets the same session and channels; channel 0 is the one relay_loop()
        // writes to.
        answer +=
            "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\nSession: 12345678;timeout=60\r\n";
      }
    } else if (method == "PLAY") {
      answer += "Session: 12345678\r\nRange: npt=0.000-\r\n";
      playing = true;
    } else if (method == "TEARDOWN") {
      answer += "Session: 12345678\r\n";
    } else {
      answer = "RTSP/1.0 405 Method Not Allowed\r\nCSeq: " + cseq + "\r\n";
    }
    answer += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    {
      // Relayed packets and answers never interleave mid-message.
      std::lock_guard guard(clients_lock_);
      if (!send_all(client, answer)) break;
      // The socket joins only after its answer is sent, so the client sees the PLAY answer before
      // the first packet. The search keeps a repeated PLAY from adding it twice, which would
      // double its packets and its count.
      if (playing && std::find(players_.begin(), players_.end(), client) == players_.end()) {
        players_.push_back(client);
        ++playing_;
      }
    }
    if (method == "TEARDOWN") break;
  }
  // Taken off the list and closed under one lock, so neither the relay nor the destructor can use
  // a descriptor number that the system has since given to something else.
  std::lock_guard guard(clients_lock_);
  const auto found = std::find(players_.begin(), players_.end(), client);
  if (found != players_.end()) {
    players_.erase(found);
    --playing_;
  }
  ::close(client);
}

void RtspCamera::relay_loop() {
  // Larger than any UDP datagram, so recv() never cuts a packet short.
  std::array<char, 65536> packet;
  while (!stopping_) {
    pollfd waiting{rtp_socket_, POLLIN, 0};
    if (::poll(&waiting, 1, 200) <= 0) continue;
    const ssize_t got = ::recv(rtp_socket_, packet.data(), packet.size(), 0);
    if (got <= 0) continue;
    // The interleaved header for channel 0: a packet of 1200 bytes is 0x04B0, sent as 0x04 0xB0.
    std::string frame = {'$', '\0', static_cast<char>(got >> 8), static_cast<char>(got & 0xFF)};
    frame.append(packet.data(), static_cast<std::size_t>(got));
    std::lock_guard guard(clients_lock_);
    for (int client : players_) send_all(client, frame);
  }
}

}  // namespace zivora::testing
