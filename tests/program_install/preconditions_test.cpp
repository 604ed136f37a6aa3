/*
 * Runs the three checks made before a program folder is replaced, against real files, a real
 * listening port and a real SQLite database in a temporary folder. The marker reader must accept
 * several encodings and refuse malformed or linked markers, the tree walk must refuse symbolic
 * links, and the idle check must refuse while something is still in use. Refusals are compared by
 * their exact Spanish message, so changing a text in the checked code breaks these tests. In the
 * idle test each step removes the previous obstacle, which makes its order matter.
 */
#include "shared/program_install/preconditions.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "camera/error_message.h"
#include "common/sqlite.h"
#include "platform/errors.h"
#include "support/loopback_connection.h"
#include "support/temp_dir.h"

namespace zivora::program_install {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

TEST(InstallationMarker, ReadsEncodingsAndRefusesBrokenMarkers) {
  TempDir temp;
  const std::string text =
      "[Owner]\r\nproduct = KorvaneZivoraZ9Q\r\nConfigPath=/s/100%/config.json\r\n";
  std::string utf16 = "\xFF\xFE";
  // Builds UTF-16 little-endian by hand after the byte order mark: each ASCII character is
  // followed by a zero byte, so "[" becomes 5B 00. This works only while the text stays ASCII.
  for (const char c : text) utf16 += std::string{c, '\0'};
  struct Case {
    std::string bytes;
    std::string product;
    std::string config;
  };
  // These rows fix the accepted dialect. Keys match in any case and "%" stays literal, but section
  // names are case-sensitive, so "[owner]" yields empty values. A lone F1 byte, invalid as UTF-8,
  // is read as "ñ" and returned as C3 B1. "[DEFAULT]" supplies keys its sections lack, and an
  // indented line continues the value after a newline.
  const std::vector<Case> read = {
      {text, "KorvaneZivoraZ9Q", "/s/100%/config.json"},
      {"\xEF\xBB\xBF" + text, "KorvaneZivoraZ9Q", "/s/100%/config.json"},
      {utf16, "KorvaneZivoraZ9Q", "/s/100%/config.json"},
      {"[Owner]\nProduct=Zivora\nConfigPath=/datos/a\xF1o/config.json\n", "Zivora",
       "/datos/a\xC3\xB1o/config.json"},
      {"[owner]\nProduct=KorvaneZivoraZ9Q\n", "", ""},
      {"[DEFAULT]\nProduct=P\n[Owner]\nConfigPath=c\n  continued\n", "P", "c\ncontinued"},
  };
  for (const Case& c : read) {
    fs::remove(temp / "install-owner.ini");
    write_file(temp / "install-owner.ini", c.bytes);
    const program_install::Marker marker = program_install::installation_marker(temp.path());
    EXPECT_EQ(marker.get("Owner", "Product"), c.product) << c.bytes;
    EXPECT_EQ(marker.get("Owner", "ConfigPath"), c.config) << c.bytes;
  }
  // Ownership accepts a longer name that begins with the product name, but not the same name in
  // lower case.
  EXPECT_TRUE(program_install::is_owner("KorvaneZivoraZ9QFieldPilot"));
  EXPECT_FALSE(program_install::is_owner("korvanezivoraz9q"));

  // A repeated section, a key repeated in another case, a key before the first section and a line
  // without a separator share one message. The oversized marker has its own, shorter one.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"[Owner]\n[Owner]\n", "Marcador de instalación no válido; solicita recuperación."},
      {"[Owner]\nProduct=a\nPRODUCT=b\n",
       "Marcador de instalación no válido; solicita recuperación."},
      {"Product=a\n[Owner]\n", "Marcador de instalación no válido; solicita recuperación."},
      {"[Owner]\nnothing here\n", "Marcador de instalación no válido; solicita recuperación."},
      {"[Owner]\n;" + std::string(16384, 'x'), "Marcador de instalación no válido."},
  };
  for (const auto& [bytes, message] : refused) {
    fs::remove(temp / "install-owner.ini");
    write_file(temp / "install-owner.ini", bytes);
    EXPECT_EQ(testing::message_of<InvalidValue>(
                  [&] { program_install::installation_marker(temp.path()); }),
              message)
        << bytes;
  }
  fs::remove(temp / "install-owner.ini");
  // The prefix "[Owner]\n;" is 9 bytes, so 9 + 16375 gives exactly 16384, the largest size
  // accepted. The refused row above reaches 16393.
  write_file(temp / "install-owner.ini", "[Owner]\n;" + std::string(16384 - 9, 'x'));
  EXPECT_EQ(program_install::installation_marker(temp.path()).get("Owner", "Product"), "");

  // No marker reads as empty; a linked marker is refused even when sound.
  EXPECT_EQ(program_install::installation_marker(temp / "missing").get("Owner", "Product", "-"),
            "-");
  write_file(temp / "real.ini", text);
  fs::create_directories(temp / "linked");
  fs::create_symlink(temp / "real.ini", temp / "linked" / "install-owner.ini");
  EXPECT_EQ(testing::message_of<InvalidValue>(
                [&] { program_install::installation_marker(temp / "linked"); }),
            "Marcador de instalación no válido: contiene enlaces.");
}

TEST(SafeTree, ListsFilesAndRefusesLinks) {
  TempDir temp;
  write_file(temp / "p" / "a", "1");
  write_file(temp / "p" / "sub" / "b", "2");
  // Two entries, "a" and "sub/b": the folder "sub" itself is not counted.
  EXPECT_EQ(program_install::safe_tree(temp / "p").size(), 2u);
  EXPECT_TRUE(program_install::safe_tree(temp / "none").empty());
  // "sub" is a real folder here, but the path to it passes through a link, so parents of the given
  // path are checked too.
  fs::create_directory_symlink(temp / "p", temp / "via");
  EXPECT_EQ(
      testing::message_of<InvalidValue>([&] { program_install::safe_tree(temp / "via" / "sub"); }),
      "La carpeta del programa contiene enlaces.");
  // The link points to a file of the same tree and is still refused. It is created last because
  // from here on "p" can no longer be listed.
  fs::create_symlink(temp / "p" / "a", temp / "p" / "sub" / "link");
  EXPECT_EQ(testing::message_of<InvalidValue>([&] { program_install::safe_tree(temp / "p"); }),
            "El programa contiene enlaces; no se reemplazó ningún archivo.");
}

TEST(Idle, RefusesAServerALiveRecordingAndAnExport) {
  TempDir temp;
  testing::LoopbackListener listener;
  const int busy_port = listener.port();

  // The data folder does not exist yet, so getting the port message here also shows that the port
  // is checked before the database.
  json::Value config{{"port", busy_port}, {"dataDir", (temp / "data").string()}};
  EXPECT_EQ(testing::message_of<InvalidValue>([&] { program_install::idle(config); }),
            "Cierra Zivora después de finalizar partida, grabación y transmisión. No se cerró "
            "automáticamente.");
  listener.close();
  EXPECT_EQ(testing::message_of<InvalidValue>([&] { program_install::idle(config); }),
            "No se encontró la base de la instalación anterior; solicita recuperación.");

  fs::create_directories(temp / "data");
  sqlite::Connection db = sqlite::Connection::open(temp / "data" / "zud.avorir");
  // Only the two status columns exist, so a passing check can depend on nothing else in the
  // schema. Clips that are "ready" or "failed" do not block.
  db.exec(
      "CREATE TABLE sessions(status TEXT); CREATE TABLE clips(status TEXT);"
      "INSERT INTO clips VALUES ('ready'), ('failed');");
  EXPECT_NO_THROW(program_install::idle(config));
  db.exec("INSERT INTO sessions VALUES ('interrupted');");
  EXPECT_EQ(testing::message_of<InvalidValue>([&] { program_install::idle(config); }),
            "Recupera o finaliza la grabación pendiente antes de instalar.");
  // The session row has to go first, or its refusal would hide the one for the exporting clip.
  db.exec("DELETE FROM sessions; INSERT INTO clips VALUES ('exporting');");
  EXPECT_EQ(testing::message_of<InvalidValue>([&] { program_install::idle(config); }),
            "Espera a que termine la exportación de clips.");
}

}  // namespace
}  // namespace zivora::program_install
