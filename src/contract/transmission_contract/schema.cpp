/*
 * Loads the contract's JSON schema once, checks it against a fixed digest and validates values
 * against its named definitions. The free functions go through one process-wide ContractSchema,
 * read at first use. Names whose definitions proved usable are remembered under a lock, so that
 * check is not repeated at every message.
 */
#include "contract/transmission_contract/schema.h"

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "base/program/program_paths.h"
#include "common/sha256.h"
#include "contract/transmission_contract/constants.h"
#include "contract/transmission_contract/fault.h"
#include "contract/transmission_contract/schema_check.h"
#include "platform/errors.h"

namespace zivora::contract {

// The digest is fixed at compile time, so an edited schema file is refused until the program is
// built with its new digest.
const std::string_view SCHEMA_SHA256 = ZIVORA_CONTRACT_SCHEMA_SHA256;

namespace fs = std::filesystem;

ContractSchema::ContractSchema(fs::path root, std::string expected_sha256)
    : root_(std::move(root)), expected_sha256_(std::move(expected_sha256)) {}

void ContractSchema::load() {
  fs::path file = root_ / SCHEMA_FILE;
  std::error_code error;
  if (!fs::is_regular_file(file, error)) file = root_ / SCHEMA_FALLBACK_FILE;
  std::ifstream in(file, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // Tested before the digest: a file that did not open yields empty bytes and would otherwise be
  // reported as altered.
  if (!in.is_open() || in.bad())
    throw OsError("No se pudo leer el contrato de transmisión: " + file.string());
  if (sha256_hex(bytes) != expected_sha256_)
    throw std::runtime_error("Contrato de transmisión alterado");
  const json::Value schema = json::parse_strict(bytes);
  if (schema.is_object() && schema.contains("$defs")) definitions_ = schema["$defs"];
}

void ContractSchema::ensure_loaded() {
  // An exception leaving call_once would leave the flag unset and the next call would read the
  // file again. Keeping it in failure_ makes the first outcome final, and each later call throws
  // the same error.
  std::call_once(loaded_, [this] {
    try {
      load();
    } catch (...) {
      failure_ = std::current_exception();
    }
  });
  if (failure_) std::rethrow_exception(failure_);
}

void ContractSchema::validate(std::string_view name, const json::Value& value) {
  // Outside the try block, so a load error is not disguised as a 422 about the message.
  ensure_loaded();
  const json::Value reference = {{"$ref", "#/$defs/" + std::string(name)}};
  try {
    // The file never changes once loaded, so a definition found usable
    // stays so; an unusable one is refused at every call.
    if (!usable(name)) {
      // Runs without the lock. Two threads may check the same name at once; the second emplace
      // then changes nothing.
      check_schema_usable(definitions_, reference);
      platform::LockGuard hold(usable_lock_);
      usable_.emplace(name);
    }
    if (usable_schema_accepts(definitions_, reference, value)) return;
  } catch (const std::exception&) {
    // An unusable definition, or a pattern std::regex gave up on.
  }
  throw Fault(422, "INVALID_ARGUMENT", "Message does not match " + std::string(name));
}

bool ContractSchema::usable(std::string_view name) {
  platform::LockGuard hold(usable_lock_);
  return usable_.find(name) != usable_.end();
}

namespace {
ContractSchema& process_schema() {
  // Built on the first call, which C++ makes thread-safe for a local static; the constructor only
  // stores its arguments.
  static ContractSchema schema(program::ROOT(), std::string(SCHEMA_SHA256));
  return schema;
}
}  // namespace

void ensure_loaded() { process_schema().ensure_loaded(); }

void validate(std::string_view name, const json::Value& value) {
  process_schema().validate(name, value);
}

}  // namespace zivora::contract
