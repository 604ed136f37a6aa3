#include "shared/camera/camera_network.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "camera/error_message.h"
#include "camera/fake_adapters.h"
#include "common/clock.h"
#include "platform/errors.h"
#include "platform/network_adapters.h"
#include "platform/process.h"
#include "support/temp_dir.h"

namespace zivora::camera {
namespace {

using testing::ethernet;
using testing::FakeAdapters;
using testing::FakeElevation;
using testing::wifi;

const std::string kEthernetId = "6b29fc40-ca47-1067-b31d-00dd010662da";
const std::string kWifiId = "0f8fad5b-d9cb-469f-a165-70867728950e";

using testing::message_of;

json::Value row(const std::string& id, bool wired, bool wireless, json::Value addresses,
                json::Value gateways = json::Value::array(), bool dhcp = false) {
  return {{"id", id},
          {"name", id.substr(0, 4)},
          {"wired", wired},
          {"wireless", wireless},
          {"addresses", addresses},
          {"gateways", gateways},
          {"dhcp", dhcp}};
}

json::Value address(const std::string& ip, int prefix) { return {{"ip", ip}, {"prefix", prefix}}; }

TEST(DiagnosisTest, ListsUsableWiredAdaptersAndIssues) {
  const json::Value empty = diagnosis(json::Value::array());
  EXPECT_EQ(empty.dump(),
            R"({"interfaces":[],"issues":[{"code":"NO_ETHERNET","message":"Conecta el cable )"
            R"(Ethernet y alimenta la cámara para continuar."}],"wifiPreserved":true})");

  json::Value rows = json::Value::array();
  rows.push_back(row("a", false, true, json::Value::array()));
  rows.push_back(row("b", false, true, json::Value::array(), {"192.168.0.1"}));
  rows.push_back(row("c", false, true, json::Value::array()));
  rows.push_back(row("d", true, true, json::Value::array()));
  const json::Value only_wifi = diagnosis(rows);
  // One issue per Wi-Fi row without gateway (the wired-and-wireless row too),
  // then the missing Ethernet.
  ASSERT_EQ(only_wifi["issues"].size(), 4u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(only_wifi["issues"][i]["code"], "WIFI_NO_IPV4_GATEWAY");
  EXPECT_EQ(only_wifi["issues"][3]["code"], "NO_ETHERNET");
  EXPECT_TRUE(only_wifi["interfaces"].empty());

  json::Value wired = json::Value::array();
  wired.push_back({{"id", "e"}, {"name", "Ethernet"}, {"wired", true}});
  wired.push_back(row("f", true, false, {address("169.254.3.4", 16)}));
  const json::Value listed = diagnosis(wired);
  EXPECT_TRUE(listed["issues"].empty());
  EXPECT_EQ(listed["interfaces"].dump(),
            R"([{"id":"e","name":"Ethernet","addresses":[]},)"
            R"({"id":"f","name":"f","addresses":[{"ip":"169.254.3.4","prefix":16}]}])");
}

TEST(PrivateAddressTest, AcceptsHostsOfPrivateNetworks) {
  for (const char* ok : {"172.31.255.1", "192.168.1.1", "192.168.1.254", "10.1.2.3"})
    EXPECT_EQ(private_address(ok), ok);
  for (const char* outside : {"172.32.0.1", "127.0.0.1", "169.254.1.1"})
    EXPECT_EQ(message_of<InvalidValue>([&] { private_address(outside); }),
              "Escribe la dirección IPv4 local de la cámara.");
  for (const char* edge : {"192.168.1.0", "192.168.1.255", "10.1.2.255"})
    EXPECT_EQ(message_of<InvalidValue>([&] { private_address(edge); }),
              "Dirección de cámara inválida.");
  EXPECT_NE(message_of<InvalidValue>([] { private_address("192.168.01.1"); }), "(no error)");
}

TEST(SnapshotTest, TurnsAdaptersIntoRowsAndRefusesTooMany) {
  FakeAdapters adapters;
  adapters.rows.push_back(ethernet(kEthernetId, "eth0", {{"169.254.12.7", 16}}));
  EXPECT_EQ(snapshot(adapters).dump(),
            R"([{"id":")" + kEthernetId +
                R"(","name":"eth0","wired":true,"wireless":false,"addresses":[{"ip":)"
                R"("169.254.12.7","prefix":16}],"gateways":[],"dhcp":false}])");
  adapters.rows.resize(64, adapters.rows.front());
  EXPECT_EQ(snapshot(adapters).size(), 64u);
  adapters.rows.resize(65, adapters.rows.front());
  EXPECT_EQ(message_of<InvalidValue>([&] { snapshot(adapters); }), "Respuesta de red incompleta.");
}

TEST(PrepareTest, ProposesTheFirstFreeCandidate) {
  struct Case {
    std::string camera;
    std::vector<std::string> taken;  // addresses of a second wired adapter (/32)
    std::string proposed;
  };
  const std::vector<Case> cases = {
      {"192.168.1.64", {}, "192.168.1.100"},
      {"192.168.1.100", {}, "192.168.1.101"},
      {"192.168.1.100", {"192.168.1.101"}, "192.168.1.200"},
      {"192.168.1.200", {"192.168.1.100", "192.168.1.101"}, "192.168.1.201"},
  };
  for (const auto& c : cases) {
    json::Value rows = json::Value::array();
    rows.push_back(row(kEthernetId, true, false, {address("169.254.12.7", 16)}));
    json::Value other = json::Value::array();
    for (const auto& ip : c.taken) other.push_back(address(ip, 32));
    rows.push_back(row(kWifiId, false, false, other));
    const json::Value plan = prepare(rows, kEthernetId, c.camera);
    EXPECT_EQ(plan["address"], c.proposed) << c.camera;
    EXPECT_EQ(plan["prefix"], 24);
  }

  json::Value rows = json::Value::array();
  rows.push_back(row(kEthernetId, true, false, json::Value::array()));
  rows.push_back(row(
      kWifiId, false, false,
      {address("192.168.1.100", 32), address("192.168.1.101", 32), address("192.168.1.200", 32)}));
  EXPECT_EQ(message_of<InvalidValue>([&] { prepare(rows, kEthernetId, "192.168.1.201"); }),
            "No se encontró una dirección segura para proponer.");
}

TEST(PrepareTest, PlanRecordCarriesTheCanonicalIdAndTheRowAsGiven) {
  json::Value rows = json::Value::array();
  json::Value chosen = row(kEthernetId, true, false, {address("169.254.12.7", 16)});
  chosen.erase("dhcp");
  rows.push_back(chosen);
  for (const std::string& typed :
       {std::string("6B29FC40-CA47-1067-B31D-00DD010662DA"), "{" + kEthernetId + "}",
        std::string("6b29fc40ca471067b31d00dd010662da")}) {
    const json::Value plan = prepare(rows, typed, "192.168.1.64");
    EXPECT_EQ(plan.dump(), R"({"ready":false,"interfaceId":")" + kEthernetId +
                               R"(","interfaceName":"6b29","cameraIp":"192.168.1.64",)"
                               R"("address":"192.168.1.100","prefix":24,"dhcp":false,"before":)" +
                               chosen.dump() + "}");
  }
}

TEST(PrepareTest, RefusalsAndTheReadyAnswer) {
  const std::string existing =
      "Ethernet tiene una configuración existente. No se modificará automáticamente para "
      "proteger su conexión.";
  const std::string conflict =
      "La red de la cámara coincide con otra conexión. Conecta la cámara al router o revisa su "
      "IP para evitar interferir con el Wi-Fi.";
  const std::string ready =
      R"({"ready":true,"message":"Ethernet ya está en la red de la cámara; puedes buscarla y probar el video."})";
  struct Case {
    const char* name;
    json::Value rows;
    json::Value id;
    std::string outcome;  // a message, or the ready answer
  };
  auto rows = [](std::initializer_list<json::Value> items) { return json::Value(items); };
  const std::vector<Case> cases = {
      {"id not text", rows({}), 5, "Selecciona la conexión Ethernet."},
      {"unknown adapter", rows({row(kWifiId, true, false, json::Value::array())}), kEthernetId,
       "Selecciona una conexión Ethernet física activa."},
      {"wireless adapter", rows({row(kEthernetId, true, true, json::Value::array())}), kEthernetId,
       "Selecciona una conexión Ethernet física activa."},
      {"already on the network, static with gateway",
       rows({row(kEthernetId, true, false, {address("192.168.1.20", 24)}, {"192.168.1.1"})}),
       kEthernetId, ready},
      {"Wi-Fi first on the network",
       rows({row(kWifiId, false, true, {address("192.168.1.35", 24)}),
             row(kEthernetId, true, false, {address("192.168.1.20", 24)})}),
       kEthernetId, conflict},
      {"Wi-Fi on the wider network",
       rows({row(kWifiId, false, true, {address("192.168.0.35", 16)}),
             row(kEthernetId, true, false, json::Value::array())}),
       kEthernetId, conflict},
      {"gateway", rows({row(kEthernetId, true, false, json::Value::array(), {"10.0.0.1"})}),
       kEthernetId, existing},
      {"static address elsewhere", rows({row(kEthernetId, true, false, {address("10.0.0.5", 8)})}),
       kEthernetId, existing},
  };
  for (const auto& c : cases) {
    std::string outcome;
    try {
      outcome = prepare(c.rows, c.id, "192.168.1.64").dump();
    } catch (const InvalidValue& error) {
      outcome = error.what();
    }
    EXPECT_EQ(outcome, c.outcome) << c.name;
  }
  EXPECT_NE(
      message_of<InvalidValue>([] { prepare(json::Value::array(), "not-a-uuid", "192.168.1.64"); }),
      "(no error)");
}

const std::string kMoved =
    "La red cambió desde la propuesta. No se aplicó el ajuste; compruébala otra vez.";
const std::string kUndone =
    "No se pudo preparar Ethernet; se intentó restaurar su estado anterior.";
const std::string kExpired = "La confirmación venció. Vuelve a comprobar la red.";

std::int64_t whole_seconds_now() { return static_cast<std::int64_t>(unix_now()); }

class ApplyWiredTest : public ::testing::Test {
 protected:
  void SetUp() override {
    adapters.rows.push_back(wifi(kWifiId, "wlan0", {{"10.0.0.7", 24}}, {"10.0.0.1"}));
    adapters.rows.push_back(ethernet(kEthernetId, "eth0", {{"169.254.12.7", 16}}));
    plan = prepare(snapshot(adapters), kEthernetId, "192.168.1.64");
  }
  std::string outcome() {
    try {
      return apply_wired(adapters, elevation, plan).dump();
    } catch (const InvalidValue& error) {
      return error.what();
    }
  }
  FakeAdapters adapters;
  FakeElevation elevation{adapters};
  json::Value plan;
};

TEST_F(ApplyWiredTest, AddsTheAddressAndConfirmsIt) {
  EXPECT_EQ(outcome(),
            R"({"prepared":true,"address":"192.168.1.100","cameraIp":"192.168.1.64",)"
            R"("wifiPreserved":true,"message":"Ethernet preparado sin puerta de enlace. Busca la )"
            R"(cámara y prueba el video con sus credenciales."})");
  EXPECT_EQ(adapters.changes, std::vector<std::string>{"add eth0 192.168.1.100/24"});
  EXPECT_EQ(elevation.prompts, 1);
}

TEST_F(ApplyWiredTest, MalformedPlansAreRefusedBeforeAnyChange) {
  const std::string invalid = "Propuesta de red inválida.";
  for (const auto& [key, value] : std::vector<std::pair<std::string, json::Value>>{
           {"prefix", "24"}, {"prefix", 16}, {"address", "192.168.2.100"}}) {
    json::Value changed = plan;
    changed[key] = value;
    EXPECT_EQ(message_of<InvalidValue>([&] { apply_wired(adapters, elevation, changed); }), invalid)
        << key;
  }
  json::Value public_address = plan;
  public_address["address"] = "8.8.8.8";
  EXPECT_EQ(message_of<InvalidValue>([&] { apply_wired(adapters, elevation, public_address); }),
            "Escribe la dirección IPv4 local de la cámara.");
  EXPECT_TRUE(adapters.changes.empty());
  EXPECT_EQ(elevation.prompts, 0);
}

// The network may move while the user is being asked: the checks run once
// the rights are given, inside the elevated run.
TEST_F(ApplyWiredTest, ANetworkThatMovedWhileAskingIsLeftAlone) {
  std::vector<std::pair<const char*, std::function<void(FakeAdapters&)>>> changes = {
      {"adapter gone", [](FakeAdapters& a) { a.rows.pop_back(); }},
      {"adapter twice", [](FakeAdapters& a) { a.rows.push_back(a.rows.back()); }},
      {"gateway", [](FakeAdapters& a) { a.rows.back().gateways = {"192.168.1.1"}; }},
      {"static address",
       [](FakeAdapters& a) {
         a.rows.back().addresses = {{"10.1.1.1", 8}};
       }},
      {"dhcp changed", [](FakeAdapters& a) { a.rows.back().dhcp = true; }},
      {"address in use", [](FakeAdapters& a) { a.other_addresses = {"192.168.1.100"}; }},
      {"camera network elsewhere",
       [](FakeAdapters& a) {
         a.rows.front().addresses.push_back({"192.168.1.50", 24});
       }},
  };
  for (auto& [name, change] : changes) {
    FakeAdapters moving = adapters;
    FakeElevation asked(moving);
    asked.after_consent = [&](FakeAdapters& a, std::vector<std::string>&) { change(a); };
    EXPECT_EQ(message_of<InvalidValue>([&] { apply_wired(moving, asked, plan); }), kMoved) << name;
    EXPECT_TRUE(moving.changes.empty()) << name;
    EXPECT_EQ(asked.prompts, 1) << name;
  }
}

// Adding, checking and taking back the address is one elevated run: the
// user is asked once, whatever happens inside.
TEST_F(ApplyWiredTest, OneConsentForTheAddAndItsUndo) {
  struct Case {
    const char* name;
    std::function<void(FakeAdapters&)> setup;
    std::vector<std::string> changes;
    std::string outcome;
    bool refuse = false;
  };
  const std::vector<std::string> added_and_undone = {"add eth0 192.168.1.100/24",
                                                     "del eth0 192.168.1.100/24"};
  const std::vector<Case> cases = {
      {"refused", {}, {}, "El sistema no autorizó el cambio. No se preparó Ethernet.", true},
      {"add fails", [](FakeAdapters& a) { a.fail_add = true; }, added_and_undone, kUndone},
      {"duplicate address",
       [](FakeAdapters& a) { a.state_after_add = platform::AddressState::Duplicate; },
       added_and_undone, kUndone},
      {"not confirmed afterwards",
       [](FakeAdapters& a) { a.show_added = false; },
       {"add eth0 192.168.1.100/24"},
       "El sistema no confirmó el resultado esperado. Comprueba la conexión antes de continuar."},
  };
  for (const auto& c : cases) {
    FakeAdapters local = adapters;
    if (c.setup) c.setup(local);
    FakeElevation asked(local);
    asked.refuse = c.refuse;
    EXPECT_EQ(message_of<InvalidValue>([&] { apply_wired(local, asked, plan); }), c.outcome)
        << c.name;
    EXPECT_EQ(local.changes, c.changes) << c.name;
    EXPECT_EQ(asked.prompts, 1) << c.name;
  }
}

TEST_F(ApplyWiredTest, TheRunHasNinetySecondsFromTheCall) {
  // Consent given after the deadline: nothing is read or changed.
  FakeAdapters late = adapters;
  FakeElevation late_consent(late);
  late_consent.after_consent = [](FakeAdapters& a, std::vector<std::string>& arguments) {
    arguments.back() = std::to_string(whole_seconds_now() - 1);
    a.fail_inventory = true;
  };
  EXPECT_EQ(message_of<InvalidValue>([&] { apply_wired(late, late_consent, plan); }), kExpired);
  EXPECT_TRUE(late.changes.empty());

  // A run still going at the deadline is ended and reported the same way.
  FakeAdapters slow = adapters;
  FakeElevation ended(slow);
  ended.time_out = true;
  EXPECT_EQ(message_of<InvalidValue>([&] { apply_wired(slow, ended, plan); }), kExpired);

  std::int64_t handed_deadline = 0;
  elevation.after_consent = [&](FakeAdapters&, std::vector<std::string>& arguments) {
    handed_deadline = std::stoll(arguments.back());
  };
  const std::int64_t before = whole_seconds_now();
  outcome();
  EXPECT_GE(handed_deadline, before + 90);
  EXPECT_LE(handed_deadline, whole_seconds_now() + 90);
}

// The elevated side acts only on exactly what apply_wired hands over, and
// only on an adapter its own inventory lists.
TEST_F(ApplyWiredTest, TheElevatedSideRefusesAnyOtherArguments) {
  const std::vector<std::string> handed = {"--interface", kEthernetId,
                                           "--address",   "192.168.1.100/24",
                                           "--camera",    "192.168.1.64",
                                           "--dhcp",      "off",
                                           "--deadline",  std::to_string(whole_seconds_now() + 90)};
  const std::string failed = R"({"outcome":"failed"})";
  struct Case {
    std::size_t index;
    std::string value;
  };
  const std::vector<Case> tampered = {
      {0, "--adapter"},
      {1, "6B29FC40-CA47-1067-B31D-00DD010662DA"},
      {1, "eth0"},
      {3, "192.168.1.100/16"},
      {3, "192.168.1.100"},
      {3, "192.168.1.100/24 dev wlan0"},
      {3, "8.8.8.8/24"},
      {5, "192.168.2.64"},
      {5, "192.168.001.64"},
      {7, "yes"},
      {9, "-5"},
      {9, "1e9"},
      {9, ""},
  };
  for (const auto& t : tampered) {
    std::vector<std::string> arguments = handed;
    arguments[t.index] = t.value;
    EXPECT_EQ(wired_change(adapters, arguments), failed) << t.value;
  }
  std::vector<std::string> extra = handed;
  extra.push_back("--run");
  EXPECT_EQ(wired_change(adapters, extra), failed);
  EXPECT_EQ(wired_change(adapters, {}), failed);
  EXPECT_TRUE(adapters.changes.empty());

  FakeAdapters broken = adapters;
  broken.fail_inventory = true;
  EXPECT_EQ(wired_change(broken, handed), failed);
  EXPECT_EQ(wired_change(adapters, handed), R"({"outcome":"ready"})");
}

// What the elevated side may write and how it may end, as apply_wired reads it.
TEST_F(ApplyWiredTest, UnreadableOutcomesAreAGenericFailure) {
  class Replying : public platform::Elevation {
   public:
    std::string output;
    platform::ElevatedRun run(const std::vector<std::string>&,
                              std::chrono::system_clock::time_point) override {
      return {platform::ElevatedRun::End::Finished, output};
    }
  } replying;
  for (const char* output : {"", "ready", R"({"outcome":"done"})", R"({"outcome":1})", "[]",
                             R"({"outcome":"ready"} trailing)"}) {
    replying.output = output;
    EXPECT_EQ(message_of<InvalidValue>([&] { apply_wired(adapters, replying, plan); }),
              "El sistema no pudo completar el ajuste de Ethernet.")
        << output;
  }
  replying.output = R"({"outcome":"moved"})";
  EXPECT_EQ(message_of<InvalidValue>([&] { apply_wired(adapters, replying, plan); }), kMoved);
}

// The real run with a stand-in command in place of this executable.
TEST(PolkitElevationTest, HandsOverArgumentsAndTellsHowTheRunEnded) {
  const auto soon = [] { return std::chrono::system_clock::now() + std::chrono::seconds(60); };
  platform::PolkitElevation echoing({"/bin/sh", "-c", R"(printf '%s|' "$@")", "sh"});
  const auto echoed = echoing.run({"--address", "a b"}, soon());
  EXPECT_EQ(echoed.end, platform::ElevatedRun::End::Finished);
  EXPECT_EQ(echoed.output, "--address|a b|");

  for (const char* code : {"126", "127"}) {
    platform::PolkitElevation refusing({"/bin/sh", "-c", std::string("exit ") + code});
    EXPECT_EQ(refusing.run({}, soon()).end, platform::ElevatedRun::End::Refused) << code;
  }
  platform::PolkitElevation failing({"/bin/sh", "-c", "exit 3"});
  const auto failed = failing.run({}, soon());
  EXPECT_EQ(failed.end, platform::ElevatedRun::End::Finished);
  EXPECT_EQ(failed.output, "");
}

TEST(PolkitElevationTest, ARunPastItsDeadlineIsKilled) {
  zivora::testing::TempDir folder;
  const auto pid_file = folder / "pid";
  platform::PolkitElevation hanging(
      {"/bin/sh", "-c", "echo $$ > \"$0\"; exec sleep 60", pid_file.string()});
  const auto started = std::chrono::steady_clock::now();
  const auto run = hanging.run({}, std::chrono::system_clock::now() + std::chrono::seconds(1));
  EXPECT_EQ(run.end, platform::ElevatedRun::End::TimedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  const int pid = std::stoi(zivora::testing::read_file(pid_file));
  EXPECT_FALSE(platform::process_alive(pid));

  // A deadline already gone does not wait at all for the run.
  platform::PolkitElevation late({"/bin/sh", "-c", "exec sleep 60"});
  EXPECT_EQ(late.run({}, std::chrono::system_clock::now()).end,
            platform::ElevatedRun::End::TimedOut);
}

TEST(AdapterIdTest, NamesGiveStableUuids) {
  EXPECT_EQ(platform::adapter_id("eth0"), platform::adapter_id("eth0"));
  EXPECT_NE(platform::adapter_id("eth0"), platform::adapter_id("eth1"));
  EXPECT_EQ(platform::adapter_id("eth0").size(), 36u);
}

TEST(DefaultGatewaysTest, ReadsDefaultRoutesOfTheRouteTable) {
  const std::string table =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
      "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
      "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n"
      "wlan0\t00000000\t0100000A\t0003\t0\t0\t600\t00000000\t0\t0\t0\n";
  const std::vector<std::pair<std::string, std::string>> expected = {{"eth0", "192.168.1.1"},
                                                                     {"wlan0", "10.0.0.1"}};
  EXPECT_EQ(platform::default_gateways(table), expected);
}

}  // namespace
}  // namespace zivora::camera
