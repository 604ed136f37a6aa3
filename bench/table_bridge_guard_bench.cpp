// The table's CPU per delivery guard call of the media bridge: the guard of
// a bridged live read (both locks, the channel lookup, the media
// authority's warm re-check of the three documents) and of a recording
// control (the central grants again), beside the media authority's own
// guard that the read guard wraps.
#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <string>

#include "base/program/program_paths.h"
#include "contract/transmission_bridge/transmission_bridge.h"
#include "contract/transmission_contract/encoding.h"
#include "support/central/standin_process.h"
#include "transmission/authority/center_driver.h"

namespace {

using namespace zivora;
using json::Value;

// The contract schema of the source tree, as a development run reads it.
const bool settled = (program::settle_program("", false), true);

// The table, the media authority and the center driver are each built from this one value, so they
// all speak of the same business, branch and center.
Value scope() {
  return {{"business_id", "business-1"}, {"branch_id", "branch-1"}, {"center_id", "center-1"}};
}

struct Setup {
  Setup() {
    standin.control("/state", {{"window", 3600}});
    table.make_current();
    client = table.client();
    media = std::make_unique<authority::MediaAuthority>(*client, scope(), table.installation,
                                                        table.key->public_record(), table.tls_pin);
    bridge = std::make_unique<transmission_bridge::TableBridge>(*media);
    bridge->ready();
    center = std::make_unique<authority::CenterDriver>(standin, scope(), table.audience,
                                                       table.reference());
    // A second grant beside the driver's own parent, with the replay control permission added to
    // view and output read. Only control() opens its channel under it.
    control_parent = center->grant(
        "center", {{"permissions", Value::array({"broadcast.view", "broadcast.output.read",
                                                 "broadcast.replay.control"})}});
  }

  // X-Zivora-Proof of one request over a fresh challenge.
  std::string prove(const std::string& method, const std::string& target,
                    const std::optional<Value>& body, const Value& context, const Value& bound) {
    // The driver's request is overwritten with this call's method, body digest and operation id
    // before the challenge is asked for, so that challenge and proof describe the same request.
    Value request = center->challenge_request(context, target);
    request["method"] = method;
    // A missing body is digested as empty text, whereas an empty object, as in control(), is
    // digested in its canonical form.
    request["body_sha256"] = contract::digest(body ? contract::canonical(*body) : "");
    // Null unless the body names an operation: open() sends a new id each time, while read() and
    // control() send none.
    request["operation_id"] =
        body && body->contains("operation_id") ? body->at("operation_id") : Value();
    const Value answer = media->challenge(request);
    // The digest and operation id are copied from the request, not worked out again, so the proof
    // can't drift from what was challenged.
    return contract::b64(
        contract::canonical(center->proof(context, answer, target, bound,
                                          {{"method", method},
                                           {"body_sha256", request.at("body_sha256")},
                                           {"operation_id", request.at("operation_id")}})));
  }

  // A fresh channel of `parent`'s Center, its context.
  Value open(const Value& parent) {
    // This value is both the body sent and the context proved, since no channel context exists
    // yet.
    const Value body = {
        {"parent", parent},          {"access", center->access}, {"instance_id", "execution-1"},
        {"session_id", "session-1"}, {"action", "media.live"},   {"operation_id", contract::uid()}};
    const http::Headers headers = {
        {"Content-Type", "application/json"},
        {"X-Zivora-Proof", prove("POST", "/api/v1/obs-local/central-channel", body, body,
                                 {{"content-type", "application/json"}})}};
    return bridge->open(viewer, body, headers).at("ack").at("payload").at("context");
  }

  // Channel, challenge and proof are all spent here, before the guard is returned, so a caller's
  // loop times the guard calls alone.
  transmission_bridge::TableBridge::Guard read() {
    const Value context = open(center->parent);
    const std::string target = "/api/v1/obs-local/live/live.m3u8";
    // With no body there is no content type to send or bind, hence the empty object given to
    // prove().
    const http::Headers headers = {
        {"X-Zivora-Channel", context.at("channel_id")},
        {"X-Zivora-Micro", contract::b64(contract::canonical(center->micro(context)))},
        {"X-Zivora-Proof", prove("GET", target, std::nullopt, context, Value::object())}};
    return bridge->authorize(viewer, "GET", target, std::nullopt, headers);
  }

  transmission_bridge::TableBridge::Guard control() {
    const Value context = open(control_parent);
    const std::string target = "/api/v1/obs-local/prepare";
    const Value body = Value::object();
    const http::Headers headers = {
        {"Content-Type", "application/json"},
        {"X-Zivora-Channel", context.at("channel_id")},
        {"X-Zivora-Proof",
         prove("POST", target, body, context, {{"content-type", "application/json"}})}};
    return bridge->authorize(viewer, "POST", target, body, headers);
  }

  testing::CentralStandIn standin;
  authority::TableSide table{standin, scope()};
  std::unique_ptr<authority::CentralClient> client;
  std::unique_ptr<authority::MediaAuthority> media;
  std::unique_ptr<transmission_bridge::TableBridge> bridge;
  std::unique_ptr<authority::CenterDriver> center;
  Value control_parent;
  Value viewer = {{"id", "viewer-1"}};
};

// Built on the first call and then shared by the three benchmarks. Each calls it ahead of its
// timed loop, so construction is not measured.
Setup& setup() {
  static Setup instance;
  return instance;
}

// Each benchmark opens its own channel, which lives 30 s.
void BM_BridgeReadGuard(benchmark::State& state) {
  const auto guard = setup().read();
  for (auto _ : state) benchmark::DoNotOptimize(guard());
}
BENCHMARK(BM_BridgeReadGuard);

void BM_BridgeControlGuard(benchmark::State& state) {
  const auto guard = setup().control();
  for (auto _ : state) benchmark::DoNotOptimize(guard());
}
BENCHMARK(BM_BridgeControlGuard);

// The media authority's guard alone, on the same kind of read.
void BM_AuthorityReadGuard(benchmark::State& state) {
  Setup& s = setup();
  // The context still comes from a channel opened through the bridge; only the guard below
  // bypasses it.
  const Value context = s.open(s.center->parent);
  const std::string target = "/api/v1/obs-local/live/live.m3u8";
  const Value answer = s.media->challenge(s.center->challenge_request(context, target));
  const auto guard =
      s.media->authorize(s.center->parent, s.center->access, s.center->micro(context),
                         s.center->proof(context, answer, target), "GET", target, std::nullopt, {},
                         context, "manifest");
  // This guard is handed the context on each call, where the bridge's guards take no argument.
  for (auto _ : state) guard(context);
}
BENCHMARK(BM_AuthorityReadGuard);

}  // namespace

BENCHMARK_MAIN();
