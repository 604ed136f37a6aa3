// The bytes a client sends, turned into a request the way the HTTP server
// does it: the head under a header limit, then the body, either read first
// under the server's body limit or later by a handler with a limit of its
// own.
//
// Input: byte 0 chooses the limits and how the client and the server
// behave, byte 1 the size of the pieces in which the bytes arrive, the rest
// is what the client sends. Besides the sanitizers' findings, a run fails
// when the outcome depends on how the bytes were cut into pieces, when a
// complete body disagrees with its Content-Length or its limit, when 431 is
// answered before the header limit was even reached, or when a refusal is
// not one the server gives.
#include <algorithm>
#include <boost/beast/http/field.hpp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/http_request_reader.h"
#include "fuzz_check.h"

namespace {

using zivora::http::RequestReader;
using Step = RequestReader::Step;
using zivora::fuzz::fail;

struct Scenario {
  std::size_t header_limit;
  std::uint64_t body_limit;
  bool body_first;     // the server reads the body before the handler runs
  bool client_closes;  // the client ends its side after its bytes
};

struct Outcome {
  Step step = Step::kMore;
  int refusal = 0;
  bool head_done = false;
  bool body_done = false;
  std::string method, target, path, query;
  unsigned version = 0;
  std::vector<std::pair<std::string, std::string>> fields;
  // As the head announces it: 0 for none (chunked or no body), nothing
  // for a malformed value.
  std::optional<std::int64_t> content_length;
  bool length_announced = false;
  std::vector<std::string> sent_lengths;
  bool chunked = false;
  std::string body;

  bool operator==(const Outcome&) const = default;
};

// Everything the reader makes of `input` arriving `piece` bytes at a time.
Outcome read(const Scenario& scenario, std::string_view input, std::size_t piece) {
  RequestReader reader(scenario.header_limit, scenario.body_first
                                                  ? scenario.body_limit
                                                  : std::numeric_limits<std::uint64_t>::max());
  std::size_t offset = 0;
  bool ended = false;
  // Feeds until the reader decides or the client has nothing more to say.
  auto pump = [&](Step step) {
    while (step == Step::kMore && !ended) {
      if (offset == input.size()) {
        if (!scenario.client_closes) break;  // silence: the server's timeout ends it
        ended = true;
        step = reader.ended();
        break;
      }
      boost::asio::mutable_buffer room = reader.prepare();
      if (room.size() == 0) fail("no room to receive into");
      const std::size_t count = std::min({room.size(), piece, input.size() - offset});
      std::memcpy(room.data(), input.data() + offset, count);
      offset += count;
      step = reader.received(count);
    }
    return step;
  };

  Outcome outcome;
  outcome.step = pump(Step::kMore);
  outcome.head_done = reader.head_done();
  if (outcome.step == Step::kDone) {
    if (!outcome.head_done) fail("head reported done but not parsed");
    // What the server takes from the head, before any body is read (fields
    // of a chunked body's trailer are not the request's).
    const auto& message = reader.message();
    outcome.method = std::string(message.method_string());
    outcome.target = std::string(message.target());
    zivora::http::split_target(outcome.target, outcome.path, outcome.query);
    if (outcome.target.find(outcome.path) == std::string::npos ||
        outcome.target.find(outcome.query) == std::string::npos)
      fail("path or query not taken from the target");
    outcome.version = message.version();
    for (const auto& field : message)
      outcome.fields.emplace_back(std::string(field.name_string()), std::string(field.value()));
    const auto& announced = reader.announced_length();
    outcome.content_length = announced.length();
    outcome.length_announced = announced.form == zivora::http::AnnouncedLength::Form::kNumber;
    outcome.sent_lengths = reader.sent_lengths();
    outcome.chunked = reader.chunked();
    // A body framed two ways, or in a coding nobody undoes, never gets past
    // the head.
    if (outcome.chunked && !outcome.sent_lengths.empty()) fail("chunks with a length accepted");
    if (!outcome.chunked && message.count(boost::beast::http::field::transfer_encoding) > 0)
      fail("a coding other than chunks accepted");
    if (scenario.body_first || !outcome.content_length || *outcome.content_length < 0 ||
        static_cast<std::uint64_t>(*outcome.content_length) <= scenario.body_limit) {
      // A handler reading the body with its own limit, which refuses a
      // malformed or negative length at the body; a larger announced length
      // it refuses without reading.
      outcome.step = pump(reader.read_body(scenario.body_limit));
    }
    outcome.body = reader.body();
  }

  outcome.refusal = outcome.step == Step::kFailed ? reader.refusal() : 0;
  outcome.body_done = reader.body_done();
  if (outcome.refusal == 431 && offset < scenario.header_limit) fail("431 below the header limit");
  if (outcome.refusal != 0 && outcome.refusal != 400 && outcome.refusal != 413 &&
      outcome.refusal != 431)
    fail("refusal the server never gives");
  if (outcome.step == Step::kFailed && !reader.error()) fail("failure without an error");
  if (outcome.body_done && outcome.step == Step::kDone && outcome.head_done) {
    if (outcome.length_announced &&
        (!outcome.content_length || *outcome.content_length < 0 ||
         outcome.body.size() != static_cast<std::uint64_t>(*outcome.content_length)))
      fail("complete body differs from its Content-Length");
    if (outcome.body.size() > scenario.body_limit) fail("complete body over its limit");
  }
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  static constexpr std::size_t kHeaderLimits[] = {24, 256, 64 * 1024, 8 * 1024};
  static constexpr std::uint64_t kBodyLimits[] = {0, 16, 1024 * 1024, 1000};
  const Scenario scenario{kHeaderLimits[data[0] & 3], kBodyLimits[(data[0] >> 2) & 3],
                          (data[0] & 16) != 0, (data[0] & 32) != 0};
  const std::size_t piece = 1 + data[1];
  const std::string_view input(reinterpret_cast<const char*>(data + 2), size - 2);

  const Outcome whole = read(scenario, input, std::max<std::size_t>(input.size(), 1));
  const Outcome pieces = read(scenario, input, piece);
  if (!(whole == pieces)) {
    for (const Outcome* outcome : {&whole, &pieces}) {
      std::fprintf(stderr, "step %d, refusal %d, head %d, body %d (%zu bytes)\n",
                   static_cast<int>(outcome->step), outcome->refusal, outcome->head_done,
                   outcome->body_done, outcome->body.size());
    }
    fail("the outcome depends on how the bytes arrive");
  }
  return 0;
}
