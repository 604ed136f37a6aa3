/*
 * Gives the key tests temporary accounts to seal under, a textual form of how a call ended, a race
 * between two processes, and a search for secrets in a folder. The search encodes the secret in
 * several ways and looks for each form in the content of the files found below the folder.
 */
#include "transmission/contract/key_test_support.h"

#include "common/random.h"
#include "contract/identity/base64.h"
#include "contract/transmission_contract/encoding.h"
#include "contract/transmission_contract/envelope.h"
#include "contract/transmission_contract/fault.h"
#include "identity/forked_child.h"
#include "platform/errors.h"
#include "platform/sealer.h"

namespace zivora::contract {

// The random machine id makes two accounts differ even on one host; protector() passes this file
// to the sealer.
Account::Account() { testing::write_file(home_ / "machine-id", uuid4_hex() + "\n"); }

identity::Protector Account::protector() const {
  const platform::Sealer sealer(home_ / "seal", home_ / "machine-id");
  // The lambda keeps its own copy of the sealer, because the local one is gone by the time the
  // protector is called.
  return [sealer](std::string_view value, bool decode) {
    return identity::protect(sealer, value, decode);
  };
}

// The first matching handler wins, so the general std::exception has to stay last or it would hide
// the specific texts.
std::string outcome(const std::function<void()>& call) {
  try {
    call();
  } catch (const Fault& fault) {
    return std::to_string(fault.status()) + " " + fault.what();
  } catch (const InvalidValue& error) {
    return error.what();
  } catch (const std::exception&) {
    return "error";
  }
  return "accepted";
}

json::Value file_json(const std::filesystem::path& path) {
  return json::Value::parse(testing::read_file(path));
}

std::vector<std::string> in_two_processes(const std::function<std::string()>& construct) {
  auto body = [&](const testing::ChildChannel& channel) {
    channel.wait_command();
    channel.report(construct());
    return 0;
  };
  testing::ForkedChild first(body);
  testing::ForkedChild second(body);
  // Both children exist and wait for a command before the first is released, so neither gets a
  // head start from the time a fork takes.
  first.send('g');
  second.send('g');
  std::vector<std::string> results = {first.read_line(), second.read_line()};
  // A failed child loses its line even if it had reported one, so "" also stands for a construct
  // that returned an empty string.
  if (first.wait() != 0) results[0].clear();
  if (second.wait() != 0) results[1].clear();
  return results;
}

std::vector<std::string> file_contents_below(const std::filesystem::path& folder) {
  std::vector<std::string> contents;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) contents.push_back(testing::read_file(entry.path()));
  }
  return contents;
}

std::vector<std::string> written_forms(const std::string& secret) {
  std::string standard = identity::base64_encode(secret);
  // Without padding find gives npos and substr keeps the whole text. A 32-byte secret gives 44
  // characters with one "=", so 43 remain.
  std::string unpadded = standard.substr(0, standard.find('='));
  return {secret, hex(secret), standard, unpadded, b64(secret)};
}

// An empty secret would be found in the first file read, and a missing folder throws instead of
// answering false.
bool folder_holds(const std::filesystem::path& folder, const std::string& secret) {
  const auto forms = written_forms(secret);
  for (const std::string& content : file_contents_below(folder)) {
    for (const std::string& form : forms) {
      if (content.find(form) != std::string::npos) return true;
    }
  }
  return false;
}

}  // namespace zivora::contract
