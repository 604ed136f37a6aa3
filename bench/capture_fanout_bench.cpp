// What the camera capture's fan-out costs the table server.
//
//   capture_fanout_bench [seconds]
//
// 1. CPU of the table server process per reader of the live stream at the
//    test source's bit rate (real ffmpeg, testsrc 1280x720 at 30 fps), with
//    1 and with 8 readers. The readers run in a child process, so only the
//    server's own work is counted (ffmpeg is a child and is not counted).
// 2. Most data per second the fan-out hands to 8 loopback readers when the
//    camera pipe never runs dry, against a plain copy of the same pipe read
//    the same way (1316-byte reads) by one reader, and their ratio.
//
// Prints one line per figure. Timings are for comparison on one machine.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "services/table/table_server/server_frame.h"
#include "table/capture/broadcast.h"
#include "table/capture/capture.h"

namespace fs = std::filesystem;
using namespace zivora;
using Clock = std::chrono::steady_clock;

namespace {

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Reader mode: `--read PORT PATH READERS SECONDS`. Each reader reads the
// stream as fast as it can and connects again when it is dropped; prints
// the bytes received and the number of drops.
int read_mode(int port, const std::string& path, int readers, double seconds) {
  std::atomic<unsigned long long> bytes{0};
  std::atomic<unsigned long long> drops{0};
  const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  std::vector<std::thread> threads;
  for (int i = 0; i < readers; ++i) {
    threads.emplace_back([&] {
      std::vector<char> buffer(65536);
      while (Clock::now() < deadline) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        timeval wait{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
          ::close(fd);
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          continue;
        }
        const std::string request =
            "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        bool ended = false;
        while (Clock::now() < deadline) {
          const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
          if (got == 0) {
            ended = true;
            break;
          }
          if (got > 0) bytes += static_cast<unsigned long long>(got);
        }
        ::close(fd);
        if (ended) ++drops;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::cout << bytes.load() << " " << drops.load() << std::endl;
  return 0;
}

struct Reading {
  double seconds = 0;
  double server_cpu = 0;
  unsigned long long bytes = 0;
  unsigned long long drops = 0;
};

// Runs the reader child against the server for `seconds` and measures the
// server's CPU meanwhile.
Reading measure(const std::string& self, table_server::TableServer& server, const std::string& path,
                int readers, double seconds) {
  platform::SpawnOptions options;
  options.out = platform::Redirect::pipe();
  const double cpu_before = cpu_seconds();
  const auto started = Clock::now();
  platform::Process child =
      platform::Process::spawn({self, "--read", std::to_string(server.main->port()), path,
                                std::to_string(readers), std::to_string(seconds)},
                               options);
  std::string output;
  std::array<char, 256> buffer;
  while (true) {
    const auto got = child.read_stdout(buffer, std::chrono::seconds(1));
    if (got && *got == 0) break;
    if (got) output.append(buffer.data(), *got);
  }
  child.wait_for(std::chrono::seconds(10));
  Reading reading;
  reading.seconds = std::chrono::duration<double>(Clock::now() - started).count();
  reading.server_cpu = cpu_seconds() - cpu_before;
  std::istringstream(output) >> reading.bytes >> reading.drops;
  return reading;
}

std::unique_ptr<table_server::TableServer> start_server(const fs::path& folder,
                                                        const std::string& ffmpeg) {
  json::Value config{{"host", "127.0.0.1"},        {"port", 0},
                     {"tableId", "mesa-01"},       {"apiToken", "bench-token-0123456789"},
                     {"dataDir", folder.string()}, {"source", "testsrc"}};
  if (!ffmpeg.empty()) config["ffmpeg"] = ffmpeg;
  auto server = table_server::make_server(config);
  server->main->start();
  return server;
}

void stop_server(std::unique_ptr<table_server::TableServer>& server) {
  server->main->stop_serving();
  server->store->stop(std::chrono::seconds(20));
  server->gate->retire(std::chrono::seconds(20));
  server.reset();
}

// A plain copy of a flooding pipe: 1316-byte reads for `seconds`.
double pipe_copy_rate(double seconds) {
  platform::SpawnOptions options;
  options.out = platform::Redirect::pipe();
  platform::Process source = platform::Process::spawn({"cat", "/dev/zero"}, options);
  std::array<char, capture::Capture::kBlockSize> buffer;
  unsigned long long bytes = 0;
  const auto started = Clock::now();
  const auto deadline = started + std::chrono::duration<double>(seconds);
  while (Clock::now() < deadline) {
    const auto got = source.read_stdout(buffer, std::chrono::seconds(1));
    if (got) bytes += *got;
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
  source.kill();
  return double(bytes) / elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "--read") {
    return read_mode(std::stoi(argv[2]), argv[3], std::stoi(argv[4]), std::stod(argv[5]));
  }
  const double seconds = argc > 1 ? std::stod(argv[1]) : 10;
  const std::string self = platform::current_executable_path().string();
  const fs::path folder = fs::temp_directory_path() / ("zivora-bench-" + std::to_string(getpid()));
  fs::create_directories(folder);

  {
    auto server = start_server(folder / "testsrc", "");
    const std::string token =
        server->store->broadcast->issue({{"hours", 1}}).at("token").get<std::string>();
    const std::string path = "/broadcast-media/" + token + "/live.ts";
    // Warm the camera up so that its start is not counted.
    measure(self, *server, path, 1, 3);
    for (int readers : {1, 8}) {
      const Reading r = measure(self, *server, path, readers, seconds);
      const double bitrate = double(r.bytes) * 8 / r.seconds / readers;
      const double core = 100 * r.server_cpu / r.seconds;
      std::printf(
          "test source, %d reader(s): stream %.2f Mbit/s per reader, server CPU %.2f%% of one "
          "core in all, %.3f%% per reader, %llu drops\n",
          readers, bitrate / 1e6, core, core / readers, r.drops);
    }
    stop_server(server);
  }

  {
    const fs::path flood = folder / "flood.sh";
    std::ofstream(flood) << "#!/bin/sh\nexec cat /dev/zero\n";
    fs::permissions(flood, fs::perms::owner_all);
    auto server = start_server(folder / "flood", flood.string());
    const std::string path =
        server->store->capture->url().substr(server->store->capture->url().find("/capture/"));
    const Reading r = measure(self, *server, path, 8, seconds);
    stop_server(server);
    const double fanout = double(r.bytes) / r.seconds;
    const double copy = pipe_copy_rate(seconds);
    std::printf(
        "flooding camera, 8 readers: %.1f MB/s delivered in all (%.1f MB/s each), %llu drops, "
        "server CPU %.0f%% of one core\n",
        fanout / 1e6, fanout / 8e6, r.drops, 100 * r.server_cpu / r.seconds);
    std::printf("plain pipe copy, 1 reader: %.1f MB/s\n", copy / 1e6);
    std::printf("ratio fan-out in all / pipe copy: %.2f; per reader / pipe copy: %.3f\n",
                fanout / copy, fanout / 8 / copy);
  }
  fs::remove_all(folder);
  return 0;
}
