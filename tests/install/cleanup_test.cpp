/*
 * Builds a small installation in a temporary folder, with a real SQLite database and a real device
 * key, and compares the cleanup's plans, results and refusal messages exactly. Data flows one way:
 * make_plan reads the disk and returns a JSON plan, and apply_plan takes that plan and deletes
 * what it lists. The fixture tests change the same folders step by step, so a later check relies
 * on what the earlier ones left behind and the steps cannot be reordered freely. The last test
 * needs no installation and covers companion file names and the bytes of the preview text.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

#include "camera/error_message.h"
#include "common/file_bytes.h"
#include "common/json.h"
#include "common/sqlite.h"
#include "contract/identity/file_lock.h"
#include "contract/identity/identity_errors.h"
#include "contract/identity/windows_identity.h"
#include "platform/errors.h"
#include "services/install/cleanup_apply.h"
#include "services/install/cleanup_main.h"
#include "services/install/cleanup_paths.h"
#include "services/install/cleanup_plan.h"
#include "services/install/media_inventory.h"
#include "shared/media/media_files.h"
#include "support/temp_dir.h"

namespace zivora::install {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// The letters must stay lowercase: one test upper-cases the stored session id and expects it to be
// refused as invalid.
constexpr const char* kSession = "0123456789abcdef0123456789abcdef";
constexpr const char* kClip = "01234567-89ab-cdef-0123-456789abcdef";

// Keeps the order of the entries, so comparing the result also checks how the plan sorts its
// files. An entry without a "path" makes at() throw and fails the test.
std::vector<std::string> paths_of(const json::Value& files) {
  std::vector<std::string> paths;
  for (const json::Value& file : files) paths.push_back(file.at("path").get<std::string>());
  return paths;
}

// One installation in temporary per-user folders: its state folder with a
// configuration, a database with one recorded session and one clip, a log,
// an unknown file and a device identity in the software key storage.
class CleanupApply : public ::testing::Test {
 protected:
  CleanupApply() {
    fs::create_directories(data_ / "identity");
    write_file(config_, R"({"dataDir": "data", "port": 9})");
    write_file(data_ / "capture.log", "captura\n");
    write_file(data_ / "desktop-stop-result.json", R"({"closed":true})");
    // Lies in the state folder but outside data, and belongs to none of the kinds the cleanup
    // knows, so a plan must report it without deleting it.
    write_file(state_ / "support" / "notes.txt", "ajeno");
    {
      // The inner scope closes the connection before the -wal file is written by hand beside the
      // database.
      auto database = sqlite::Connection::open(data_ / "zud.avorir");
      database.exec(
          "CREATE TABLE sessions(id TEXT PRIMARY KEY, status TEXT);"
          "CREATE TABLE clips(id TEXT PRIMARY KEY, session_id TEXT, status TEXT);");
      database.execute("INSERT INTO sessions VALUES(?, 'closed')", kSession);
      database.execute("INSERT INTO clips VALUES(?, ?, 'ready')", kClip, kSession);
    }
    write_file(data_ / "zud.avorir-wal", "");
    write_file(data_ / kSession / "part-000001.mp4", "video");
    // Differs from a recorded part only in its capital P. Matching names without regard to case
    // would turn a file the recorder did not write into media that a purge deletes.
    write_file(data_ / kSession / "Part-000002.mp4", "no es del grabador");
    write_file(data_ / "clips" / (std::string(kClip) + ".mp4"), "clip");
    // Creates a key and, apart from it, the record machine.json. The tests depend on the two being
    // separate, since one of them can be gone while the other remains.
    identity_.create("windows");
  }

  // Takes an IdentityError from describe() as absence; an exception of another type still fails
  // the test. Where machine.json is known to exist, false therefore speaks of the key and not of
  // the record.
  bool key_present() {
    try {
      identity_.describe();
      return true;
    } catch (const identity::IdentityError&) {
      return false;
    }
  }

  // Members are built in the order declared: the folder, the variables that point into it, the
  // paths and last the identity. Moving identity_ up would build it before its folder path exists.
  // Destruction runs in reverse, so temp_ outlives everything that refers to it.
  TempDir temp_;
  ScopedEnv local_{"LOCALAPPDATA", (temp_ / "local").string()};
  ScopedEnv keys_{"XDG_DATA_HOME", (temp_ / "keys").string()};
  ScopedEnv seal_{"XDG_CONFIG_HOME", (temp_ / "seal").string()};
  fs::path state_ = temp_ / "local" / "KorvaneZivoraZ9Q";
  fs::path data_ = state_ / "data";
  fs::path config_ = state_ / "config.json";
  identity::WindowsIdentity identity_{data_ / "identity"};
};

TEST_F(CleanupApply, AResetKeepsTheMediaAndAPurgeThenRemovesThem) {
  const json::Value plan = make_plan(config_, "reset");
  const std::string part = (data_ / kSession / "part-000001.mp4").string();
  const std::string clip = (data_ / "clips" / (std::string(kClip) + ".mp4")).string();
  // The list is sorted by path, which puts config.json before everything under data. The test with
  // an undeletable file relies on this order to know what is already gone when the failure comes.
  EXPECT_EQ(paths_of(plan["files"]),
            (std::vector<std::string>{config_.string(), (data_ / "capture.log").string(),
                                      (data_ / "desktop-stop-result.json").string(),
                                      (data_ / "identity" / "identity.lock").string(),
                                      (data_ / "identity" / "machine.json").string(),
                                      (data_ / "zud.avorir").string(),
                                      (data_ / "zud.avorir-wal").string()}));
  EXPECT_EQ(plan["preserved"], (json::Value{part, clip}));
  EXPECT_EQ(plan["roots"], json::Value{data_.string()});
  // Unknown files appear here and in neither "files" nor "preserved", so they count in neither
  // total of the result.
  EXPECT_EQ(plan["unknown"], (json::Value{(data_ / kSession / "Part-000002.mp4").string(),
                                          (state_ / "support" / "notes.txt").string()}));
  std::vector<std::string> keys;
  for (const auto& [key, value] : plan.items()) keys.push_back(key);
  // The expected order is not alphabetical, so this fixes the sequence in which the plan's members
  // come out as well as their names.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"interruptedSessions", "unknown", "version", "mode", "state",
                                      "data", "config", "files", "preserved", "roots"}));

  // Goes through text and back, so a plan must still match the disk after being serialized. The 7
  // deleted are the seven paths listed above, and the 2 preserved are the part and the clip.
  const json::Value result = apply_plan(json::parse_strict(plan.dump()), config_);
  EXPECT_EQ(result, (json::Value{{"ok", true}, {"deleted", 7}, {"preserved", 2}}));
  EXPECT_FALSE(fs::exists(config_));
  EXPECT_FALSE(fs::exists(data_ / "identity"));
  EXPECT_FALSE(key_present());
  EXPECT_EQ(read_file(part), "video");
  const json::Value catalogue = json::parse_strict(read_file(state_ / CATALOG));
  EXPECT_EQ(catalogue["files"], (json::Value{part, clip}));
  EXPECT_EQ(catalogue["product"], "KorvaneZivoraZ9Q");

  // Without the database the catalogue still names the kept media.
  fs::remove_all(state_ / "support");
  // With both unknown files removed by hand nothing unlisted is left, and the purge can empty and
  // remove the whole state folder, as the last check expects.
  fs::remove(data_ / kSession / "Part-000002.mp4");
  // The reset has already deleted the configuration, so make_plan must also work from a path whose
  // file is gone.
  const json::Value purge = make_plan(config_, "purge");
  EXPECT_EQ(paths_of(purge["files"]),
            (std::vector<std::string>{(state_ / CATALOG).string(), part, clip}));
  EXPECT_EQ(purge["preserved"], json::Value::array());
  apply_plan(purge, config_);
  EXPECT_FALSE(fs::exists(state_));
}

TEST_F(CleanupApply, AnUndeletableFileLeavesTheIdentityWholeAndANewApplyFinishes) {
  // Deletes as usual except for the one file name that throws, which cuts the run at a chosen
  // place. Only the last path component is compared, not the folder.
  const auto failing_on = [](const std::string& name) {
    ApplyOptions options;
    options.delete_file = [name](const fs::path& file) {
      if (file.filename() == name) throw OsError("en uso: " + file.string());
      fs::remove(file);
    };
    return options;
  };
  // Each attempt makes a new plan, because a run that stopped halfway has already removed files
  // that the earlier plan lists.
  EXPECT_THROW(apply_plan(make_plan(config_, "reset"), config_, failing_on("capture.log")),
               OsError);
  EXPECT_TRUE(fs::exists(data_ / "identity" / "machine.json"));
  EXPECT_TRUE(key_present());
  EXPECT_FALSE(fs::exists(config_));  // sorted before the failing file

  // Cut off after the key: the record alone counts as removed.
  EXPECT_THROW(apply_plan(make_plan(config_, "reset"), config_, failing_on("machine.json")),
               OsError);
  // The key goes before its record, so stopping at machine.json leaves a record without a key. The
  // next plan and apply must accept that state, or an interrupted cleanup could never be finished.
  EXPECT_FALSE(key_present());
  EXPECT_TRUE(fs::exists(data_ / "identity" / "machine.json"));
  apply_plan(make_plan(config_, "reset"), config_);
  EXPECT_FALSE(fs::exists(data_ / "identity"));
  EXPECT_FALSE(fs::exists(data_ / "capture.log"));
}

TEST_F(CleanupApply, AChangedFileOrAnotherKeyStopsTheApplyBeforeAnyChange) {
  const json::Value plan = make_plan(config_, "reset");
  // Changes the log after the plan was made. One file that differs refuses the whole plan; the
  // others are not deleted in its place.
  write_file(data_ / "capture.log", "captura\nmás\n");
  EXPECT_EQ(testing::message_of<InvalidValue>([&] { apply_plan(plan, config_); }),
            "Los archivos cambiaron. Vuelve a abrir el desinstalador para revisar la limpieza.");
  // Starts from a fresh plan that matches the disk, so the mode is the only thing wrong with it.
  json::Value edited = make_plan(config_, "reset");
  edited["mode"] = "todo";
  EXPECT_EQ(testing::message_of<InvalidValue>([&] { apply_plan(edited, config_); }),
            "Modo de limpieza inválido");

  identity::WindowsIdentity other(temp_ / "other");
  other.create("windows");
  json::Value record = json::parse_strict(read_file(identity_.path()));
  // Only the public key comes from the second identity. The record stays well formed but no longer
  // matches the stored key, which is the mismatch to be refused.
  record["publicKey"] = json::parse_strict(read_file(other.path()))["publicKey"];
  fs::remove(identity_.path());
  write_file(identity_.path(), record.dump());
  // Planning and applying both run inside the lambda, so this does not tell which of them refuses.
  EXPECT_EQ(
      testing::message_of<InvalidValue>([&] { apply_plan(make_plan(config_, "reset"), config_); }),
      "La identidad del equipo no coincide; no se eliminará.");
  // After three refusals the files are still there and no catalogue was written, so every one of
  // those checks comes before the first change.
  EXPECT_TRUE(fs::exists(config_));
  EXPECT_TRUE(fs::exists(data_ / "capture.log"));
  EXPECT_FALSE(fs::exists(state_ / CATALOG));
}

TEST_F(CleanupApply, PlansRefuseLinksForeignLayoutsAndLiveWork) {
  // The target does not exist, so the link must be recognised by looking at the link itself;
  // following it would find nothing.
  fs::create_symlink(temp_ / "elsewhere", state_ / "support" / "enlace");
  EXPECT_EQ(testing::message_of<InvalidValue>([&] { make_plan(config_, "purge"); }),
            std::string(kLinkRefusal) + (state_ / "support" / "enlace").string());
  fs::remove(state_ / "support" / "enlace");

  EXPECT_EQ(testing::message_of<InvalidValue>([&] { make_plan(config_, std::nullopt); }),
            "Modo de limpieza inválido");
  // The content is valid JSON; what is refused is the place, which is not the state folder under
  // the redirected LOCALAPPDATA.
  write_file(temp_ / "other" / "config.json", "{}");
  EXPECT_EQ(testing::message_of<InvalidValue>(
                [&] { make_plan(temp_ / "other" / "config.json", "reset"); }),
            "La limpieza completa requiere la carpeta de datos propia de esta edición. La "
            "desinstalación conservando datos sigue disponible.");
  fs::remove(config_);
  // Even a folder inside the usual data folder counts as a custom one and is refused.
  write_file(config_, R"({"dataDir": "data/sub"})");
  EXPECT_EQ(testing::message_of<InvalidValue>([&] { make_plan(config_, "reset"); }),
            "La carpeta de datos personalizada requiere revisión; no se borrará.");
  fs::remove(config_);
  // Without "dataDir" the plans below still find the database in data, so that folder is the
  // default.
  write_file(config_, "{}");

  {
    auto database = sqlite::Connection::open(data_ / "zud.avorir");
    database.execute("UPDATE sessions SET status='interrupted'");
  }
  const std::string interrupted =
      "Hay una grabación interrumpida y Zivora no ha terminado de cerrar. Cierra Zivora antes de "
      "preparar la limpieza.";
  EXPECT_EQ(testing::message_of<InvalidValue>([&] { make_plan(config_, "reset"); }), interrupted);
  // An interrupted session alone blocks the plan. With this stop request on disk and nobody
  // holding the host lock it is let through and counted; the next block holds the lock and gets
  // the refusal back.
  write_file(data_ / "desktop-stop.json", "{}");
  EXPECT_EQ(make_plan(config_, "reset")["interruptedSessions"], 1);
  {
    const auto held = identity::file_lock(data_ / "desktop-host.lock", std::chrono::seconds(1));
    EXPECT_EQ(testing::message_of<InvalidValue>([&] { make_plan(config_, "reset"); }), interrupted);
  }
  {
    auto database = sqlite::Connection::open(data_ / "zud.avorir");
    // A session still recording is refused although the stop request exists and the lock is free
    // again.
    database.execute("UPDATE sessions SET status='recording'");
  }
  EXPECT_EQ(testing::message_of<InvalidValue>([&] { make_plan(config_, "reset"); }),
            "Finaliza la grabación antes de limpiar los datos.");
  {
    auto database = sqlite::Connection::open(data_ / "zud.avorir");
    // Sets the status back to closed, so that the id is the only reason left to refuse.
    database.execute("UPDATE sessions SET status='closed', id=upper(id)");
  }
  EXPECT_EQ(testing::message_of<InvalidValue>([&] { make_plan(config_, "reset"); }),
            "Identificador de grabación inválido");
}

TEST_F(CleanupApply, AMediaFolderElsewhereIsKeptOnlyWithThisInstallationsMarker) {
  const fs::path media = temp_ / "videos";
  write_file(config_, R"({"mediaDirectory": ")" + media.string() + R"("})");
  {
    auto database = sqlite::Connection::open(data_ / "zud.avorir");
    database.exec("CREATE TABLE media_roots(session_id TEXT, root TEXT)");
    database.execute("INSERT INTO media_roots VALUES(?, ?)", kSession, media.string());
  }
  // The empty mount point of a drive that is not connected, as a folder
  // that is gone.
  const std::string connect =
      "Conecta la unidad de grabaciones antes de continuar: " + media.string();
  EXPECT_EQ(testing::message_of<InvalidValue>([&] { make_plan(config_, "purge"); }), connect);
  fs::create_directories(media);
  EXPECT_EQ(testing::message_of<InvalidValue>([&] { make_plan(config_, "purge"); }), connect);
  // The folder is no longer empty, so it passes as connected and the next check, for the ownership
  // marker, is reached.
  write_file(media / kSession / "part-000001.mp4", "lejos");
  EXPECT_EQ(testing::message_of<InvalidValue>([&] { make_plan(config_, "purge"); }),
            "No se reconoce la propiedad de la carpeta de videos: " + media.string());
  // The owner is a digest computed from this installation's data folder, which ties the media
  // folder to that one installation.
  write_file(media / ".zivora-media.json",
             json::compact_canonical(json::Value{{"owner", media::owner_digest(data_)},
                                                 {"product", "KorvaneZivoraZ9Q"}}));
  const json::Value plan = make_plan(config_, "purge");
  EXPECT_EQ(plan["roots"], (json::Value{data_.string(), media.string()}));
  apply_plan(plan, config_);
  // The purge takes the session folder and the marker but leaves the media folder itself, unlike
  // the state folder, which goes entirely when it ends up empty.
  EXPECT_TRUE(fs::is_directory(media));
  EXPECT_FALSE(fs::exists(media / kSession));
  EXPECT_FALSE(fs::exists(media / ".zivora-media.json"));
}

TEST(CleanupExchange, CompanionNamesAndThePreviewBytes) {
  EXPECT_EQ(companion("/a/plan.json", ".txt"), "/a/plan.txt");
  EXPECT_EQ(companion("/a/plan", ".status.tmp"), "/a/plan.status.tmp");
  EXPECT_EQ(companion("/a/.plan", ".ready"), "/a/.plan.ready");
  // A trailing dot is not an extension here, so the name keeps it and the suffix is appended.
  // std::filesystem's replace_extension would give "/a/plan.ready" instead.
  EXPECT_EQ(companion("/a/plan.", ".ready"), "/a/plan..ready");
  json::Value plan = {{"interruptedSessions", 0},
                      {"unknown", json::Value::array()},
                      {"files", json::Value::array()},
                      {"preserved", json::Value::array()}};
  // With nothing interrupted, unknown or preserved, the lines for them are left out, yet the count
  // of kept videos stays even at 0.
  const std::u16string expected =
      u"Se eliminarán 0 archivos.\r\nSe conservarán 0 archivos de video.\r\n\r\n";
  // The expected bytes are built by hand: the mark FF FE, then each unit with its low byte first.
  // The "á" in the text, U+00E1, becomes E1 00.
  std::string bytes = "\xFF\xFE";
  for (const char16_t unit : expected) {
    bytes += static_cast<char>(unit & 0xFF);
    bytes += static_cast<char>(unit >> 8);
  }
  EXPECT_EQ(utf16_with_mark(preview_text(plan)), bytes);
  plan["interruptedSessions"] = 2;
  plan["files"] = json::Value::array({{{"path", "/s/a"}}, {{"path", "/s/b"}}});
  plan["unknown"] = {"/s/u"};
  plan["preserved"] = {"/s/v"};
  // Unknown files get a section but no count, and the text ends without a line break after the
  // last path.
  EXPECT_EQ(preview_text(plan),
            "Se eliminarán 2 archivos.\r\nGrabaciones interrumpidas incluidas en la revisión: "
            "2.\r\nSe conservarán 1 archivos de video.\r\n\r\n/s/a\r\n/s/b\r\n\r\nArchivos no "
            "reconocidos (se conservan):\r\n/s/u\r\n\r\nVideos conservados:\r\n/s/v");
}

}  // namespace
}  // namespace zivora::install
