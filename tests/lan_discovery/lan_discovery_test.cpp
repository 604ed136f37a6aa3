// LAN discovery over real UDP sockets. On the host only loopback addresses
// are used; broadcasts and senders with other addresses run inside a
// network namespace of the test's own (`unshare -rn`, addresses on its lo),
// so no test ever sends onto the machine's network.
#include "shared/lan_discovery/lan_discovery.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "common/clock.h"
#include "platform/datagram_socket.h"
#include "platform/process.h"

namespace zivora::lan_discovery {
namespace {

using platform::Datagram;
using platform::DatagramSocket;
using namespace std::chrono_literals;

// The outer run sets this variable for its child, and inside_namespace looks it up. Without it the
// child could not tell that it is already inside and would start itself again without end.
constexpr const char* kNamespaceMark = "ZIVORA_DISCOVERY_NAMESPACE";
// 32 characters, the one length the responder accepts: the same letter 31 or 33 times gets no
// answer below.
const std::string kNonce(32, 'a');

// The three members that a request must carry, put through the library's own encode so that the
// tests send the real packet form. Dropping or changing one of them gives the refused packets of
// the tests below.
std::string request_bytes(const std::string& nonce = kNonce) {
  return encode({{"protocol", PROTOCOL}, {"type", "discover"}, {"nonce", nonce}});
}

json::Value table_record() {
  return {{"product", PRODUCT},
          {"protocolVersion", 1},
          {"serverId", "0f0e0d0c-0b0a-4908-8706-050403020100"},
          {"tableId", "mesa-01"},
          {"version", "0.17.6"},
          {"port", 8765}};
}

// A socket that asks from a chosen address and reads what comes back.
class Asker {
 public:
  // Port 0 lets the system pick a free port, so several askers can share one address. The address
  // itself matters, since the responder judges senders by it and limits how often each one is
  // answered.
  explicit Asker(const std::string& address = "127.0.0.1") { socket_.bind(address, 0); }
  void send(const std::string& bytes, std::uint16_t port, const std::string& to = "127.0.0.1") {
    socket_.send_to(bytes, to, port);
  }
  // Empty when nothing arrives within the wait, which is how the tests check for silence. The
  // default is long so that a slow machine does not fail an expected answer; tests that expect
  // none pass a few hundred milliseconds, because they have to sit through the whole wait.
  std::optional<Datagram> answer(std::chrono::milliseconds wait = 5s) {
    return socket_.receive(4096, wait);
  }
  std::uint16_t port() const { return socket_.port(); }

 private:
  DatagramSocket socket_;
};

// A free UDP port on loopback, released for the test to bind.
std::uint16_t free_port() {
  // The number is read before the probe's destructor gives the port back. The caller gets a port
  // that was free at that moment, not one that is held for it.
  DatagramSocket probe;
  probe.bind("127.0.0.1", 0);
  return probe.port();
}

// Runs the calling test again inside a network namespace of its own with
// these addresses on its lo and a default route through it, so that the
// limited broadcast leaves from 192.168.1.20. True inside (the test goes
// on); false outside, after the run inside has been checked.
bool inside_namespace(const std::vector<std::string>& addresses) {
  // Reached in the child process, whose lo belongs to the new namespace, so the commands below
  // leave the machine's own interfaces alone.
  if (std::getenv(kNamespaceMark)) {
    // Runs one ip command and throws if it fails. The exception ends the test with ip's own error
    // text; going on with half the addresses would make the later checks fail for the wrong
    // reason.
    const auto ip = [](const std::vector<std::string>& arguments) {
      std::vector<std::string> argv{"ip"};
      argv.insert(argv.end(), arguments.begin(), arguments.end());
      const platform::RunResult result = platform::run(argv, 10s);
      if (result.exit_code != 0) throw std::runtime_error("ip failed: " + result.stderr_tail);
    };
    ip({"link", "set", "lo", "up"});
    ip({"addr", "add", "192.168.1.20/24", "dev", "lo"});
    for (const std::string& address : addresses) ip({"addr", "add", address + "/32", "dev", "lo"});
    ip({"route", "add", "default", "dev", "lo", "src", "192.168.1.20"});
    return true;
  }
  // A trial run of `true` separates a machine that cannot make namespaces from a test that fails.
  // With -r the user becomes root inside the new user namespace, which lets ip change addresses
  // without real root rights; -n gives it a network of its own.
  if (platform::run({"unshare", "-rn", "true"}, 10s).exit_code != 0) {
    // Some containers forbid user namespaces; the machine, not the code.
    [] { GTEST_SKIP() << "no network namespace of our own here (unshare -rn)"; }();
    // GTEST_SKIP returns from the lambda alone, so this function still has to return, and false
    // makes the calling test stop.
    return false;
  }
  // Null when no test is running, so this function has to be called from a test body.
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  platform::RunOptions options;
  // The variable passes through unshare to the test program, where getenv finds it and the first
  // branch is taken.
  options.env_overrides = {{kNamespaceMark, "1"}};
  options.stderr_tail_bytes = 16384;
  // Starts this same executable with a filter for the one test, such as
  // --gtest_filter=NamespacedDiscovery.FindsATableOnTheDefaultTargets. Without the filter the
  // child would run the whole suite.
  const platform::RunResult result =
      platform::run({"unshare", "-rn", platform::current_executable_path().string(),
                     std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name()},
                    120s, options);
  EXPECT_EQ(result.exit_code, 0) << result.stdout_text << result.stderr_tail;
  // The exit code alone is not enough: gtest also ends with 0 when the filter matches nothing or
  // the test is skipped. This text appears when exactly one test has passed.
  EXPECT_NE(result.stdout_text.find("[  PASSED  ] 1 test"), std::string::npos)
      << result.stdout_text;
  // False even after a good run, so that the caller does not repeat its body on the machine's own
  // network.
  return false;
}

TEST(LocalAddress, AcceptsOnlyStrictAddressesOfTheRangesThatAreNotGloballyReachable) {
  const std::pair<const char*, bool> cases[] = {
      {"192.168.1.20", true}, {"10.0.0.7", true},    {"172.31.255.255", true},
      {"127.0.0.1", true},    {"192.0.0.8", true},   {"255.255.255.255", true},
      {"0.1.2.3", true},      {"192.0.0.171", true}, {"198.19.0.1", true},
      {"203.0.113.9", true},  {"0.0.0.0", false},    {"169.254.10.1", false},
      {"100.64.1.1", false},  {"8.8.8.8", false},    {"224.0.0.1", false},
      {"192.0.0.9", false},   {"192.0.0.10", false}, {"172.32.0.1", false},
      {"::1", false},         {"010.0.0.1", false},  {"", false},
      {"10.0.0", false},      {"10.0.0.256", false}, {" 10.0.0.1", false},
      {"10.0.0.1\n", false},  {"localhost", false},  {"10.0.0.0001", false},
  };
  for (const auto& [text, local] : cases) EXPECT_EQ(local_address(text), local) << text;
}

TEST(Decode, RefusesLargePacketsBeforeParsingAndAnythingButAnObject) {
  // An object of exactly 2048 bytes passes; one byte more fails before the
  // JSON reader sees it.
  const std::string prefix = R"({"relleno": ")";
  // The prefix has 13 bytes and the closing quote and brace 2, so 2033 letters bring the packet to
  // 2048.
  const std::string exact = prefix + std::string(2048 - prefix.size() - 2, 'x') + "\"}";
  ASSERT_EQ(exact.size(), 2048u);
  // The full 2033 letters come back, so a packet at the limit is read whole and not cut.
  EXPECT_EQ(decode(exact).at("relleno").get<std::string>().size(), 2048 - prefix.size() - 2);
  const std::string over = prefix + std::string(2049 - prefix.size() - 2, 'x') + "\"}";
  // Caught by hand because the text matters: a packet that is too large and one of the wrong shape
  // both throw InvalidPacket, and the message shows that it was the size check that refused this
  // one.
  try {
    decode(over);
    ADD_FAILURE() << "accepted 2049 bytes";
  } catch (const InvalidPacket& error) {
    EXPECT_STREQ(error.what(), "Paquete demasiado grande");
  }
  // Each of these is valid JSON, so the refusal comes from the check for an object and not from
  // the reader.
  for (const char* not_object : {"[]", "null", "\"texto\"", "38768"}) {
    try {
      decode(not_object);
      ADD_FAILURE() << not_object;
    } catch (const InvalidPacket& error) {
      EXPECT_STREQ(error.what(), "Paquete inválido") << not_object;
    }
  }
  // A byte that is not UTF-8, an unfinished object, an empty packet and text after a complete
  // object. They have to come out as InvalidPacket too, so that a caller needs to catch one type
  // for whatever arrives from the network.
  for (const std::string& broken : {std::string("{\"a\": \"\xff\"}"), std::string("{"),
                                    std::string(""), std::string("{\"a\": 1} x")}) {
    EXPECT_THROW(decode(broken), InvalidPacket) << broken;
  }
}

TEST(Encode, WritesAsciiWithBlanksAfterSeparators) {
  EXPECT_EQ(encode({{"tableId", "Mesa Ñandú"}, {"port", 8765}}),
            R"({"tableId": "Mesa \u00d1and\u00fa", "port": 8765})");
  // Pins the length of a whole request: a lost blank after a separator would already change it.
  EXPECT_EQ(request_bytes(std::string(32, '0')).size(), 103u);
}

TEST(Responder, AnswersAValidRequestWithTheRecordAndItsOwnMembersToTheSourcePort) {
  // Atomic because the callback runs on the responder's thread while the test reads the count.
  std::atomic<int> calls{0};
  Responder responder(
      [&] {
        ++calls;
        json::Value record = table_record();
        // A member of the record with a protocol name keeps its place.
        record["type"] = "tabla";
        record["tableName"] = "Mesa Ñandú";
        return record;
      },
      0, "127.0.0.1");
  Asker asker;
  asker.send(request_bytes(), responder.port());
  const auto answer = asker.answer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->address, "127.0.0.1");
  // The answer has to leave from the port that was asked, so the asker can match it to its
  // request.
  EXPECT_EQ(answer->port, responder.port());
  // ASCII only, in the packet form.
  EXPECT_NE(answer->bytes.find(R"("tableName": "Mesa \u00d1and\u00fa")"), std::string::npos)
      << answer->bytes;
  const json::Value advertisement = decode(answer->bytes);
  std::vector<std::string> keys;
  for (const auto& [key, value] : advertisement.items()) keys.push_back(key);
  // The record's members come first in their own order. `type` was already seventh, so it keeps
  // that place and gets a new value; protocol and nonce were missing and are added at the end.
  EXPECT_EQ(keys, (std::vector<std::string>{"product", "protocolVersion", "serverId", "tableId",
                                            "version", "port", "type", "tableName", "protocol",
                                            "nonce"}));
  // The protocol's value replaces the "tabla" that the record had under this name.
  EXPECT_EQ(advertisement.at("type"), "advertisement");
  EXPECT_EQ(advertisement.at("protocol"), PROTOCOL);
  EXPECT_EQ(advertisement.at("nonce"), kNonce);
  EXPECT_EQ(advertisement.at("serverId"), table_record().at("serverId"));
  EXPECT_EQ(calls, 1);
}

TEST(Responder, IgnoresEveryRequestThatIsNotExactlyADiscoveryOfThisProtocol) {
  std::atomic<int> calls{0};
  Responder responder(
      [&] {
        ++calls;
        return table_record();
      },
      0, "127.0.0.1");
  // The refused objects each depart from a valid request in one point: the nonce's length or type,
  // a missing or different type, another protocol, or the size. A refusal therefore points to that
  // one check.
  const std::string refused[] = {
      request_bytes(std::string(31, 'a')),
      request_bytes(std::string(33, 'a')),
      encode({{"protocol", PROTOCOL}, {"type", "discover"}, {"nonce", 12345678}}),
      encode({{"protocol", PROTOCOL}, {"nonce", kNonce}}),
      encode({{"protocol", "otro-protocolo"}, {"type", "discover"}, {"nonce", kNonce}}),
      encode({{"protocol", PROTOCOL}, {"type", "advertisement"}, {"nonce", kNonce}}),
      encode(json::Value::array({PROTOCOL, "discover", kNonce})),
      "no es JSON",
      // Valid JSON, too long: cut to the buffer, refused either way.
      encode({{"protocol", PROTOCOL},
              {"type", "discover"},
              {"nonce", kNonce},
              {"relleno", std::string(3000, 'x')}}),
  };
  for (const std::string& bytes : refused) {
    // A new socket for each packet, so that a late answer to one cannot be taken for an answer to
    // the next.
    Asker asker;
    asker.send(bytes, responder.port());
    EXPECT_FALSE(asker.answer(400ms)) << bytes.substr(0, 120);
  }
  // Still answering, and a nonce of 32 characters that are not hex digits
  // counts as well. Datagrams are served in order, so every refusal above
  // was seen by then without a call of `info`.
  Asker asker;
  asker.send(request_bytes(std::string(32, 'z')), responder.port());
  EXPECT_TRUE(asker.answer());
  EXPECT_EQ(calls, 1);
}

TEST(Responder, AnswersEachAddressAtMostOnceEveryTwoSeconds) {
  Responder responder(table_record, 0, "127.0.0.1");
  Asker first;
  first.send(request_bytes(), responder.port());
  EXPECT_TRUE(first.answer());
  // The same address from another port within 2 s: nothing.
  Asker same_address;
  same_address.send(request_bytes(), responder.port());
  EXPECT_FALSE(same_address.answer(500ms));
  // Other loopback addresses are other senders.
  Asker second("127.0.0.2"), third("127.0.0.3");
  second.send(request_bytes(), responder.port());
  third.send(request_bytes(), responder.port());
  EXPECT_TRUE(second.answer());
  EXPECT_TRUE(third.answer());
  // Counted from the last accepted request, not the ignored one.
  std::this_thread::sleep_for(2100ms);
  // At least 2.6 s after this address was last answered: 0.5 s spent waiting in vain, then the
  // sleep of 2.1 s.
  first.send(request_bytes(), responder.port());
  EXPECT_TRUE(first.answer());
}

TEST(Responder, SkipsARecordThatCannotBeMadeAndKeepsAnswering) {
  std::atomic<int> calls{0};
  Responder responder(
      [&]() -> json::Value {
        // The first call throws, since at() finds nothing in an empty object, and the second
        // returns something that is not an object. Both have to cost no more than that one answer.
        switch (++calls) {
          case 1:
            // A table without tableId.
            return json::Value::object().at("tableId");
          case 2:
            return json::Value::array();
          default:
            return table_record();
        }
      },
      0, "127.0.0.1");
  ::testing::internal::CaptureStderr();
  // Each request uses a different address. With a single one, the limit of one answer in two
  // seconds would also explain the silence.
  for (const char* address : {"127.0.0.2", "127.0.0.3"}) {
    Asker asker(address);
    asker.send(request_bytes(), responder.port());
    EXPECT_FALSE(asker.answer(500ms)) << address;
  }
  Asker asker("127.0.0.4");
  asker.send(request_bytes(), responder.port());
  EXPECT_TRUE(asker.answer());
  // Read after the third answer: requests are served in order, so both failures have been dealt
  // with by then. This call also ends the capture.
  const std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(logged.find("Detección automática"), std::string::npos) << logged;
  EXPECT_EQ(calls, 3);
}

TEST(Responder, RefusesATakenPortAndFreesItsOwnOnClose) {
  Responder responder(table_record, 0, "127.0.0.1");
  const std::uint16_t port = responder.port();
  // The failed bind comes out of the constructor, so no responder without a port is left behind.
  EXPECT_THROW(Responder(table_record, port, "127.0.0.1"), std::system_error);
  responder.close();
  // A second close must do no harm, and the destructor still runs on the closed responder at the
  // end of the test.
  responder.close();
  // Its thread ended within close(): a thread left behind would still hold
  // the socket.
  DatagramSocket again;
  EXPECT_NO_THROW(again.bind("127.0.0.1", port));
}

TEST(Discover, FindsATableAskedAtLoopback) {
  Responder responder(table_record, 0, "127.0.0.1");
  const json::Value found = discover(0.5, responder.port(), {"127.0.0.1"});
  // The record is reduced to four members. The url joins the address the answer came from with the
  // port in the advertisement, and product, protocolVersion and port themselves are left out.
  EXPECT_EQ(found,
            json::Value::array({json::Value{{"serverId", "0f0e0d0c-0b0a-4908-8706-050403020100"},
                                            {"tableId", "mesa-01"},
                                            {"version", "0.17.6"},
                                            {"url", "http://127.0.0.1:8765"}}}));
}

TEST(Discover, WaitsTheWholeTimeoutHeldToItsBounds) {
  const std::uint16_t port = free_port();
  double before = monotonic_now();
  // A timeout of 0 is raised to 0.1 s, so even this call waits a little for answers.
  EXPECT_EQ(discover(0, port, {"127.0.0.1"}), json::Value::array());
  EXPECT_GE(monotonic_now() - before, 0.1);
  before = monotonic_now();
  // A timeout of 10 is lowered to 5 s. The upper check of 9 s gives a slow machine room and still
  // tells 5 from 10.
  EXPECT_EQ(discover(10, port, {"127.0.0.1"}), json::Value::array());
  const double waited = monotonic_now() - before;
  EXPECT_GE(waited, 5.0);
  EXPECT_LT(waited, 9.0);
}

// Answers each discovery request with a scripted list of advertisements,
// each from one of two loopback addresses.
class ScriptedTables {
 public:
  using Script = std::function<std::vector<std::pair<int, json::Value>>(const json::Value&)>;

  explicit ScriptedTables(Script script) : script_(std::move(script)) {
    // The second socket takes the same port number on the other address, so its packets differ
    // from the first one's in their source address alone.
    first_.bind("127.0.0.1", 0);
    second_.bind("127.0.0.2", first_.port());
    // Started last, because the thread uses both sockets from its first moment.
    thread_ = std::thread([this] {
      while (!stop_) {
        // The short wait lets the loop look at stop_ again, so the destructor is not held up when
        // no request comes.
        const auto request = first_.receive(4096, 50ms);
        if (!request) continue;
        for (const auto& [from, advertisement] : script_(decode(request->bytes))) {
          DatagramSocket& sender = from == 1 ? first_ : second_;
          // A JSON string is sent as raw bytes and not encoded, which lets a script send text that
          // is no packet at all. Other values go through encode.
          sender.send_to(
              advertisement.is_string() ? advertisement.get<std::string>() : encode(advertisement),
              request->address, request->port);
          // Spaces the packets out so that they arrive one by one in the order of the script,
          // which the test of first arrival relies on.
          std::this_thread::sleep_for(20ms);
        }
      }
    });
  }
  ~ScriptedTables() {
    // The flag comes before the join, or the join would not end. Both come before the members are
    // destroyed, since the thread uses the sockets and a std::thread that is still joinable ends
    // the process.
    stop_ = true;
    thread_.join();
  }
  std::uint16_t port() const { return first_.port(); }

 private:
  Script script_;
  DatagramSocket first_, second_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A valid advertisement for this request with some members changed: null removes a member and
// another value sets it. {{"port", nullptr}} gives a packet without a port. The nonce is copied
// from the request, because discover drops answers that carry another one.
json::Value advertisement(const json::Value& request, const std::string& server_id,
                          const json::Value& changes = json::Value::object()) {
  json::Value packet = {
      {"product", PRODUCT},   {"protocolVersion", 1},         {"serverId", server_id},
      {"tableId", "mesa-01"}, {"version", "0.17.6"},          {"port", 8765},
      {"protocol", PROTOCOL}, {"nonce", request.at("nonce")}, {"type", "advertisement"}};
  for (const auto& [key, value] : changes.items()) {
    if (value.is_null()) {
      packet.erase(key);
    } else {
      packet[key] = value;
    }
  }
  return packet;
}

// The letter repeated in the form of a UUID: server('a') is aaaaaaaa-aaaa-aaaa-aaaa-aaaaaaaaaaaa,
// 36 characters with the hyphens.
std::string server(char c) {
  std::string id(36, c);
  id[8] = id[13] = id[18] = id[23] = '-';
  return id;
}

TEST(Discover, KeepsOnlyValidAdvertisementsOneRecordPerServerInFirstArrivalOrder) {
  ScriptedTables tables([](const json::Value& request) {
    std::vector<std::pair<int, json::Value>> out;
    // These all go out under server('b') or a bad id, so a wrongly accepted one would show up as
    // an extra record. 8765.0 and true test that the port has to be a JSON integer, and the nonce
    // of f's is well formed but answers some other request.
    const std::pair<const char*, json::Value> refused[] = {
        {"port", 0},
        {"port", 65536},
        {"port", 8765.0},
        {"port", true},
        {"port", "8765"},
        {"port", nullptr},
        {"serverId", std::string(35, 'b')},
        {"serverId", std::string(37, 'b')},
        {"product", "OtroProducto"},
        {"nonce", std::string(32, 'f')},
        {"type", "discover"},
        {"protocol", nullptr},
    };
    for (const auto& [key, value] : refused) {
      out.push_back({1, advertisement(request, server('b'), {{key, value}})});
    }
    out.push_back({1, "no es JSON"});
    out.push_back({1, std::string(3000, ' ')});
    // The table first seen on loopback, then from its LAN address: one
    // record, in the first place, with the last address and port.
    out.push_back({1, advertisement(request, server('a'), {{"port", 8765}})});
    // Expected back with tableId cut to 50 characters and the missing version as an empty text.
    out.push_back({1, advertisement(request, server('c'),
                                    {{"tableId", std::string(60, 't')}, {"version", nullptr}})});
    out.push_back({2, advertisement(request, server('a'), {{"port", 8777}})});
    // A tableId that is a number is turned into text, here "7", and does not cost the table its
    // place.
    out.push_back(
        {1, advertisement(request, server('d'), {{"tableId", 7}, {"version", "1.2.3-ñ"}})});
    return out;
  });
  // The script sends 18 packets 20 ms apart, about 0.4 s in all, so 1.5 s leaves ample time for
  // the last one.
  const json::Value found = discover(1.5, tables.port(), {"127.0.0.1"});
  EXPECT_EQ(found, json::Value::array({json::Value{{"serverId", server('a')},
                                                   {"tableId", "mesa-01"},
                                                   {"version", "0.17.6"},
                                                   {"url", "http://127.0.0.2:8777"}},
                                       json::Value{{"serverId", server('c')},
                                                   {"tableId", std::string(50, 't')},
                                                   {"version", ""},
                                                   {"url", "http://127.0.0.1:8765"}},
                                       json::Value{{"serverId", server('d')},
                                                   {"tableId", "7"},
                                                   {"version", "1.2.3-ñ"},
                                                   {"url", "http://127.0.0.1:8765"}}}))
      << found.dump(2);
}

TEST(Discover, TwoCallsAtOnceKeepTheirOwnAnswers) {
  // The copied nonce ties each answer to one of the two calls.
  ScriptedTables tables([](const json::Value& request) {
    return std::vector<std::pair<int, json::Value>>{{1, advertisement(request, server('a'))}};
  });
  json::Value other;
  std::thread concurrent([&] { other = discover(1.0, tables.port(), {"127.0.0.1"}); });
  const json::Value mine = discover(1.0, tables.port(), {"127.0.0.1"});
  concurrent.join();
  // An answer that reached the wrong call would be dropped for its nonce and leave the other list
  // empty.
  EXPECT_EQ(mine.size(), 1u);
  EXPECT_EQ(other.size(), 1u);
}

// --- inside a network namespace of the test's own ---------------------------

TEST(NamespacedDiscovery, AnswersOnlyLocalSendersEachAddressOnItsOwn) {
  // The outside addresses also stand on lo, so their requests do arrive and silence means that the
  // responder turned them down.
  if (!inside_namespace({"192.168.1.30", "10.0.0.7", "10.0.0.8", "8.8.8.8", "100.64.1.1"})) return;
  Responder responder(table_record, 0);
  for (const char* outside : {"8.8.8.8", "100.64.1.1"}) {
    Asker asker(outside);
    asker.send(request_bytes(), responder.port());
    EXPECT_FALSE(asker.answer(500ms)) << outside;
  }
  Asker lan("192.168.1.30");
  lan.send(request_bytes(), responder.port(), "192.168.1.20");
  const auto answer = lan.answer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(decode(answer->bytes).at("nonce"), kNonce);
  // Two addresses at the same moment are answered independently.
  Asker a("10.0.0.7"), b("10.0.0.8");
  a.send(request_bytes(), responder.port());
  b.send(request_bytes(), responder.port());
  EXPECT_TRUE(a.answer());
  EXPECT_TRUE(b.answer());
}

// Counts the datagrams that reach one address and port.
std::size_t received(DatagramSocket& socket) {
  // A wait of 0 ms takes what is already queued and stops at the first empty read. Reading removes
  // the datagrams, so the next count starts at zero and the same sockets can serve several calls
  // of discover.
  std::size_t count = 0;
  while (socket.receive(4096, 0ms)) ++count;
  return count;
}

TEST(NamespacedDiscovery, SendsToBroadcastAndLoopbackByDefaultAndOnlyToLocalTargets) {
  if (!inside_namespace({"192.168.1.40", "8.8.8.8"})) return;
  const std::uint16_t port = free_port();
  DatagramSocket broadcast, loopback, lan, outside;
  // A socket bound to the broadcast address receives just what was sent to that address. This lets
  // four sockets share one port and show which target each datagram was meant for.
  broadcast.bind("255.255.255.255", port);
  loopback.bind("127.0.0.1", port);
  lan.bind("192.168.1.40", port);
  outside.bind("8.8.8.8", port);

  discover(0.1, port);
  EXPECT_GE(received(broadcast), 1u);
  EXPECT_GE(received(loopback), 1u);
  EXPECT_EQ(received(lan), 0u);

  // A list of targets replaces the default ones and is not added to them. The counts above have
  // emptied the sockets, so the zeros below speak of this call.
  discover(0.1, port, {"192.168.1.40"});
  EXPECT_EQ(received(broadcast), 0u);
  EXPECT_EQ(received(loopback), 0u);
  EXPECT_GE(received(lan), 1u);

  // A target outside the local ranges is passed over without an error. Its address is on lo, so a
  // datagram sent to it would have been counted.
  EXPECT_EQ(discover(0.2, port, {"8.8.8.8"}), json::Value::array());
  EXPECT_EQ(received(outside), 0u);
}

TEST(NamespacedDiscovery, FindsATableOnTheDefaultTargets) {
  if (!inside_namespace({})) return;
  Responder responder(table_record, 0);
  // The table can be reached by broadcast and by loopback, yet it has to appear once.
  const json::Value found = discover(0.5, responder.port());
  ASSERT_EQ(found.size(), 1u) << found.dump();
  EXPECT_EQ(found[0].at("serverId"), table_record().at("serverId"));
}

}  // namespace
}  // namespace zivora::lan_discovery
