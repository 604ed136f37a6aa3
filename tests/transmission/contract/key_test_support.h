#pragma once
// What the tests of the device's keys share: protectors of temporary
// accounts and a look at every byte a state folder holds.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/json.h"
#include "contract/identity/protect.h"
#include "support/temp_dir.h"

namespace zivora::contract {

// One user account of one machine: the protector seals for it alone, so a
// second Account is "another account".
class Account {
 public:
  Account();
  identity::Protector protector() const;

 private:
  testing::TempDir home_;
};

// How a call ended: "accepted"; a Fault as its status and printed text
// ("401 UNAUTHENTICATED: Invalid encoding"); an InvalidValue as its
// message; "error" for any other error.
std::string outcome(const std::function<void()>& call);

// A key file as the test reads it, without the strict reader's checks.
json::Value file_json(const std::filesystem::path& path);

// Runs `construct` in two processes released at the same moment; what each
// returned ("" for a process that failed).
std::vector<std::string> in_two_processes(const std::function<std::string()>& construct);

// The content of every regular file below `folder`.
std::vector<std::string> file_contents_below(const std::filesystem::path& folder);

// The forms in which secret bytes could be written out: raw, hex, standard
// and URL-safe base64 (with and without padding).
std::vector<std::string> written_forms(const std::string& secret);

// True when some file below `folder` holds some written form of `secret`.
bool folder_holds(const std::filesystem::path& folder, const std::string& secret);

}  // namespace zivora::contract
