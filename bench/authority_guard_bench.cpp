// The media authority's delivery guard, warm (grants and micro grant served
// from the verified caches), against the block write it precedes: one
// 64 KiB write to a loopback TCP peer, alone and with a guard per block
// under one lock, as the table's private media routes write.
// clang-format off
#include <utility>  // Asio uses std::exchange without including it
#include <boost/asio.hpp>
// clang-format on
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "base/program/program_paths.h"
#include "contract/transmission_media_authority/media_authority.h"
#include "support/central/standin_process.h"
#include "transmission/authority/center_driver.h"

namespace {

using namespace zivora;
using json::Value;
using testing::CentralStandIn;

// The contract schema of the source tree, as a development run reads it.
const bool settled = (program::settle_program("", false), true);

const std::string kLive = "/api/v1/obs-local/live/live.m3u8";

Value scope() {
  return {{"business_id", "business-1"}, {"branch_id", "branch-1"}, {"center_id", "center-1"}};
}

// A checkpointed table authority and one authorized live read.
struct Setup {
  Setup() {
    standin.control("/state", {{"window", 3600}});
    table.make_current();
    client = table.client();
    media = std::make_unique<authority::MediaAuthority>(*client, scope(), table.installation,
                                                        table.key->public_record(), table.tls_pin);
    media->checkpoint();
    center = std::make_unique<authority::CenterDriver>(standin, scope(), table.audience,
                                                       table.reference());
    const Value answer = media->challenge(center->challenge_request(channel, kLive));
    guard = media->authorize(center->parent, center->access, center->micro(channel),
                             center->proof(channel, answer, kLive), "GET", kLive, std::nullopt, {},
                             channel, "manifest");
  }

  CentralStandIn standin;
  authority::TableSide table{standin, scope()};
  std::unique_ptr<authority::CentralClient> client;
  std::unique_ptr<authority::MediaAuthority> media;
  std::unique_ptr<authority::CenterDriver> center;
  Value channel = authority::test_channel();
  authority::MediaAuthority::Guard guard;
};

Setup& setup() {
  static Setup instance;
  return instance;
}

// A loopback TCP connection whose far end drains everything it receives.
struct Loopback {
  Loopback()
      : acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0}), writer(io), reader(io) {
    writer.connect(acceptor.local_endpoint());
    acceptor.accept(reader);
    drain = std::thread([this] {
      std::vector<char> buffer(1 << 16);
      boost::system::error_code error;
      while (!error) reader.read_some(boost::asio::buffer(buffer), error);
    });
  }
  ~Loopback() {
    writer.close();
    drain.join();
  }
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor;
  boost::asio::ip::tcp::socket writer;
  boost::asio::ip::tcp::socket reader;
  std::thread drain;
};

const std::string kBlock(64 * 1024, 'x');

void BM_Guard(benchmark::State& state) {
  Setup& s = setup();
  for (auto _ : state) s.guard(s.channel);
}
BENCHMARK(BM_Guard);

void BM_BlockWrite(benchmark::State& state) {
  Loopback loopback;
  for (auto _ : state) boost::asio::write(loopback.writer, boost::asio::buffer(kBlock));
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kBlock.size()));
}
BENCHMARK(BM_BlockWrite);

void BM_GuardedBlockWrite(benchmark::State& state) {
  Setup& s = setup();
  Loopback loopback;
  std::mutex lock;
  for (auto _ : state) {
    std::lock_guard hold(lock);
    s.guard(s.channel);
    boost::asio::write(loopback.writer, boost::asio::buffer(kBlock));
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kBlock.size()));
}
BENCHMARK(BM_GuardedBlockWrite);

}  // namespace

BENCHMARK_MAIN();
