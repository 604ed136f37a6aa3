/*
 * Exercises the store's video storage service on real temporary folders and compares its replies
 * and refusals with fixed Spanish texts. The shared fixture writes an installation identifier,
 * then builds a store whose mount table mixes the test's own disk with made-up RAM, network and
 * optical drives. Folder checks go through a helper that turns thrown errors into status and
 * message pairs, so cases can be listed as data. Because an accepted folder is created and marked
 * on disk, tests also look at the file system afterwards. One test mounts a real RAM disk instead
 * of relying on the made-up table.
 */
#include "table/storage/video_storage.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "common/api_error.h"
#include "common/sqlite.h"
#include "platform/volumes.h"
#include "sessions/store_fixture.h"
#include "shared/media/media_files.h"
#include "shared/media/media_locations.h"
#include "support/disk_mounts.h"
#include "support/small_volume.h"
#include "support/update_pending.h"

namespace zivora::testing {
namespace {
namespace fs = std::filesystem;

// The texts are compared in full, so a change of wording in the service has to be repeated here.
// This one covers values that are no usable text: null, numbers, blanks, control characters and
// more than 1000 characters.
constexpr const char* kInvalid = "Escribe una carpeta local válida";
constexpr const char* kNotAbsolute = "Selecciona una ruta absoluta en un disco local";
// A drive that is there but cannot keep recordings, refused for what it is.
constexpr const char* kMemoryDrive =
    "Esa carpeta está en una unidad en memoria (RAM), que se vacía al apagar o reiniciar la "
    "computadora: se perderían las grabaciones. Elige una carpeta en un disco local.";
constexpr const char* kNetworkDrive =
    "Esa carpeta está en una unidad de red, que se desconecta cuando falla la red: la grabación "
    "se cortaría. Elige una carpeta en un disco local.";
constexpr const char* kOpticalDrive =
    "Esa carpeta está en un disco óptico, que no admite grabaciones continuas. Elige una carpeta "
    "en un disco local.";
constexpr const char* kSystemDrive =
    "Esa carpeta no está en un disco sino en una unidad del sistema, que no conserva archivos. "
    "Elige una carpeta en un disco local.";
constexpr const char* kLinked = "Elige una carpeta directa, sin enlaces ni uniones de carpetas";
constexpr const char* kDriveRoot =
    "Crea o selecciona una carpeta para los videos, no la raíz del disco";
constexpr const char* kNotFolder = "La ruta debe ser una carpeta, no un archivo";
// Paired with 409 rather than 422: the path itself is usable, but what the folder already holds
// conflicts.
constexpr const char* kForeign =
    "Elige una carpeta vacía o una carpeta de videos de esta instalación. No se modificarán "
    "archivos ajenos.";
// One text for several causes: missing permissions, a name too long for the file system, and too
// little free space.
constexpr const char* kUnwritable =
    "No se puede escribir en esa carpeta. Revisa los permisos y el espacio disponible.";
constexpr const char* kBusy =
    "Finaliza o recupera la grabación y espera a que terminen las exportaciones antes de cambiar "
    "la ubicación.";

// Runs `call` on a thread of its own that cannot pass over file permissions,
// as a plain account, also when the tests run as root: capabilities belong
// to each thread.
void as_plain_account(const std::function<void()>& call) {
  // The reduced rights end with this thread, and the join keeps everything captured by reference
  // alive until it is done. A failed ASSERT leaves only the lambda, so the call is then skipped
  // and the failure is still recorded.
  std::thread([&] {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    // Version 3 of the capability interface uses two 32-bit words per set, so the kernel fills and
    // reads two elements.
    __user_cap_data_struct data[2]{};
    // Reading the current sets first lets the later write change just the chosen bits. A pid of 0
    // in the header means the calling thread.
    ASSERT_EQ(syscall(SYS_capget, &header, data), 0);
    for (const int capability : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) {
      // The quotient picks the word and the remainder the bit: CAP_FOWNER is 3, so word 0 loses
      // the bit with value 8.
      data[capability / 32].effective &= ~(1u << (capability % 32));
    }
    ASSERT_EQ(syscall(SYS_capset, &header, data), 0);
    call();
  }).join();
}

class MediaFolderTest : public StoreTest {
 protected:
  void SetUp() override {
    // The Store reads the installation identifier once, when it is built.
    write_file(temp.path() / "data" / "identity" / "installation.json",
               R"({"installationId":"0d9c3f1e-1111-4222-8333-444455556666","version":1})");
    sessions::StoreOptions options = quick_options();
    // The folder is captured by value because base is not assigned until the store has been built.
    options.mounts = [folder = fs::canonical(temp.path())] {
      std::vector<platform::Mount> mounts = disk_mounts(folder);
      // The third field, the file system type, decides the refusal: tmpfs counts as memory, cifs
      // and nfs4 as network, iso9660 as optical. None of these mount points has to exist.
      mounts.push_back({"zivora-ram", "/run/zivora-ram", "tmpfs"});
      mounts.push_back({"//nas/videos", "/mnt/nas", "cifs"});
      mounts.push_back({"nas:/exportado", "/mnt/nfs", "nfs4"});
      mounts.push_back({"/dev/sr0", "/media/cdrom", "iso9660"});
      return mounts;
    };
    make_store(StandIn::Idle, std::move(options));
    // Resolved because validation refuses links anywhere on the path; a temporary folder reached
    // through one would turn expected passes into link refusals.
    base = fs::canonical(temp.path());
  }
  storage::VideoStorage& storage() { return *store->storage; }
  // The refusal of validate, or "" when it passed.
  std::pair<int, std::string> refusal(const json::Value& value) {
    // A pass is not free of effects, since validate creates the folder and its marker. Unexpected
    // exceptions become a 500 pair, so they show up as a mismatch with their text.
    try {
      storage().validate(value);
      return {0, ""};
    } catch (const ApiError& error) {
      return {error.status(), error.message()};
    } catch (const std::exception& error) {
      // What the table HTTP API would answer as an unexpected failure.
      return {500, error.what()};
    }
  }
  json::Value marker(const fs::path& folder) {
    return json::parse_strict(read_file(folder / ".zivora-media.json"));
  }
  // Saving is refused until the configuration names its file under _configPath. The file need not
  // exist beforehand; the first accepted save writes it.
  void editable_config() {
    store->update_config(
        [&](json::Value& config) { config["_configPath"] = (base / "config.json").string(); });
  }

  fs::path base;
};

TEST_F(MediaFolderTest, ValidationRefusesInItsOrder) {
  fs::create_directories(base / "real");
  fs::create_directory_symlink(base / "real", base / "link");
  write_file(base / "file.txt", "x");
  write_file(base / "foreign" / "holiday.jpg", "x");
  // A marker alone does not make a folder acceptable: the product matches here, but the owner
  // digest is not this store's.
  write_file(
      base / "other-install" / ".zivora-media.json",
      R"({"owner":"0000000000000000000000000000000000000000000000000000000000000000","product":"KorvaneZivoraZ9Q"})");
  // Same data folder path, another installation (a table set up alike).
  write_file(base / "twin" / ".zivora-media.json",
             json::Value({{"installation", "aaaaaaaa-1111-4222-8333-444455556666"},
                          {"owner", media::owner_digest(store->data)},
                          {"product", "KorvaneZivoraZ9Q"}})
                 .dump());
  // Grows one character at a time to 1001, one over the limit. A separator goes in whenever the
  // length is a multiple of 200, so a name after the first separator added has at most 199
  // characters and can really be created.
  std::string long_path = (base / "x").string();
  while (long_path.size() < 1001) long_path += (long_path.size() % 200 == 0 ? "/" : "y");

  // The value is JSON rather than a string because validate receives it unchecked, null and
  // numbers included.
  struct Case {
    json::Value value;
    int status;
    const char* message;
  };
  // Some rows look alike but differ: outer spaces are trimmed elsewhere, yet an outer newline or
  // tab is refused. A path starting with two slashes counts as not absolute. A path ending in
  // "mesa/.." is resolved to the drive root although mesa does not exist.
  const std::vector<Case> cases = {
      {nullptr, 422, kInvalid},
      {7, 422, kInvalid},
      {"", 422, kInvalid},
      {"   ", 422, kInvalid},
      {(base / "new").string() + "\n", 422, kInvalid},
      {"\t" + (base / "new").string(), 422, kInvalid},
      {long_path, 422, kInvalid},
      {"videos/mesa", 422, kNotAbsolute},
      {"//server/share/videos", 422, kNotAbsolute},
      {"/proc/zivora-videos", 422, kSystemDrive},
      {"/run/zivora-ram/videos", 422, kMemoryDrive},
      {"/mnt/nas/videos", 422, kNetworkDrive},
      {"/mnt/nfs/videos", 422, kNetworkDrive},
      {"/media/cdrom/videos", 422, kOpticalDrive},
      {(base / "link" / "videos").string(), 422, kLinked},
      {(base / "link").string(), 422, kLinked},
      {"/", 422, kDriveRoot},
      // The test's folder is a drive of its own (disk_mounts).
      {(base / "mesa" / "..").string(), 422, kDriveRoot},
      {base.string() + "/", 422, kDriveRoot},
      {(base / "file.txt").string(), 422, kNotFolder},
      {(base / "foreign").string(), 409, kForeign},
      {(base / "other-install").string(), 409, kForeign},
      {(base / "twin").string(), 409, kForeign},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(refusal(c.value), std::make_pair(c.status, std::string(c.message))) << c.value.dump();
  }
  // Refused folders are left as they were.
  EXPECT_FALSE(fs::exists(base / "link" / "videos"));
  EXPECT_FALSE(fs::exists(base / "foreign" / ".zivora-media.json"));
  // Exactly 1000 characters pass.
  long_path.resize(1000);
  if (long_path.back() == '/') long_path.back() = 'z';
  // Passing also creates the whole chain of folders, which the next check confirms.
  EXPECT_EQ(refusal(long_path).first, 0);
  EXPECT_TRUE(fs::is_directory(long_path));
}

// A real RAM disk, as the system's own mount table lists it: it is there,
// and refused for what it is, rather than as a drive to reconnect.
TEST_F(StoreTest, AFolderOnARealRamDiskIsRefusedForWhatItIs) {
  std::string why;
  // Mounting 1 MiB of RAM needs rights the test run may lack; the test is then skipped with the
  // reason instead of failing.
  std::optional<SmallVolume> ram = SmallVolume::mount(temp.path() / "ram", 1u << 20, why);
  if (!ram) GTEST_SKIP() << why;
  make_store(StandIn::Idle);
  try {
    store->storage->validate((ram->folder() / "videos").string());
    // Without this, an accepted folder would throw nothing and the test would pass unnoticed.
    ADD_FAILURE() << "accepted";
  } catch (const ApiError& refused) {
    EXPECT_EQ(refused.status(), 422);
    EXPECT_EQ(refused.message(), kMemoryDrive);
  }
  // The refusal has to come before the videos folder is created on the drive.
  EXPECT_TRUE(fs::is_empty(ram->folder()));
}

TEST_F(MediaFolderTest, FoldersThatCannotBeExaminedOrCreatedAreUnwritable) {
  fs::create_directories(base / "real");
  fs::create_directory_symlink(base / "real", base / "link");
  fs::create_directories(base / "locked" / "inside");
  // Without search permission on locked, even looking up what lies inside it fails, not just
  // writing there.
  fs::permissions(base / "locked", fs::perms::none);
  // One more than the 255 bytes that common Linux file systems allow for a name, so merely
  // examining the path fails.
  const std::string too_long(256, 'v');
  const std::pair<int, std::string> unwritable = {422, kUnwritable};
  as_plain_account([&] {
    EXPECT_EQ(refusal((base / too_long).string()), unwritable);
    EXPECT_EQ(refusal((base / too_long / "mesa").string()), unwritable);
    EXPECT_EQ(refusal((base / "locked").string()), unwritable);
    EXPECT_EQ(refusal((base / "locked" / "inside").string()), unwritable);
    EXPECT_EQ(refusal((base / "locked" / "videos").string()), unwritable);
    // A link on the way is still found above what cannot be examined.
    EXPECT_EQ(refusal((base / "link" / too_long).string()),
              std::make_pair(422, std::string(kLinked)));
  });
  // Permissions come back before the check because fs::exists throws when a plain account may not
  // search the parent folder.
  fs::permissions(base / "locked", fs::perms::owner_all);
  EXPECT_FALSE(fs::exists(base / "locked" / "videos"));
}

TEST_F(MediaFolderTest, TooLittleFreeSpaceIsRefused) {
  // The fixture's free space figure stands in for a full disk.
  free_bytes = 1024;  // below minimumFreeMB (1 MiB)
  EXPECT_EQ(refusal((base / "small").string()), std::make_pair(422, std::string(kUnwritable)));
  // Only the absence of the marker is required here, not that of the folder itself.
  EXPECT_FALSE(fs::exists(base / "small" / ".zivora-media.json"));
}

TEST_F(MediaFolderTest, AnAcceptedFolderIsCreatedMarkedOnceAndOwnedAfterwards) {
  // Two missing levels, so the parent has to be created as well.
  const fs::path folder = base / "videos" / "mesa";
  EXPECT_EQ(storage().validate("  " + folder.string() + "  "), folder);
  const json::Value written = marker(folder);
  // Comparing the dumped text fixes the complete marker: an extra, missing or changed key fails.
  EXPECT_EQ(written.dump(), json::Value({{"installation", "0d9c3f1e-1111-4222-8333-444455556666"},
                                         {"owner", media::owner_digest(store->data)},
                                         {"product", "KorvaneZivoraZ9Q"}})
                                .dump());
  EXPECT_EQ(written["owner"].get<std::string>().size(), 64u);
  // Only the marker is left behind by the probe.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
  // With recordings in it, it still passes, and its marker is not rewritten.
  write_file(folder / std::string(32, 'a') / "part-000001.mp4", "x");
  // This marker leaves out the installation, which serves two ends. It must still be accepted
  // because the owner matches, unlike one naming another installation, and a rewrite by validate
  // would show because the key would come back.
  write_file(folder / ".zivora-media.json", R"({"owner":")" + written["owner"].get<std::string>() +
                                                R"(","product":"KorvaneZivoraZ9Q"})");
  EXPECT_EQ(storage().validate(folder.string()), folder);
  EXPECT_FALSE(marker(folder).contains("installation"));
  // The data folder passes though not empty, and gets no marker, also when
  // typed with a trailing separator.
  EXPECT_EQ(storage().validate(store->data.string()), store->data);
  EXPECT_EQ(storage().validate(store->data.string() + "/"), store->data);
  EXPECT_FALSE(fs::exists(store->data / ".zivora-media.json"));
  // A new folder typed with trailing separators is the folder itself.
  EXPECT_EQ(storage().validate((base / "otra").string() + "//").string(), (base / "otra").string());
  EXPECT_TRUE(fs::exists(base / "otra" / ".zivora-media.json"));
}

TEST_F(MediaFolderTest, StatusTellsWhetherTheFolderCanChange) {
  json::Value status = storage().status();
  // Collected as a list so that both the set of keys and their order in the reply are fixed.
  std::vector<std::string> keys;
  for (const auto& item : status.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"directory", "stateDirectory", "available", "canChange",
                                            "reason", "drives"}));
  EXPECT_EQ(status["directory"], store->data.string());
  EXPECT_EQ(status["available"], true);
  EXPECT_EQ(status["canChange"], true);
  EXPECT_EQ(status["reason"], "");
  // The drive holding the temporary folder is on offer, with its figures.
  const auto drive = platform::local_drive_of(base, disk_mounts(base));
  ASSERT_TRUE(drive);
  bool offered = false;
  for (const json::Value& entry : status["drives"]) {
    offered = offered || entry["path"] == drive->root.string();
    EXPECT_GE(entry["totalBytes"].get<std::uintmax_t>(), entry["freeBytes"].get<std::uintmax_t>());
  }
  EXPECT_TRUE(offered);

  // Needed so that the saves below are refused for the update or the export, not for lack of an
  // editable configuration.
  editable_config();
  set_update_pending(*store, true);
  EXPECT_EQ(storage().status()["reason"], "Espera a que termine la actualización.");
  try {
    storage().save({{"directory", (base / "new").string()}});
    ADD_FAILURE();
  } catch (const ApiError& error) {
    EXPECT_EQ(error.status(), 409);
    EXPECT_EQ(error.message(), "Espera a que termine la actualización.");
  }
  // Cleared first so that the next refusal can only stem from the export.
  set_update_pending(*store, false);
  // A single clip row with status exporting is enough to block the change; no exporter has to run.
  store->db([](sqlite::Connection& db) {
    db.execute(
        "INSERT INTO clips(id,session_id,start,end,status,created,request_key) "
        "VALUES('c','s',0,1,'exporting',0,'k')");
  });
  try {
    storage().save({{"directory", (base / "new").string()}});
    ADD_FAILURE();
  } catch (const ApiError& error) {
    EXPECT_EQ(error.message(), kBusy);
  }
  // Both refusals must come before the target folder is created.
  EXPECT_FALSE(fs::exists(base / "new"));
}

TEST_F(MediaFolderTest, ASaveMovesNewRecordingsOnlyAndKeepsPrivateKeysOutOfTheFile) {
  // The session is closed before any save, since an unfinished recording would itself block the
  // change.
  const std::string before = store->start("mesa-01", start_body("o-1"), "k1")["id"];
  store->close(before, "manual");
  const fs::path old_folder = store->media(before);

  try {
    storage().save({{"directory", (base / "new").string()}});
    ADD_FAILURE();
  } catch (const ApiError& error) {
    EXPECT_EQ(error.message(), "Este servicio no tiene configuración editable");
  }
  editable_config();
  // A missing directory key and one that is not text get the same refusal.
  for (const json::Value& body : {json::Value::object(), json::Value({{"directory", 5}})}) {
    try {
      storage().save(body);
      ADD_FAILURE();
    } catch (const ApiError& error) {
      EXPECT_EQ(error.message(), kInvalid);
    }
  }
  EXPECT_FALSE(fs::exists(base / "config.json"));

  const json::Value saved = storage().save({{"directory", (base / "new").string()}});
  EXPECT_EQ(saved["saved"], true);
  EXPECT_EQ(saved["directory"], (base / "new").string());
  // The table identifier is checked too because save writes the wider configuration, not just the
  // changed folder.
  const json::Value file = json::parse_strict(read_file(base / "config.json"));
  EXPECT_EQ(file["mediaDirectory"], (base / "new").string());
  EXPECT_EQ(file["tableId"], "mesa-01");
  EXPECT_FALSE(file.contains("_configPath"));
  // The key is dropped from the file but stays in the live configuration, where later saves look
  // for it.
  EXPECT_EQ(store->config()->at("_configPath"), (base / "config.json").string());

  const std::string after = store->start("mesa-01", start_body("o-2"), "k2")["id"];
  store->close(after, "manual");
  EXPECT_EQ(store->media(after), base / "new" / after);
  // An earlier recording keeps the folder it was made in; the save neither moves it nor redirects
  // its path.
  EXPECT_EQ(store->media(before), old_folder);
  EXPECT_TRUE(fs::exists(old_folder));
}

TEST_F(MediaFolderTest, TheFolderDialogNeedsADesktop) {
  struct Environment {
    std::string name;
    std::optional<std::string> value;
  };
  // The environment belongs to the whole process, so it is recorded before being changed. The
  // optional keeps an unset variable apart from an empty one, and the copy matters because setenv
  // may invalidate what getenv returned.
  std::vector<Environment> saved;
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "PATH"}) {
    const char* value = getenv(name);
    saved.push_back({name, value ? std::optional<std::string>(value) : std::nullopt});
  }
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  // Gives an empty string when the dialog call does not throw, so an unexpected success fails the
  // comparison.
  auto refused = [&] {
    try {
      storage().folder();
      return std::string();
    } catch (const ApiError& error) {
      return std::to_string(error.status()) + " " + error.message();
    }
  };
  EXPECT_EQ(refused(), "503 No se pudo abrir el selector. Escribe la ruta de la carpeta.");

  // A stand-in dialog that answers what the test tells it.
  fs::create_directories(base / "bin");
  // The script prints the answer file beside it and exits with the number in the code file, so
  // each step below only rewrites those two.
  write_file(
      base / "bin" / "zenity",
      "#!/bin/sh\ncat \"$(dirname \"$0\")/answer\"\nexit $(cat \"$(dirname \"$0\")/code\")\n");
  fs::permissions(base / "bin" / "zenity", fs::perms::owner_all);
  setenv("DISPLAY", ":99", 1);
  setenv("PATH", ((base / "bin").string() + ":" + saved[2].value.value_or("/usr/bin")).c_str(), 1);
  // Leading spaces, a trailing newline and a byte that is not valid UTF-8 test how the answer is
  // tidied up.
  write_file(base / "bin" / "answer", "  /media/videos mesa\xff\n");
  write_file(base / "bin" / "code", "0");
  const json::Value chosen = storage().folder();
  // Exit code 1 means the user cancelled. The answer file still holds a path, so the empty
  // directory expected later shows that the output is ignored.
  write_file(base / "bin" / "code", "1");
  const json::Value cancelled = storage().folder();
  // Another nonzero code is a failure of the dialog, reported like a missing desktop.
  write_file(base / "bin" / "code", "5");
  const std::string failed = refused();
  for (const Environment& entry : saved) {
    if (entry.value)
      setenv(entry.name.c_str(), entry.value->c_str(), 1);
    else
      unsetenv(entry.name.c_str());
  }
  // The outer blanks are gone, the inner space stays, and the invalid byte has become U+FFFD,
  // written as its three UTF-8 bytes.
  EXPECT_EQ(
      chosen.dump(),
      json::Value({{"directory", "/media/videos mesa\xEF\xBF\xBD"}, {"cancelled", false}}).dump());
  EXPECT_EQ(cancelled.dump(), R"({"directory":"","cancelled":true})");
  EXPECT_EQ(failed, "503 No se pudo abrir el selector. Escribe la ruta de la carpeta.");
}

}  // namespace
}  // namespace zivora::testing
