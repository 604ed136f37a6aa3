#include "platform/kiosk_windows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>

#include "platform/ascii_text.h"
#include "platform/process.h"
#include "platform/process_table.h"

namespace zivora::platform {
namespace {

struct DisplayCloser {
  void operator()(Display* display) const { XCloseDisplay(display); }
};
using DisplayHandle = std::unique_ptr<Display, DisplayCloser>;

DisplayHandle open_display() {
  const char* name = std::getenv("DISPLAY");
  if (name == nullptr || *name == '\0') return nullptr;
  return DisplayHandle(XOpenDisplay(nullptr));
}

std::optional<unsigned long> window_pid(Display* display, Window window, Atom pid_atom) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format,
                         &count, &after, &data) != Success) {
    return std::nullopt;
  }
  std::optional<unsigned long> pid;
  if (data != nullptr && type == XA_CARDINAL && format == 32 && count == 1)
    pid = *reinterpret_cast<unsigned long*>(data);
  if (data != nullptr) XFree(data);
  return pid;
}

// Top-level windows carry _NET_WM_PID on the client window, which a
// reparenting window manager puts one level down.
void collect(Display* display, Window window, Atom pid_atom, std::uint32_t pid, int depth,
             std::vector<unsigned long>& found) {
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display, window, &root, &parent, &children, &count)) return;
  for (unsigned int i = 0; i < count; ++i) {
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(display, children[i], &attributes) ||
        attributes.map_state != IsViewable) {
      continue;
    }
    const auto owner = window_pid(display, children[i], pid_atom);
    if (owner && *owner == pid) {
      found.push_back(children[i]);
    } else if (!owner && depth == 0) {
      collect(display, children[i], pid_atom, pid, depth + 1, found);
    }
  }
  if (children != nullptr) XFree(children);
}

int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

}  // namespace

std::optional<ProcessIdentity> process_identity(std::uint32_t pid, const std::string& expected) {
  const auto entry = read_process(static_cast<int>(pid));
  if (!entry || entry->state == 'Z') return std::nullopt;
  const auto path = process_executable(static_cast<int>(pid));
  if (path.empty() || ascii_lower(path.filename().string()) != ascii_lower(expected))
    return std::nullopt;
  // The start time again: the pid may have changed hands in between.
  const auto again = read_process(static_cast<int>(pid));
  if (!again || again->started != entry->started) return std::nullopt;
  return ProcessIdentity{pid, entry->started, path.string()};
}

std::vector<unsigned long> window_handles(std::uint32_t pid) {
  std::vector<unsigned long> found;
  DisplayHandle display = open_display();
  if (!display) {
    if (process_alive(static_cast<int>(pid))) found.push_back(pid);
    return found;
  }
  XSetErrorHandler(ignore_x_errors);
  const Atom pid_atom = XInternAtom(display.get(), "_NET_WM_PID", True);
  if (pid_atom == None) return found;
  collect(display.get(), DefaultRootWindow(display.get()), pid_atom, pid, 0, found);
  return found;
}

bool request_close(std::uint32_t pid, const std::vector<unsigned long>& windows) {
  DisplayHandle display = open_display();
  if (!display) {
    return !windows.empty() && process_alive(static_cast<int>(pid)) &&
           ::kill(static_cast<pid_t>(pid), SIGTERM) == 0;
  }
  XSetErrorHandler(ignore_x_errors);
  const Atom protocols = XInternAtom(display.get(), "WM_PROTOCOLS", False);
  const Atom delete_window = XInternAtom(display.get(), "WM_DELETE_WINDOW", False);
  bool delivered = false;
  for (unsigned long window : windows) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = protocols;
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(delete_window);
    event.xclient.data.l[1] = CurrentTime;
    delivered |= XSendEvent(display.get(), window, False, NoEventMask, &event) != 0;
  }
  XSync(display.get(), False);
  return delivered;
}

bool kill_identified(const ProcessIdentity& identity, const std::string& expected) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, identity.pid, 0));
  if (fd < 0) return false;
  bool killed = false;
  // While the descriptor is held the pid cannot name another process.
  if (process_identity(identity.pid, expected) == identity)
    killed = ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0) == 0;
  ::close(fd);
  return killed;
}

std::string browser_start_obstacle() {
  if (::geteuid() == 0)
    return "Chromium no abre para la cuenta root; inicia la mesa desde una cuenta normal";
  std::error_code error;
  const std::filesystem::path temporary = std::filesystem::temp_directory_path(error);
  const std::string shown = error ? std::string("(TMPDIR)") : temporary.string() + " (TMPDIR)";
  if (error || ::access(temporary.c_str(), W_OK | X_OK) != 0)
    return "esta cuenta no puede escribir en la carpeta temporal " + shown +
           ", donde el navegador crea sus archivos";
  return {};
}

void show_error_box(const std::string& caption, const std::string& message) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') return;
  try {
    run({"zenity", "--error", "--title=" + caption, "--text=" + message, "--no-markup"},
        std::chrono::hours(24));
  } catch (const std::exception&) {
    // Standard error carries the message in any case.
  }
}

Notice::Notice(const std::string& caption, const std::string& message, bool window) {
  const char* display = std::getenv("DISPLAY");
  if (window && display != nullptr && *display != '\0') {
    try {
      SpawnOptions options;
      options.out = Redirect::null();
      options.err = Redirect::null();
      window_ = std::make_unique<Process>(Process::spawn(
          {"zenity", "--info", "--title=" + caption, "--text=" + message, "--no-markup"}, options));
      return;
    } catch (const std::exception&) {
      // No window: the text goes where a user without a display reads it.
    }
  }
  std::cout << message << std::endl;
}

Notice::~Notice() = default;

}  // namespace zivora::platform
