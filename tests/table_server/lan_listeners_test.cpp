// The LAN listener that follows the computer's address. The addresses it
// binds live in a network namespace of this test process's own, so nothing
// here touches the machine's real network.
#include "services/table/table_server/lan_listeners.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <thread>

#include "scripted_service.h"
#include "support/loopback_port.h"

namespace {
using zivora::json::Value;
using zivora::table_server::Listener;
using zivora::table_server::ManagedLAN;
using zivora::testing::accepts_connections;
using zivora::testing::exchange_bytes;
using namespace std::chrono_literals;

// Addresses of the private namespace: a benchmarking block, never routed.
constexpr const char* kAddressA = "198.18.0.1";
// The second address lets a test move the detected address and check that the listener leaves the
// first one.
constexpr const char* kAddressB = "198.18.0.2";

// Turns the ioctl result into a bool, so that the steps below can be chained with &&.
bool interface_request(int fd, unsigned long request, ifreq& ifr) {
  return ::ioctl(fd, request, &ifr) == 0;
}

// Moves this thread (and the threads it starts) into a new network
// namespace with loopback up and the two test addresses on it.
bool enter_private_network() {
  // unshare() moves only the calling thread; threads started later inherit its namespace, so this
  // has to run before an instance starts its own.
  if (::unshare(CLONE_NEWNET) != 0) return false;
  // The socket carries no traffic; it is only the handle that the interface ioctls need.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq lo{};
  std::strcpy(lo.ifr_name, "lo");
  // Reads the present flags first, so that the OR below adds to them instead of replacing them.
  bool ok = interface_request(fd, SIOCGIFFLAGS, lo);
  lo.ifr_flags |= IFF_UP | IFF_RUNNING;
  ok = ok && interface_request(fd, SIOCSIFFLAGS, lo);
  // The aliases become "lo:1" and "lo:2". With distinct labels the second SIOCSIFADDR adds an
  // address; on the same label it would replace the first.
  int label = 1;
  for (const char* address : {kAddressA, kAddressB}) {
    ifreq alias{};
    std::snprintf(alias.ifr_name, sizeof alias.ifr_name, "lo:%d", label++);
    auto* in = reinterpret_cast<sockaddr_in*>(&alias.ifr_addr);
    in->sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &in->sin_addr);
    // After one failure the short circuit skips the remaining requests and the result stays false.
    ok = ok && interface_request(fd, SIOCSIFADDR, alias);
  }
  ::close(fd);
  return ok;
}

// A detector the test steers, and a record of what the instance published.
class ManagedLanTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. The process stays in the namespace afterwards,
  // so the result is kept for each SetUp() to read.
  static void SetUpTestSuite() { in_private_network_ = enter_private_network(); }

  void SetUp() override {
    if (!in_private_network_) GTEST_SKIP() << "no private network namespace (needs CAP_SYS_ADMIN)";
    // Asked for after the namespace is entered, and anew for each test.
    port_ = zivora::testing::unused_port();
  }

  // Builds an instance wired to the fixture: its listeners answer "mesa", which serves() looks
  // for, its detector returns detected_, and what it publishes is appended to published_. Without
  // `tls` it publishes plain http URLs.
  std::unique_ptr<ManagedLAN> make(std::optional<ManagedLAN::ContextFactory> tls = std::nullopt) {
    return std::make_unique<ManagedLAN>(
        [](Listener& listener) {
          listener.attach([](zivora::http::Request&, zivora::http::Response& response) {
            response.send(200, {}, "mesa");
          });
        },
        [this] {
          // Counting and reading happen under one lock, so a detection counted after detect() has
          // returned the new answer.
          std::lock_guard lock(mutex_);
          ++detections_;
          return detected_;
        },
        port_,
        [this](const std::string& text) {
          std::lock_guard lock(mutex_);
          published_.push_back(text);
        },
        std::move(tls), 5ms);
  }

  // Sets what the next detection returns; nullopt stands for a computer without an address.
  void detect(std::optional<std::string> address) {
    std::lock_guard lock(mutex_);
    detected_ = std::move(address);
  }
  // Waits for `passes` more detections, so that the instance has seen the
  // current answer and acted on it.
  void let_passes_run(int passes = 3) {
    int target;
    {
      std::lock_guard lock(mutex_);
      // With 7 detections so far and 3 passes the target is 10: the 8th already reads the answer
      // set before this call, and the later ones show that the watch went on past it.
      target = detections_ + passes;
    }
    // At most 2000 sleeps of 5 ms, about 10 s. The lock is released before each sleep, or the
    // detector could not advance the count.
    for (int i = 0; i < 2000; ++i) {
      {
        std::lock_guard lock(mutex_);
        if (detections_ >= target) return;
      }
      std::this_thread::sleep_for(5ms);
    }
    // FAIL() returns from the current function, which is why this helper returns void.
    FAIL() << "the watch thread stopped detecting";
  }
  std::vector<std::string> published() {
    // Hands out a copy, so a test can compare it while the instance keeps publishing.
    std::lock_guard lock(mutex_);
    return published_;
  }
  // The last text published. "<absent>" keeps "nothing published yet" apart from an empty text,
  // which means no address.
  std::string field() { return published().empty() ? "<absent>" : published().back(); }
  std::string url(const char* address) {
    return "http://" + std::string(address) + ":" + std::to_string(port_);
  }
  bool serves(const char* address) {
    // exchange_bytes() throws when nothing listens, so a missing listener ends the test with an
    // exception instead of a false.
    return exchange_bytes(port_, "GET / HTTP/1.1\r\nHost: x\r\n\r\n", address).ends_with("mesa");
  }

  static inline bool in_private_network_ = false;
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  std::optional<std::string> detected_;  // guarded by mutex_
  int detections_ = 0;                   // guarded by mutex_
  std::vector<std::string> published_;   // guarded by mutex_
};

TEST_F(ManagedLanTest, OpensWhenAnAddressAppearsAndFollowsItsChanges) {
  auto lan = make();
  // Construction alone publishes an empty text, before start() runs.
  EXPECT_EQ(published(), std::vector<std::string>{""});
  lan->start();
  let_passes_run();
  EXPECT_EQ(lan->address(), std::nullopt);
  EXPECT_EQ(field(), "");

  detect(kAddressA);
  let_passes_run();
  EXPECT_EQ(lan->address(), kAddressA);
  EXPECT_EQ(field(), url(kAddressA));
  EXPECT_TRUE(serves(kAddressA));

  detect(kAddressB);
  let_passes_run();
  EXPECT_EQ(field(), url(kAddressB));
  EXPECT_TRUE(serves(kAddressB));
  // Opening the new address is not enough; the old one must have been released.
  EXPECT_FALSE(accepts_connections(port_, kAddressA));
  // Each address opened once; the field was empty between the two.
  EXPECT_EQ(published(), (std::vector<std::string>{"", "", url(kAddressA), "", url(kAddressB)}));

  lan->close();
  EXPECT_EQ(field(), "");
  EXPECT_FALSE(accepts_connections(port_, kAddressB));
}

TEST_F(ManagedLanTest, UnusableAddressesCountAsNoAddress) {
  auto lan = make();
  lan->start();
  // Loopback, link-local, wildcard, multicast, two IPv6 addresses, an empty text, a word and no
  // answer at all.
  const std::optional<std::string> unusable[] = {"127.0.0.1", "169.254.10.20", "0.0.0.0",
                                                 "224.0.0.1", "::1",           "fe80::1",
                                                 "",          "nada",          std::nullopt};
  for (const auto& address : unusable) {
    // Each round opens the good address first, so that the empty field below is a reaction to the
    // unusable one and not a leftover.
    detect(kAddressA);
    let_passes_run();
    ASSERT_EQ(field(), url(kAddressA));
    detect(address);
    let_passes_run();
    EXPECT_EQ(field(), "") << address.value_or("<none>");
    EXPECT_EQ(lan->address(), std::nullopt);
    EXPECT_FALSE(accepts_connections(port_, kAddressA));
  }
}

TEST_F(ManagedLanTest, RetriesQuietlyWhileThePortIsTaken) {
  // Holds the same address and port, so the instance cannot bind them until this listener is
  // destroyed.
  auto taken = std::make_unique<Listener>(kAddressA, port_);
  auto lan = make();
  detect(kAddressA);
  lan->start();
  let_passes_run(5);
  EXPECT_EQ(lan->address(), std::nullopt);
  EXPECT_EQ(field(), "");

  // Nobody tells the instance that the port is free; a later pass has to find out by trying again.
  taken.reset();
  let_passes_run();
  EXPECT_EQ(field(), url(kAddressA));
  EXPECT_TRUE(serves(kAddressA));
}

TEST_F(ManagedLanTest, ATlsContextThatCannotBeMadeLeavesNothingBound) {
  // Atomic because the factory need not run on the test's thread. Declared before `lan`, so it
  // outlives the instance that refers to it.
  std::atomic<int> attempts{0};
  auto lan = make([&](const std::string& address) -> zivora::http::TlsIdentity {
    ++attempts;
    throw std::runtime_error("sin certificado para " + address);
  });
  detect(kAddressA);
  lan->start();
  let_passes_run(5);
  // A second attempt proves that the exception did not end the watch.
  EXPECT_GE(attempts, 2);
  EXPECT_EQ(field(), "");
  EXPECT_FALSE(accepts_connections(port_, kAddressA));
}

TEST_F(ManagedLanTest, CloseStopsASlowDetectionFromOpeningAnything) {
  std::promise<void> detecting;
  std::promise<void> finish;
  std::shared_future<void> finished = finish.get_future().share();
  auto lan = std::make_unique<ManagedLAN>(
      [](Listener& listener) {
        listener.attach([](zivora::http::Request&, zivora::http::Response&) {});
      },
      [&]() -> std::optional<std::string> {
        // A promise can be set only once, so this detector supports a single call.
        detecting.set_value();
        finished.wait();
        return kAddressA;
      },
      port_, [this](const std::string& text) { published_.push_back(text); });
  lan->start();
  // Makes sure the detection is under way, and blocked, before close() is called.
  detecting.get_future().wait();
  // close() gives up on the pass after its wait; the pass, once its
  // detection returns, must find the instance closed.
  std::thread closer([&] { lan->close(); });
  // Returns although the detection is still blocked, which shows that close() does not wait for it
  // without limit.
  closer.join();
  // Only now does the detection return, with an address that could be opened.
  finish.set_value();
  lan.reset();
  // Leaves time for a late pass to open the port, so that the check below would notice it.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(accepts_connections(port_, kAddressA));
  EXPECT_EQ(published_, (std::vector<std::string>{"", ""}));
}

}  // namespace
