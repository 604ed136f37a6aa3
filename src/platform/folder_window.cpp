#include "platform/folder_window.h"

#include "platform/errors.h"
#include "platform/process.h"

namespace zivora::platform {

void open_folder(const std::filesystem::path& folder, const std::string& opener,
                 std::chrono::milliseconds wait) {
  SpawnOptions options;
  options.out = Redirect::null();
  options.err = Redirect::null();
  // A file manager that it starts may stay after it, beyond our wait.
  options.detached = true;
  Process process = Process::spawn({opener, folder.string()}, options);
  const auto status = process.wait_for(wait);
  if (status && *status != 0) {
    throw OsError("El visor de carpetas terminó con el estado " + std::to_string(*status));
  }
}

}  // namespace zivora::platform
