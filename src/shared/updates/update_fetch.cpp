/*
 * Opens the GET requests of the updater and turns a caught failure into the JSON that is reported.
 * open_remote repeats open_remote_once while transient_network_error says that another try may
 * help; open_remote_once follows redirects by hand so that valid_url sees each address before it
 * is requested. failure_details is separate from the fetching and also describes file and
 * validation errors: it rethrows the failure and picks a code by its type. The caller reads the
 * body, so a transfer that breaks after the 200 answer is not retried here.
 */
#include "shared/updates/update_fetch.h"

#include <cxxabi.h>

#include <filesystem>
#include <system_error>
#include <thread>

#include "base/program/build_constants.h"
#include "base/program/error_report.h"
#include "common/utf8.h"
#include "platform/errors.h"
#include "shared/updates/update_files.h"

namespace zivora::updates {
namespace fs = std::filesystem;

namespace {

using Kind = http::TransportError::Kind;

constexpr int kAttempts = 3;
// The first request plus three redirects.
constexpr int kRequests = 4;
constexpr std::size_t kMessageLimit = 600;
constexpr std::size_t kLocationSteps = 4;

// The deadline and the step limit are separate: the first is the request's timeout, the second its
// stall timeout. "identity" asks for an uncompressed body, since the manifest's size and SHA-256
// describe the installer's own bytes, and the cache headers ask proxies not to answer with a
// stored copy unchecked.
http::ClientRequest update_request(const std::string& url, std::chrono::milliseconds deadline,
                                   const UpdateProfile& profile, const FetchLimits& limits) {
  http::ClientRequest request;
  request.url = url;
  request.headers.add("User-Agent",
                      std::string(program::PRODUCT) + "/" + std::string(program::VERSION));
  request.headers.add("Accept-Encoding", "identity");
  request.headers.add("Cache-Control", "no-cache");
  request.headers.add("Pragma", "no-cache");
  request.timeout = deadline;
  request.stall_timeout = limits.step;
  request.ca_pem = profile.trust_pem;
  return request;
}

// Only statuses whose Location is to be followed. Others of the 3xx range, such as 304, end as an
// HTTP status error.
bool redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Template arguments are cut before the last "::" is sought, as they may contain one: "a::B<c::D>"
// gives "B". __cxa_demangle allocates with malloc, hence std::free. When demangling fails, the
// mangled name is used.
std::string short_type(const char* mangled) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> readable(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), &std::free);
  std::string name = status == 0 && readable ? readable.get() : mangled;
  name = name.substr(0, name.find('<'));
  if (const auto colon = name.rfind("::"); colon != std::string::npos) name.erase(0, colon + 2);
  return name;
}

// A null `text` means that the exception's own sentence is reported instead of a fixed one.
struct Code {
  const char* code;
  const char* text;
};

constexpr Code kCertificate{"UPDATE-TLS-CERT",
                            "El sistema no pudo validar el certificado del servidor. Revisa fecha "
                            "y hora de esta PC y los certificados de confianza del sistema. No "
                            "desactives la protección del equipo."};
constexpr Code kResolve{"UPDATE-DNS",
                        "Esta PC no pudo resolver el nombre del servidor de actualizaciones. "
                        "Revisa su conexión a internet y DNS."};
constexpr Code kTimeout{"UPDATE-TIMEOUT",
                        "El servidor no respondió a tiempo desde esta PC. Se conserva la versión "
                        "instalada; vuelve a intentar."};
constexpr Code kTls{"UPDATE-TLS",
                    "No se pudo establecer la conexión HTTPS segura. Revisa las actualizaciones "
                    "del sistema y si la red usa un filtro HTTPS."};
constexpr Code kFileAccess{"UPDATE-FILE-ACCESS",
                           "El sistema no permitió escribir o reemplazar un archivo en la carpeta "
                           "de actualizaciones. Revisa la protección del equipo y los permisos de "
                           "esa carpeta."};
constexpr Code kConnection{"UPDATE-CONNECTION",
                           "La conexión se interrumpió antes de completar la transferencia. La "
                           "versión instalada se conserva."};
constexpr Code kSystem{"UPDATE-SYSTEM",
                       "El sistema no pudo completar la conexión o guardar el archivo de "
                       "actualización."};
constexpr Code kInternal{"UPDATE-INTERNAL",
                         "El actualizador encontró un error interno. Envía status.json a "
                         "soporte; la versión instalada se conserva."};

bool permission(const std::error_code& code) {
  return code == std::errc::permission_denied || code == std::errc::operation_not_permitted;
}

// A stage not listed here appears in the message as it was given.
std::string stage_label(const std::string& stage) {
  if (stage == "check") return "buscar la versión publicada";
  if (stage == "download") return "descargar el instalador";
  if (stage == "install") return "preparar la instalación";
  if (stage == "prepare") return "preparar la actualización";
  return stage;
}

}  // namespace

std::unique_ptr<http::Stream> open_remote_once(const std::string& url,
                                               std::chrono::milliseconds deadline,
                                               const UpdateProfile& profile,
                                               const FetchLimits& limits) {
  std::string current = url;
  // The first address is checked before any request goes out, as each redirect target is below.
  valid_url(current, profile);
  for (int request = 0; request < kRequests; ++request) {
    std::unique_ptr<http::Stream> answer =
        http::Stream::open(update_request(current, deadline, profile, limits));
    const int status = answer->status();
    // Only 200 is handed over, still open and owned by the caller. The other paths close the
    // answer before they throw or go on.
    if (status == 200) return answer;
    if (!redirect(status)) {
      answer->close();
      throw UpdateError("El servidor de actualizaciones respondió HTTP " + std::to_string(status));
    }
    const auto location = answer->headers().get("Location");
    answer->close();
    if (!location || location->empty()) throw UpdateError("Redirección inválida");
    try {
      // Location may be relative, so it is resolved against the address that sent it, not the
      // original one. A target that cannot be resolved becomes an UpdateError, which open_remote
      // does not retry.
      current = http::resolve_reference(current, *location);
    } catch (const http::TransportError&) {
      throw UpdateError("Redirección inválida");
    }
    valid_url(current, profile);
  }
  // Reached when the fourth answer is still a redirect.
  throw UpdateError("Demasiadas redirecciones");
}

std::unique_ptr<http::Stream> open_remote(const std::string& url,
                                          std::chrono::milliseconds deadline,
                                          const UpdateProfile& profile, const FetchLimits& limits) {
  // Each attempt starts again at the original address with the full deadline. With the default
  // limits the pauses are 250 ms and then 500 ms; the third failure is thrown on unchanged, as is
  // one that is not transient.
  for (int attempt = 1;; ++attempt) {
    try {
      return open_remote_once(url, deadline, profile, limits);
    } catch (...) {
      if (attempt == kAttempts || !transient_network_error(std::current_exception())) throw;
    }
    // Sleeping outside the handler lets the caught exception be released before the pause.
    std::this_thread::sleep_for(limits.retry_pause * attempt);
  }
}

bool transient_network_error(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const http::TransportError& error) {
    // Tested before the kind, so a time-out during TLS is not repeated either.
    if (error.tls()) return false;
    const Kind kind = error.kind();
    return kind == Kind::kTimeout || kind == Kind::kConnect || kind == Kind::kResolve ||
           kind == Kind::kReset || kind == Kind::kProtocol;
  } catch (...) {
    return false;
  }
}

namespace {

// "<file name>:<function>:<line>", as a step of a trace reads.
std::string site_text(const SourceSite& site) {
  // Reduces a signature to the bare name: "void ns::run(int)" loses its parameters, then
  // everything up to the last space, leaving "ns::run". With no space, rfind gives npos, and npos
  // + 1 is 0, so the whole text stays.
  std::string function = site.function_name();
  function = function.substr(0, function.find('('));
  function = function.substr(function.rfind(' ') + 1);
  return fs::path(site.file_name()).filename().string() + ":" + function + ":" +
         std::to_string(site.line());
}

}  // namespace

json::Value failure_details(const std::exception_ptr& failure, const std::string& stage,
                            SourceSite report_site) {
  // These starting values are what is reported when no handler below changes them: an unknown
  // standard exception keeps UPDATE-INTERNAL, and something not derived from std::exception also
  // keeps the type "Exception".
  Code code = kInternal;
  std::string text;
  std::string type = "Exception";
  std::string file;
  json::Value number = nullptr;
  std::vector<std::string> location;
  try {
    // Rethrowing makes this the exception being handled, which current_exception_locations and
    // each bare `throw` below depend on.
    std::rethrow_exception(failure);
  } catch (...) {
    location = program::current_exception_locations(kLocationSteps);
    if (location.empty()) {
      location.push_back(site_text(report_site));
      try {
        // A nested rethrow, only to learn whether the failure is an UpdateError, which carries the
        // place where it was made. Other types add nothing, and the empty handler keeps them from
        // leaving the function.
        throw;
      } catch (const UpdateError& error) {
        location.push_back(site_text(error.where()));
      } catch (...) {
      }
    }
    // The handlers are tried in order, so derived types must precede their bases: filesystem_error
    // is a system_error, and std::exception has to stay last among the named types.
    try {
      throw;
    } catch (const http::TransportError& error) {
      type = short_type(typeid(error).name());
      if (error.os_errno() != 0) number = error.os_errno();
      switch (error.kind()) {
        case Kind::kCertificate:
          code = kCertificate;
          break;
        case Kind::kResolve:
          code = kResolve;
          break;
        case Kind::kTimeout:
          code = kTimeout;
          break;
        case Kind::kTls:
          code = kTls;
          break;
        case Kind::kConnect:
        case Kind::kReset:
        case Kind::kProtocol:
          code = kConnection;
          break;
        default:
          code = kSystem;
          break;
      }
    } catch (const fs::filesystem_error& error) {
      type = "filesystem_error";
      // Only the file's name is reported, without its folders.
      file = error.path1().filename().string();
      if (error.code().value() != 0) number = error.code().value();
      code = permission(error.code()) ? kFileAccess : kSystem;
    } catch (const std::system_error& error) {
      type = "system_error";
      if (error.code().value() != 0) number = error.code().value();
      code = permission(error.code()) ? kFileAccess : kSystem;
    } catch (const UpdateError& error) {
      type = "UpdateError";
      // No fixed sentence: UpdateError already carries one meant for the user, such as
      // "Redirección inválida".
      code = {"UPDATE-VALIDATION", nullptr};
      text = error.what();
    } catch (const OsError&) {
      type = "OsError";
      code = kSystem;
    } catch (const std::exception& error) {
      type = short_type(typeid(error).name());
    } catch (...) {
    }
  }
  if (code.text != nullptr) text = code.text;
  // For a time-out in the download stage this reads "No se pudo descargar el instalador. El
  // servidor no respondió a tiempo ... [UPDATE-TIMEOUT]".
  const std::string message =
      "No se pudo " + stage_label(stage) + ". " + text + " [" + code.code + "]";
  json::Value details;
  details["errorCode"] = code.code;
  details["errorStage"] = stage;
  details["errorType"] = type;
  details["errorFile"] = file;
  details["errorLocation"] = location;
  // Stays null when the error brought no system number, so 0 is not reported as one.
  details["errorNumber"] = number;
  details["message"] = first_characters(message, kMessageLimit);
  return details;
}

}  // namespace zivora::updates
