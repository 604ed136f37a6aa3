// The Center's media calls through the native media bridge against the same
// calls without it, as the QA flavour makes them (the bearer token alone):
// a round of 30 live parts (256 KiB) and 10 buffer chunks (1 MiB) of one
// table, and the p50/p99 of a bridged live part while four tables are read
// at once through the Center's one bridge (and its one lock). The table's
// side is the real table bridge against the central authority's stand-in,
// serving each block behind its delivery guard; both sides talk plain HTTP
// over loopback, so that the difference is the bridge's own work.
//
// center_bridge_bench [rounds] [four-table reads per table]
// run-all: 5 50
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/program/program_paths.h"
#include "common/http_server.h"
#include "contract/center_link/table_connection.h"
#include "contract/transmission_bridge/transmission_bridge.h"
#include "contract/transmission_contract/encoding.h"
#include "contract/transmission_contract/fault.h"
#include "goal_line.h"
#include "services/center/center_media_bridge/center_bridge.h"
#include "support/central/standin_process.h"
#include "transmission/authority/center_driver.h"

namespace {

using namespace zivora;
using json::Value;
using Clock = std::chrono::steady_clock;

// The contract schema of the source tree, as a development run reads it.
const bool settled = (program::settle_program("", false), true);

const std::string kBase = "/api/v1/obs-local/";
constexpr std::size_t kBlock = 65536;
constexpr std::size_t kPart = 256 * 1024;
constexpr std::size_t kChunk = 1024 * 1024;

Value scope() {
  return {{"business_id", "business-1"}, {"branch_id", "branch-1"}, {"center_id", "center-1"}};
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The table: its bridge's routes, and its media files in blocks, each
// behind the bridge's delivery guard when the request came over a channel.
struct Table {
  Table() {
    standin.control("/state", {{"window", 3600}});
    side.make_current();
    client = side.client();
    media = std::make_unique<authority::MediaAuthority>(*client, scope(), side.installation,
                                                        side.key->public_record(), side.tls_pin);
    bridge = std::make_unique<transmission_bridge::TableBridge>(*media);
    bridge->ready();
    server = std::make_unique<http::Server>(
        http::ServerOptions{},
        [this](http::Request& request, http::Response& response) { serve(request, response); });
    server->start();
  }

  void serve(http::Request& request, http::Response& response) {
    const std::string& path = request.path();
    const std::string token = request.header("Authorization").substr(7);
    const Value viewer = {{"id", token}};
    try {
      if (request.method() == "POST") {
        const Value body =
            request.body().empty() ? Value::object() : contract::parse(request.body());
        Value answer;
        if (path == kBase + "central-challenge") {
          bridge->ready();
          answer = media->challenge(body);
        } else {
          answer = bridge->open(viewer, body, request.headers());
        }
        return void(
            response.send(200, {{"Content-Type", "application/json"}}, json::answer_text(answer)));
      }
      transmission_bridge::TableBridge::Guard guard = [] { return true; };
      if (request.headers().contains("X-Zivora-Channel")) {
        guard = bridge->authorize(viewer, "GET", path, std::nullopt, request.headers());
      } else if (token.rfind("viewer-", 0) != 0) {
        return void(response.send(401, {}, ""));
      }
      const std::size_t size = path.ends_with(".ts") ? kPart : kChunk;
      if (!response.start(200, {{"Content-Type", "application/octet-stream"},
                                {"Content-Length", std::to_string(size)}}))
        return;
      for (std::size_t sent = 0; sent < size; sent += kBlock) {
        if (!guard()) return;
        if (!response.write(std::string_view(bytes).substr(0, std::min(kBlock, size - sent))))
          return;
      }
    } catch (const contract::Fault& fault) {
      response.send(fault.status(), {{"Content-Type", "application/json"}},
                    json::answer_text({{"error", fault.message()}}));
    }
  }

  testing::CentralStandIn standin;
  authority::TableSide side{standin, scope()};
  std::unique_ptr<authority::CentralClient> client;
  std::unique_ptr<authority::MediaAuthority> media;
  std::unique_ptr<transmission_bridge::TableBridge> bridge;
  std::unique_ptr<http::Server> server;
  const std::string bytes = std::string(kBlock, 'x');
};

struct Center {
  explicit Center(Table& table_ref)
      : table(table_ref),
        driver(table.standin, scope(), table.side.audience, table.side.reference()),
        bridge(center::CenterBridge::Native{[this] { return driver.parent; },
                                            [this] { return driver.access; }, table.media->clock(),
                                            driver.device_id, driver.control_key, scope()},
               [this](const Value&, double timeout) { return connect(timeout); }) {}

  std::unique_ptr<center_link::TableConnection> connect(double timeout) const {
    return center_link::TableConnection::plain("127.0.0.1", table.server->port(), timeout);
  }

  // The table's source record `n`, read under its own viewer grant.
  Value row(int n) const {
    return {{"id", "row-" + std::to_string(n)},
            {"address", "http://127.0.0.1:" + std::to_string(table.server->port())},
            {"centralDeviceId", table.side.device_id},
            {"centralDeviceKey", table.side.key->public_record()},
            {"centralBinding", {{"payload", table.media->binding()}}},
            {"centralTableId", "table-1"},
            {"centralInstallationId", table.side.installation}};
  }

  // One GET of `relative`, bridged or with the bearer token alone; the
  // bytes received.
  std::size_t get(const Value& source, const std::string& relative, bool bridged) {
    http::Headers headers = {
        {"Authorization", "Bearer viewer-" + source.at("id").get<std::string>()},
        {"X-Zivora-Center", "1"}};
    if (bridged) headers = bridge.headers(source, relative, std::nullopt, headers);
    const auto answer =
        connect(10)->exchange("GET", kBase + relative, headers, std::nullopt, 4 * kChunk);
    if (answer.status != 200)
      throw std::runtime_error("GET " + relative + ": " + std::to_string(answer.status) + " " +
                               answer.body);
    return answer.body.size();
  }

  // 30 live parts and 10 chunks; seconds taken.
  double round(const Value& source, bool bridged) {
    const auto start = Clock::now();
    for (int i = 0; i < 30; ++i)
      get(source, "live/part-" + std::to_string(1700000000 + i) + ".ts", bridged);
    for (int i = 0; i < 10; ++i) {
      char key[25];
      std::snprintf(key, sizeof key, "%024x", i);
      get(source, std::string("buffer/") + key + ".webm", bridged);
    }
    return seconds_since(start);
  }

  Table& table;
  authority::CenterDriver driver;
  center::CenterBridge bridge;
};

// User and system time of this process so far.
double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double percentile(std::vector<double> values, double share) {
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, std::size_t(share * double(values.size())))];
}

}  // namespace

int main(int argc, char** argv) try {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
  const int reads = argc > 2 ? std::atoi(argv[2]) : 100;
  Table table;
  Center center(table);
  const Value one = center.row(0);
  center.round(one, true);  // channel, stand-in checkpoint and caches warmed
  center.round(one, false);

  std::vector<double> plain;
  std::vector<double> bridged;
  double plain_cpu = 0;
  double bridged_cpu = 0;
  for (int i = 0; i < rounds; ++i) {
    const double before = cpu_seconds();
    plain.push_back(center.round(one, false));
    const double between = cpu_seconds();
    bridged.push_back(center.round(one, true));
    plain_cpu += between - before;
    bridged_cpu += cpu_seconds() - between;
  }
  const double qa = median(plain);
  const double bridge = median(bridged);
  std::printf("30 parts + 10 chunks, one table (median of %d rounds)\n", rounds);
  std::printf("  without the bridge %8.1f ms\n", qa * 1e3);
  std::printf("  through the bridge %8.1f ms\n", bridge * 1e3);
  std::printf("  ratio              %8.2f  (target <= 1.5)\n", bridge / qa);
  // Both sides and the whole traffic run in this process, so its processor
  // time per round shows the bridge's own work even where a loaded machine
  // makes the rounds wait.
  std::printf("  processor time per round: without %.1f ms, through %.1f ms, ratio %.2f\n",
              plain_cpu / rounds * 1e3, bridged_cpu / rounds * 1e3, bridged_cpu / plain_cpu);
  zivora::bench::goal_at_most("center_bridge.round_over_bearer", bridge / qa, 1.5);

  // Four tables read at once, one Center bridge: each thread its own row
  // and viewer grant, so that no table's channel replaces another's.
  std::vector<std::vector<double>> latencies(4);
  std::atomic<bool> failed = false;
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      try {
        const Value source = center.row(t + 1);
        for (int i = 0; i < reads; ++i) {
          const auto start = Clock::now();
          center.get(source, "live/part-" + std::to_string(1700000000 + i) + ".ts", true);
          latencies[t].push_back(seconds_since(start));
        }
      } catch (const std::exception& error) {
        std::fprintf(stderr, "reader %d: %s\n", t, error.what());
        failed = true;
      }
    });
  }
  for (std::thread& reader : readers) reader.join();
  if (failed) return 1;
  std::vector<double> all;
  for (const auto& each : latencies) all.insert(all.end(), each.begin(), each.end());
  std::printf("bridged live part, four tables at once (%zu reads)\n", all.size());
  std::printf("  p50 %8.2f ms   p99 %8.2f ms\n", percentile(all, 0.5) * 1e3,
              percentile(all, 0.99) * 1e3);
  return 0;
} catch (const std::exception& error) {
  // Caught, so that the stand-in child ends with its owner.
  std::fprintf(stderr, "center_bridge_bench: %s\n", error.what());
  return 1;
}
