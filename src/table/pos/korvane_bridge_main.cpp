// korvane-bridge: the occupancy observer run on its own against the table
// server of this computer, over its HTTP API with the administrator token.
// It reads "bridge.local.json" (written with the defaults when missing,
// unless an --inspect fails: that writes nothing) and
// "config.local.json" of the program folder, and works in
// data/korvane-bridge of the program folder.
#include <filesystem>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/program/program_paths.h"
#include "common/file_bytes.h"
#include "common/json.h"
#include "platform/errors.h"
#include "table/pos/korvane_bridge.h"

namespace {
namespace fs = std::filesystem;
using namespace zivora;

// Printed by both the help and the usage error, which add their own line breaks after it.
constexpr const char* kUsage = "usage: korvane-bridge [-h] [--config CONFIG] [--inspect] [--once]";
constexpr const char* kHelp =
    "\n\nConector externo Korvane: solo lectura del origen\n\n"
    "options:\n"
    "  -h, --help       show this help message and exit\n"
    "  --config CONFIG\n"
    "  --inspect\n"
    "  --once\n";

// Neither this nor HelpShown derives from std::exception, so main() needs a handler for each. A
// usage error ends the program with status 2, help with 0 and a standard exception with 1.
struct UsageError {
  std::string message;
};
struct HelpShown {};

struct Options {
  std::optional<fs::path> config;
  bool inspect = false;
  bool once = false;
};

// A long option given whole or by an unambiguous prefix.
std::optional<std::string> long_option(std::string_view given) {
  // The four names differ in the first letter after the dashes, so "--in" is enough for
  // "--inspect" and the ambiguity error below can arise only once a name with a shared beginning
  // is added.
  static const std::vector<std::string> names = {"--help", "--config", "--inspect", "--once"};
  std::optional<std::string> match;
  for (const std::string& name : names) {
    if (name == given) return name;
    // More than the two dashes is required: "--=x" is cut to "--" before it gets here, and would
    // otherwise be a prefix of every name.
    if (given.size() > 2 && name.starts_with(given)) {
      if (match) throw UsageError{"ambiguous option: " + std::string(given)};
      match = name;
    }
  }
  return match;
}

// Walks the arguments from left to right after the program name and throws at the first one that
// settles the outcome: "-h --bad" shows the help, "--bad -h" reports an error. When --config is
// repeated, the last one wins.
Options parse(const std::vector<std::string>& arguments) {
  Options options;
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (argument == "-h") throw HelpShown{};
    if (!argument.starts_with("--") || argument == "--") {
      throw UsageError{"unrecognized arguments: " + argument};
    }
    const auto equals = argument.find('=');
    const std::optional<std::string> name = long_option(argument.substr(0, equals));
    if (!name) throw UsageError{"unrecognized arguments: " + argument};
    if (*name == "--config") {
      if (equals != std::string::npos) {
        options.config = argument.substr(equals + 1);
      } else if (i + 1 < arguments.size() && !arguments[i + 1].starts_with("-")) {
        // Steps over the value as well, so that the loop does not take the path for an option. A
        // path that begins with a hyphen has to be given as "--config=-x".
        options.config = arguments[++i];
      } else {
        throw UsageError{"argument --config: expected one argument"};
      }
      continue;
    }
    if (equals != std::string::npos) {
      throw UsageError{"argument " + *name + ": ignored explicit argument"};
    }
    if (*name == "--help") throw HelpShown{};
    if (*name == "--inspect") options.inspect = true;
    if (*name == "--once") options.once = true;
  }
  return options;
}

json::Value read_json(const fs::path& path) { return json::parse_strict(read_file_bytes(path)); }

// The outermost folder of `folder` that does not exist yet, which making
// `folder` would create; empty when it exists.
fs::path first_missing(const fs::path& folder) {
  // With data present and data/korvane-bridge absent, asking for data/korvane-bridge/snapshots
  // gives data/korvane-bridge. The parent_path() test ends the climb at a root, which is its own
  // parent.
  fs::path missing;
  for (fs::path at = folder; !fs::exists(at) && at != at.parent_path(); at = at.parent_path())
    missing = at;
  return missing;
}

void print(const json::Value& value) {
  // Bytes that are not valid UTF-8 are printed as the replacement character; the default handler
  // would throw instead.
  std::cout << value.dump(2, ' ', false, json::Value::error_handler_t::replace) << std::endl;
}

int run(const std::vector<std::string>& arguments) {
  const Options options = parse(arguments);
  const fs::path& root = program::ROOT();
  const fs::path config_path =
      options.config ? fs::absolute(*options.config) : root / "bridge.local.json";
  // Taken before anything is saved, since it decides both where the settings come from and whether
  // they are written later.
  const bool first_run = !fs::exists(config_path);
  const json::Value config = first_run ? pos::default_config() : read_json(config_path);
  if (!config.is_object()) throw TypeError("La configuración del conector debe ser un objeto JSON");
  const fs::path workspace = root / "data" / "korvane-bridge";

  if (options.inspect) {
    // A look that fails leaves the program folder as it was.
    const fs::path created = first_missing(workspace / "snapshots");
    try {
      pos::SourceReader reader(config.at("sourceDb").get<std::string>(), workspace / "snapshots");
      const json::Value snapshot = reader.read();
      if (first_run) pos::save_json(config_path, config);
      print(snapshot);
    } catch (...) {
      std::error_code ignored;
      // `created` was worked out before the reader was given the folder and is empty when the
      // folder already existed, so snapshots of earlier runs are kept.
      if (!created.empty()) fs::remove_all(created, ignored);
      throw;
    }
    return 0;
  }
  // Comes before config.local.json is read, so the defaults are on disk even when that read fails.
  if (first_run) pos::save_json(config_path, config);

  const json::Value table = read_json(root / "config.local.json");
  const json::Value& port = table.at("port");
  // A port kept as text is taken without the quotes that dump() would add, so "8765" and 8765 both
  // end the address with :8765.
  const std::string port_text = port.is_string() ? port.get<std::string>() : port.dump();
  pos::ZudAvedir avedir("http://127.0.0.1:" + port_text, table.at("apiToken").get<std::string>());
  pos::Bridge bridge(config, workspace, std::make_unique<pos::HttpClient>(std::move(avedir)));
  if (options.once) {
    print(bridge.step());
    return 0;
  }
  bridge.run();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv, argv + argc);
  // argc may be 0, and front() on an empty vector is undefined.
  if (arguments.empty()) arguments.push_back("korvane-bridge");
  try {
    program::settle_program(arguments.front(), ZIVORA_COMPILED);
    return run(arguments);
  } catch (const HelpShown&) {
    std::cout << kUsage << kHelp << std::flush;
    return 0;
  } catch (const UsageError& error) {
    std::cerr << kUsage << "\nkorvane-bridge: error: " << error.message << std::endl;
    return 2;
  } catch (const std::exception& error) {
    std::cerr << "korvane-bridge: " << error.what() << std::endl;
    return 1;
  }
}
