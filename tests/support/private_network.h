#pragma once
// A network of a test's own: a child process in new user and network
// namespaces (this account mapped to root there, so that an ordinary
// account may build interfaces in it), which never sees or touches the
// computer's network.
#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"

namespace zivora::testing {

// The child's exit status when the system allows no such namespace, or no
// virtual interface in it; the test skips then.
inline constexpr int kNoPrivateNetwork = 77;

namespace detail {
inline bool write_proc(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return written;
}

// Runs `ip` with `arguments`; true when it succeeded.
inline bool ip(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), "ip");
  return platform::run(arguments, std::chrono::seconds(10)).exit_code == 0;
}
}  // namespace detail

// Runs `body` in the child and returns its exit status (-1 when it did not
// exit normally), kNoPrivateNetwork when the namespaces cannot be made.
inline int in_private_network(const std::function<int()>& body) {
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) ::_exit(kNoPrivateNetwork);
    if (!detail::write_proc("/proc/self/setgroups", "deny") ||
        !detail::write_proc("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !detail::write_proc("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
      ::_exit(kNoPrivateNetwork);
    int status = 1;
    try {
      status = body();
    } catch (...) {
    }
    ::_exit(status);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Inside in_private_network: loopback up, and `ethernet`/24 and
// `camera`/24 on the two ends of a virtual Ethernet cable ("eth0" and
// "cam0"). Both ends belong to this one namespace, so the camera's end must
// accept packets from an address of its own side. False when the kernel
// offers no such cable.
inline bool build_camera_cable(const std::string& ethernet, const std::string& camera) {
  // The kernel turns a cable's ends on after `ip link set up` returns, and
  // drops what is sent before; a loaded machine may take a while.
  const auto operating = [](const std::string& end) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    do {
      const platform::RunResult shown =
          platform::run({"ip", "-o", "link", "show", "dev", end}, std::chrono::seconds(10));
      if (shown.stdout_text.find(" state UP ") != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < until);
    return false;
  };
  return detail::ip({"link", "set", "lo", "up"}) &&
         detail::ip({"link", "add", "eth0", "type", "veth", "peer", "name", "cam0"}) &&
         detail::ip({"address", "add", ethernet + "/24", "dev", "eth0"}) &&
         detail::ip({"address", "add", camera + "/24", "dev", "cam0"}) &&
         detail::write_proc("/proc/sys/net/ipv4/conf/cam0/accept_local", "1") &&
         detail::ip({"link", "set", "eth0", "up"}) && detail::ip({"link", "set", "cam0", "up"}) &&
         operating("eth0") && operating("cam0");
}

// Moves this thread (and the processes and threads it starts) into a new
// network namespace with loopback up and `address`/24 on "eth0", which
// carries the default route: a table PC on its venue's LAN, whatever the
// computer's own network is (none at all, offline). Needs CAP_SYS_ADMIN;
// false when the namespace or its interface cannot be made.
inline bool enter_lan_of_its_own(const std::string& address) {
  if (::unshare(CLONE_NEWNET) != 0) return false;
  // A cable whose other end nobody holds; a dummy where the kernel has none.
  const bool made = detail::ip({"link", "add", "eth0", "type", "veth", "peer", "name", "lan0"})
                        ? detail::ip({"link", "set", "lan0", "up"})
                        : detail::ip({"link", "add", "eth0", "type", "dummy"});
  return made && detail::ip({"link", "set", "lo", "up"}) &&
         detail::ip({"address", "add", address + "/24", "dev", "eth0"}) &&
         detail::ip({"link", "set", "eth0", "up"}) &&
         detail::ip({"route", "add", "default", "dev", "eth0"});
}

}  // namespace zivora::testing
