#include "support/diagnostics/outbox_fixture.h"

#include <Magick++.h>

#include "common/zip_archive.h"
#include "contract/identity/base64.h"

namespace zivora::testing {

namespace {

support::SupportOptions options_for(const Outbox& outbox) {
  support::SupportOptions options;
  options.protector = [](std::string_view value, bool decode) {
    const std::string text(value);
    if (!decode) return "sealed:" + text;
    if (text.rfind("sealed:", 0) != 0) throw OsError("not sealed here");
    return text.substr(7);
  };
  options.clock = [&outbox] { return outbox.now; };
  options.free_space = [&outbox](const std::filesystem::path&) { return outbox.free; };
  options.profile = std::optional<support::SupportProfile>();
  return options;
}

}  // namespace

Outbox::Outbox()
    : owner(home / "data"),
      component((std::filesystem::create_directories(home / "data"), owner), options_for(*this)) {}

support::SupportDiagnostics Outbox::make() const {
  return support::SupportDiagnostics(owner, options_for(*this));
}

std::vector<std::pair<std::string, std::string>> Outbox::entries(const std::string& rid) const {
  const std::string bytes = component.archive(rid);
  const zip::ArchiveReader reader(bytes);
  std::vector<std::pair<std::string, std::string>> out;
  for (const std::string& name : reader.names()) out.emplace_back(name, reader.read(name));
  return out;
}

std::string png_base64(int width, int height) {
  Magick::InitializeMagick(nullptr);
  Magick::Image image(Magick::Geometry(width, height), Magick::Color("rgba(10,200,30,0.5)"));
  image.magick("PNG");
  Magick::Blob blob;
  image.write(&blob);
  return identity::base64_encode(std::string(static_cast<const char*>(blob.data()), blob.length()));
}

}  // namespace zivora::testing
