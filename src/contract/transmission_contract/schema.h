#pragma once
// The contract's JSON Schema file beside the program, checked against the
// digest built in and read once per process.
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "common/json.h"
#include "platform/mutex.h"
#include "platform/thread_annotations.h"

namespace zivora::contract {

// The file's place under a program folder: the first name when it is a
// regular file there, else the second.
inline constexpr std::string_view SCHEMA_FILE = "transmission-contract.schema.json";
inline constexpr std::string_view SCHEMA_FALLBACK_FILE =
    "integrations/transmission/v0.3.1/contract.schema.json";

class ContractSchema {
 public:
  ContractSchema(std::filesystem::path root, std::string expected_sha256);

  // Reads the file on the first call. A file that cannot be read fails with
  // its file error, one whose digest differs with "Contrato de transmisión
  // alterado"; the failure is remembered and every later call repeats it.
  void ensure_loaded();

  // Checks `value` against the definition `name`, with every definition of
  // the file in scope. Fault 422 "INVALID_ARGUMENT" "Message does not match
  // <name>" when it does not match, names no definition or names one that
  // cannot be evaluated; a failed load passes through.
  void validate(std::string_view name, const json::Value& value);

 private:
  void load();
  bool usable(std::string_view name) EXCLUDES(usable_lock_);

  const std::filesystem::path root_;
  const std::string expected_sha256_;
  std::once_flag loaded_;
  // Written once under loaded_, read-only afterwards.
  json::Value definitions_;
  std::exception_ptr failure_;
  platform::Mutex usable_lock_;
  // Names of the definitions whose schema was found usable.
  std::set<std::string, std::less<>> usable_ GUARDED_BY(usable_lock_);
};

// The process's schema, under the program folder ROOT with SCHEMA_SHA256.
// Owners call ensure_loaded in their constructors so that a damaged file
// stops them at start rather than at the first document.
void ensure_loaded();
void validate(std::string_view name, const json::Value& value);

}  // namespace zivora::contract
