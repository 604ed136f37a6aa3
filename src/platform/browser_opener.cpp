#include "platform/browser_opener.h"

#include <cstdlib>
#include <exception>

#include "platform/errors.h"
#include "platform/process.h"

namespace zivora::platform {

void open_in_browser(const std::string& url) {
  const char* chosen = std::getenv("BROWSER");
  const std::string program = chosen && *chosen ? chosen : "xdg-open";
  SpawnOptions options;
  options.out = Redirect::null();
  options.err = Redirect::null();
  options.detached = true;
  try {
    Process::spawn({program, url}, options);
  } catch (const std::exception& error) {
    throw OsError("No se pudo abrir el navegador: " + std::string(error.what()));
  }
}

}  // namespace zivora::platform
