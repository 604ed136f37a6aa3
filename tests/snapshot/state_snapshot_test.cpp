#include "contract/snapshot/state_snapshot.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <functional>
#include <string>
#include <vector>

#include "camera/error_message.h"
#include "common/json.h"
#include "common/sqlite.h"
#include "contract/identity/base64.h"
#include "platform/errors.h"
#include "platform/sealer.h"
#include "support/temp_dir.h"

namespace zivora::snapshot {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

std::string refusal(const std::function<void()>& call) {
  return testing::message_of<InvalidValue>(call);
}

// A table's state folder with its configuration, a live main database in
// write-ahead-log mode, another database, identity and support files and
// files a snapshot must leave out.
class StateSnapshotTest : public ::testing::Test {
 protected:
  StateSnapshotTest()
      : sealer_(temp_ / "seal", temp_ / "machine-id"),
        protector_([this](std::string_view value, bool decode) {
          return identity::protect(sealer_, value, decode);
        }) {
    write_file(temp_ / "machine-id", "0123456789abcdef0123456789abcdef\n");
    write_file(config_, R"({"port": 8080})");
    write_file(data_ / "settings.json", R"({"a": 1})");
    write_file(data_ / "capture.log", "log");
    write_file(data_ / "identity" / "installation.json", R"({"id": "x"})");
    write_file(data_ / "support" / "diag.PROTECTED", "sealed");
    write_file(data_ / "support" / "performance.protected", "perf");
    write_file(data_ / "support" / "deep" / "x.protected", "deep");
    write_file(data_ / "sessions" / "s.json", "{}");
    main_.exec(
        "PRAGMA journal_mode=WAL; CREATE TABLE games(name TEXT);"
        "INSERT INTO games VALUES ('first');");
    sqlite::Connection other = sqlite::Connection::open(data_ / "scoreboard.sqlite");
    other.exec("CREATE TABLE scores(v INTEGER); INSERT INTO scores VALUES (7);");
  }

  std::vector<std::string> names(const json::Value& manifest) {
    std::vector<std::string> paths;
    for (const auto& record : manifest.at("files")) paths.push_back(record.at("path"));
    return paths;
  }

  std::string game() {
    sqlite::Connection reader = sqlite::Connection::open(data_ / "zud.avorir");
    return reader.query_one("SELECT name FROM games")->get<std::string>(0);
  }

  // Replaces the archive inside a sealed snapshot through fn(archive).
  void rewrite_archive(const fs::path& sealed, const std::function<void(zip_t*)>& fn) {
    json::Value envelope = json::parse_strict(read_file(sealed));
    std::string bytes = *identity::decode_strict_base64(
        protector_(envelope.at("encrypted").get<std::string>(), true));
    zip_error_t error;
    zip_source_t* source = zip_source_buffer_create(nullptr, 0, 0, &error);
    zip_source_keep(source);
    zip_source_begin_write(source);
    zip_source_write(source, bytes.data(), bytes.size());
    zip_source_commit_write(source);
    zip_t* archive = zip_open_from_source(source, 0, &error);
    ASSERT_NE(archive, nullptr);
    fn(archive);
    ASSERT_EQ(zip_close(archive), 0);
    zip_stat_t stat;
    zip_source_stat(source, &stat);
    std::string out(stat.size, '\0');
    zip_source_open(source);
    zip_source_read(source, out.data(), out.size());
    zip_source_close(source);
    zip_source_free(source);
    envelope["encrypted"] = protector_(identity::base64_encode(out), false);
    fs::remove(sealed);
    write_file(sealed, json::compact_canonical(envelope));
  }

  TempDir temp_;
  fs::path config_ = temp_ / "state" / "config.json";
  fs::path data_ = temp_ / "state" / "data";
  fs::path sealed_ = temp_ / "recovery" / "state.protected";
  platform::Sealer sealer_;
  identity::Protector protector_;
  sqlite::Connection main_ = [this] {
    fs::create_directories(data_);
    return sqlite::Connection::open(data_ / "zud.avorir");
  }();
};

TEST_F(StateSnapshotTest, CaptureInspectRestoreRoundTripKeepsIdentityAndMedia) {
  const json::Value manifest = capture(config_, sealed_, true, protector_);
  EXPECT_EQ(names(manifest),
            (std::vector<std::string>{"config.json", "data/identity/installation.json",
                                      "data/scoreboard.sqlite", "data/settings.json",
                                      "data/support/diag.PROTECTED", "data/zud.avorir"}));
  EXPECT_TRUE(manifest["files"][1]["identity"].get<bool>());
  EXPECT_FALSE(manifest["files"][5]["identity"].get<bool>());

  const Contents contents = inspect(sealed_, protector_);
  EXPECT_EQ(contents.manifest, manifest);
  ASSERT_EQ(contents.files.size(), 6u);
  EXPECT_TRUE(contents.files[5].second.starts_with(std::string("SQLite format 3\0", 16)));

  // The live database changes after the capture, and so do other files.
  main_.exec("UPDATE games SET name = 'second';");
  write_file(data_ / "settings.json", R"({"a": 2})");
  write_file(data_ / "extra.json", "{}");
  fs::remove(data_ / "scoreboard.sqlite");
  main_ = sqlite::Connection::open_memory();

  const json::Value result = restore(sealed_, config_, true, protector_);
  EXPECT_EQ(result["restored"].size(), 5u);
  EXPECT_EQ(game(), "first");
  EXPECT_EQ(read_file(data_ / "settings.json"), R"({"a": 1})");
  EXPECT_EQ(read_file(data_ / "extra.json"), "{}");
  EXPECT_EQ(read_file(data_ / "identity" / "installation.json"), R"({"id": "x"})");
  sqlite::Connection scores = sqlite::Connection::open(data_ / "scoreboard.sqlite");
  EXPECT_EQ(scores.query_one("SELECT v FROM scores")->get<int>(0), 7);
  const json::Value journal =
      json::parse_strict(read_file(temp_ / "state" / "state-restore-journal.json"));
  EXPECT_EQ(journal["phase"], "complete");
  EXPECT_EQ(journal["restored"], result["restored"]);
  EXPECT_FALSE(fs::exists(data_ / "settings.json.restore-partial"));
}

TEST_F(StateSnapshotTest, DamagedOrTamperedSnapshotsAreRefusedBeforeAnyWrite) {
  capture(config_, sealed_, true, protector_);
  main_.exec("UPDATE games SET name = 'second';");
  const std::string good = read_file(sealed_);
  const fs::path journal = temp_ / "state" / "state-restore-journal.json";

  // Torn: the file ends half-way.
  fs::remove(sealed_);
  write_file(sealed_, good.substr(0, good.size() / 2));
  EXPECT_ANY_THROW(restore(sealed_, config_, true, protector_));

  // A byte of the sealed text changed: the seal does not open.
  std::string flipped = good;
  flipped[flipped.size() / 2] = flipped[flipped.size() / 2] == 'A' ? 'B' : 'A';
  fs::remove(sealed_);
  write_file(sealed_, flipped);
  EXPECT_ANY_THROW(restore(sealed_, config_, true, protector_));

  struct Case {
    std::function<void(zip_t*)> change;
    std::string message;
  };
  const std::string bad_db = "SQLite format 3" + std::string(1, '\0') + std::string(200, 'x');
  const std::vector<Case> cases = {
      {[](zip_t* z) {
         zip_file_add(z, "data/settings.json", zip_source_buffer(z, "{}", 2, 0), ZIP_FL_OVERWRITE);
       },
       "Integridad de respaldo inválida."},
      {[](zip_t* z) {
         const std::string manifest =
             R"({"schema": "zivora.state-snapshot.v1", "config": "config.json", "files": [{"path": "../x", "sha256": "", "identity": false}]})";
         static std::string keep;
         keep = manifest;
         zip_file_add(z, "snapshot-manifest.json",
                      zip_source_buffer(z, keep.data(), keep.size(), 0), ZIP_FL_OVERWRITE);
       },
       "Ruta de respaldo no válida."},
  };
  for (const Case& c : cases) {
    fs::remove(sealed_);
    write_file(sealed_, good);
    rewrite_archive(sealed_, c.change);
    EXPECT_EQ(refusal([&] { restore(sealed_, config_, true, protector_); }), c.message);
  }
  EXPECT_FALSE(fs::exists(journal));
  EXPECT_EQ(game(), "second");

  // A snapshot of another configuration name, or a changed identity.
  fs::remove(sealed_);
  write_file(sealed_, good);
  fs::copy_file(config_, temp_ / "state" / "other.json");
  EXPECT_EQ(refusal([&] { restore(sealed_, temp_ / "state" / "other.json", true, protector_); }),
            "La configuración no corresponde a este respaldo.");
  write_file(data_ / "identity" / "installation.json", R"({"id": "y"})");
  EXPECT_EQ(refusal([&] { restore(sealed_, config_, true, protector_); }),
            "El estado de identidad de esta instalación cambió; no se revierte el estado. "
            "Solicita una revisión de recuperación.");
  EXPECT_EQ(refusal([&] { restore(sealed_, config_, false, protector_); }),
            "La restauración requiere inactividad.");
  EXPECT_FALSE(fs::exists(journal));
  EXPECT_EQ(game(), "second");
}

TEST_F(StateSnapshotTest, CaptureRefusalsWriteNothing) {
  EXPECT_EQ(refusal([&] { capture(config_, sealed_, false, protector_); }),
            "Espera a que terminen partida, grabación, transmisión y exportaciones.");

  // The contents of the selected files reach the limit exactly, then pass it.
  const auto selected_size = [&] {
    std::uintmax_t total = 0;
    for (const auto& file : selected(config_).files) {
      total += file.filename() == "zud.avorir" || file.extension() == ".sqlite"
                   ? 0
                   : fs::file_size(file);
    }
    return total;
  };
  const std::uintmax_t others = selected_size();
  std::string databases;
  {
    const Contents probe = [&] {
      capture(config_, temp_ / "probe.protected", true, protector_);
      return inspect(temp_ / "probe.protected", protector_);
    }();
    for (const auto& [path, bytes] : probe.files) {
      if (path.ends_with(".sqlite") || path.ends_with("zud.avorir")) databases += bytes;
    }
  }
  write_file(data_ / "big.protected", std::string(LIMIT - others - databases.size() + 1, 'z'));
  EXPECT_EQ(refusal([&] { capture(config_, sealed_, true, protector_); }),
            "El estado supera el límite de respaldo; solicita revisión.");
  EXPECT_FALSE(fs::exists(sealed_));
  EXPECT_FALSE(fs::exists(sealed_.parent_path()));

  fs::remove(data_ / "big.protected");
  fs::create_directories(sealed_);
  EXPECT_EQ(refusal([&] { capture(config_, sealed_, true, protector_); }),
            "No se sobrescribe un respaldo anterior.");
  fs::remove(sealed_);

  write_file(temp_ / "state" / "c2.json", R"({"dataDir": "../elsewhere"})");
  EXPECT_EQ(refusal([&] { capture(temp_ / "state" / "c2.json", sealed_, true, protector_); }),
            "Revisa la carpeta externa de datos antes de migrar.");
  fs::create_symlink(temp_ / "outside.json", data_ / "identity" / "link.json");
  write_file(temp_ / "outside.json", "{}");
  EXPECT_EQ(refusal([&] { capture(config_, sealed_, true, protector_); }),
            "El respaldo no admite enlaces.");
  EXPECT_FALSE(fs::exists(sealed_));
}

}  // namespace
}  // namespace zivora::snapshot
