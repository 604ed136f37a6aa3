/*
 * Carries out a cleanup plan made earlier, but only while a plan made afresh from the same
 * configuration still equals it. From there apply_plan works from the fresh plan alone. Everything
 * that can refuse the run comes first: the comparison, the path checks and the match of the device
 * key with its record. Deletion then goes from the plain files to the key, the identity record and
 * at last the emptied folders. A failed deletion throws and leaves the later steps undone.
 */
#include "services/install/cleanup_apply.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <set>
#include <system_error>
#include <vector>

#include "contract/identity/atomic_json.h"
#include "contract/identity/windows_identity.h"
#include "platform/errors.h"
#include "services/install/cleanup_paths.h"
#include "services/install/cleanup_plan.h"
#include "services/install/media_inventory.h"
#include "shared/media/media_files.h"
#include "shared/program_install/preconditions.h"

namespace zivora::install {

namespace fs = std::filesystem;

namespace {

constexpr const char* kChanged =
    "Los archivos cambiaron. Vuelve a abrir el desinstalador para revisar la limpieza.";

// A missing field yields a shared null, so the returned reference stays valid and the caller needs
// only a type test.
const json::Value& member(const json::Value& plan, const char* key) {
  static const json::Value missing;
  const auto found = plan.find(key);
  return found == plan.end() ? missing : *found;
}

// Equal as JSON values, the order of an object's fields not counting.
bool same_plan(const json::Value& a, const json::Value& b) {
  // Parsing again into the default type sorts the fields by name, so {"a":1,"b":2} equals
  // {"b":2,"a":1}. Arrays keep their order, and a different order of files counts as a change.
  return nlohmann::json::parse(a.dump()) == nlohmann::json::parse(b.dump());
}

// The device key that the identity record names, still in storage after the
// record's public key was checked against it; nullopt when there is no
// record or its key is already gone (a removal cut off after the key).
struct OpenKey {
  // Members are destroyed in reverse order: the key goes before its provider, and the provider
  // before the interface that opened it.
  std::unique_ptr<platform::KeyStore> api;
  std::unique_ptr<platform::KeyStorageProvider> provider;
  std::unique_ptr<platform::StoredKey> key;
};

std::optional<OpenKey> checked_key(const identity::WindowsIdentity& identity) {
  std::error_code error;
  // The link itself is examined, not its target: a symbolic link here counts as no record, as does
  // a path that cannot be read.
  if (!fs::is_regular_file(fs::symlink_status(identity.path(), error))) return std::nullopt;
  const json::Value metadata = identity._metadata();
  OpenKey opened;
  opened.api = identity._api();
  identity::WindowsIdentity::_ok(
      opened.api->open_provider(metadata.at("provider").get<std::string>(), opened.provider));
  const platform::KeyStatus status =
      opened.provider->open_key(metadata.at("keyName").get<std::string>(), opened.key);
  if (status == platform::key_status::kNoSuchKey) return std::nullopt;
  identity::WindowsIdentity::_ok(status);
  // A record without a public key is refused like one that differs, since nothing then ties the
  // stored key to this installation.
  const auto recorded = metadata.find("publicKey");
  if (recorded == metadata.end() || *recorded != identity::WindowsIdentity::_public(*opened.key))
    throw InvalidValue("La identidad del equipo no coincide; no se eliminará.");
  return opened;
}

// The test against the roots leaves out the root itself; the one against the state folder has no
// such exception.
bool candidate_folder(const fs::path& folder, const fs::path& state,
                      const std::vector<fs::path>& roots) {
  if (program_install::inside(folder, state)) return true;
  return std::any_of(roots.begin(), roots.end(), [&](const fs::path& root) {
    return program_install::inside(folder, root) && folder != root;
  });
}

}  // namespace

json::Value apply_plan(const json::Value& plan, const fs::path& config_path,
                       const ApplyOptions& options) {
  if (!plan.is_object()) throw TypeError("El plan de limpieza no es un objeto JSON");
  const json::Value& mode = member(plan, "mode");
  const json::Value current = make_plan(
      config_path, mode.is_string() ? std::optional(mode.get<std::string>()) : std::nullopt);
  if (!same_plan(current, plan)) throw InvalidValue(kChanged);
  const fs::path state = current["state"].get<std::string>();
  const fs::path data = current["data"].get<std::string>();
  std::vector<fs::path> files;
  for (const json::Value& entry : current["files"]) {
    files.emplace_back(entry["path"].get<std::string>());
    // One refused path ends the run before the first deletion; the loop below checks each path
    // again just before using it.
    safe(files.back());
  }
  std::vector<fs::path> roots;
  for (const json::Value& root : current["roots"]) roots.emplace_back(root.get<std::string>());

  // The identity is checked before anything changes; its record and key go
  // last, so that a file that cannot be deleted leaves them whole.
  const identity::WindowsIdentity identity(data / "identity");
  std::optional<OpenKey> key = checked_key(identity);

  // Written before the first deletion, so a reset cut off midway already has its list of preserved
  // files.
  if (current["mode"] == "reset") {
    identity::atomic_json(state / CATALOG, {{"files", current["preserved"]},
                                            {"product", media::kProduct},
                                            {"roots", current["roots"]},
                                            {"version", 1}});
  }
  const auto remove = [&](const fs::path& file) {
    if (options.delete_file) {
      options.delete_file(file);
    } else if (::unlink(file.c_str()) != 0) {
      // A file that is already gone fails here as well and stops the run.
      throw std::system_error(errno, std::generic_category(), file.string());
    }
  };
  std::set<fs::path> parents;
  const auto deleted = [&](const fs::path& file) {
    // Climbs until a folder is its own parent. With root /m and the state folder elsewhere,
    // /m/a/b/1.mp4 adds /m/a/b and /m/a, but not /m.
    for (fs::path folder = file.parent_path(); folder != folder.parent_path();
         folder = folder.parent_path()) {
      if (candidate_folder(folder, state, roots)) parents.insert(folder);
    }
  };
  std::optional<fs::path> record;
  for (const fs::path& planned : files) {
    const fs::path file = safe(planned);
    if (file == identity.path()) {
      record = file;
      continue;
    }
    remove(file);
    deleted(file);
  }
  // The key goes before the record that names it. Cut off between the two, a later run finds the
  // record without its key and can still finish; the other order would leave a key that nothing
  // names.
  if (key) {
    identity::WindowsIdentity::_ok(key->key->remove());
    key.reset();
  }
  if (record) {
    remove(*record);
    deleted(*record);
  }

  std::vector<fs::path> emptied(parents.begin(), parents.end());
  // Deepest first, by number of path components: /m/a/b has four and precedes /m/a with three,
  // because a parent can be empty only once its children are gone.
  std::stable_sort(emptied.begin(), emptied.end(), [](const fs::path& a, const fs::path& b) {
    return std::distance(a.begin(), a.end()) > std::distance(b.begin(), b.end());
  });
  for (const fs::path& folder : emptied) {
    std::error_code ignored;
    // Removes a folder only when it is empty; one that still holds anything stays, and that error
    // is expected.
    fs::remove(folder, ignored);
  }
  json::Value result = json::Value::object();
  result["ok"] = true;
  // Reached only when no deletion threw, so the planned number is the number deleted, the identity
  // record included.
  result["deleted"] = current["files"].size();
  result["preserved"] = current["preserved"].size();
  return result;
}

}  // namespace zivora::install
