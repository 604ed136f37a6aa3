#include "services/table/table_server/lan_listeners.h"

#include <boost/asio/ip/address.hpp>
#include <future>
#include <system_error>

#include "common/problem_log.h"
#include "platform/mutex.h"

namespace zivora::table_server {
namespace {

constexpr std::chrono::seconds kCloseWait{6};

// The detector's text when it is a usable IPv4 address, else nothing.
std::optional<std::string> usable(const std::optional<std::string>& detected) {
  if (!detected) return std::nullopt;
  boost::system::error_code error;
  const auto address = boost::asio::ip::make_address(*detected, error);
  if (error || !address.is_v4()) return std::nullopt;
  const auto v4 = address.to_v4();
  const bool link_local = (v4.to_uint() >> 16) == ((169u << 8) | 254);
  if (v4.is_loopback() || v4.is_unspecified() || v4.is_multicast() || link_local)
    return std::nullopt;
  return *detected;
}

}  // namespace

struct ManagedLAN::State {
  Attach attach;
  Detector detector;
  std::uint16_t port;
  Publish publish;
  std::optional<ContextFactory> context_factory;
  std::chrono::milliseconds pause;

  // Held while a listener is opened or closed and while the address text is
  // published, so close() cannot interleave.
  mutable platform::Mutex mutex;
  platform::ConditionVariable wake;
  bool stop GUARDED_BY(mutex) = false;
  std::unique_ptr<Listener> server GUARDED_BY(mutex);
  std::optional<std::string> address GUARDED_BY(mutex);
  std::promise<void> ended;
  std::string last_failure;  // the watch thread's own

  void close_listener() REQUIRES(mutex) {
    if (server) server->close();
    server.reset();
  }

  void step() EXCLUDES(mutex) {
    const std::optional<std::string> detected = usable(detector());
    platform::LockGuard lock(mutex);
    if (stop) return;
    if (detected == address) return;
    publish("");
    close_listener();
    address.reset();
    if (!detected) return;
    std::unique_ptr<Listener> opened;
    try {
      std::optional<http::TlsIdentity> tls;
      if (context_factory) tls = (*context_factory)(*detected);
      opened = std::make_unique<Listener>(*detected, port, std::move(tls));
      attach(*opened);
      opened->start();
    } catch (...) {
      // The address may not be bindable yet (DHCP in progress, port taken):
      // the next pass tries again.
      note_failure();
      return;
    }
    last_failure.clear();
    const std::string scheme = context_factory ? "https" : "http";
    publish(scheme + "://" + *detected + ":" + std::to_string(opened->port()));
    server = std::move(opened);
    address = detected;
  }

  void watch() EXCLUDES(mutex) {
    try {
      for (;;) {
        {
          platform::LockGuard lock(mutex);
          if (stop) break;
        }
        try {
          step();
        } catch (const std::system_error&) {
          // A socket or network error of one pass: the next pass tries again.
          note_failure();
        }
        platform::UniqueLock lock(mutex);
        if (wake.wait_for(lock, pause, [&]() REQUIRES(mutex) { return stop; })) break;
      }
    } catch (...) {
      log_current_exception("Red local administrada detenida");
    }
    ended.set_value();
  }

  // Inside a catch block: a failure that repeats every pass is logged once,
  // until the listener opens or the failure changes.
  void note_failure() {
    std::string message = current_exception_message();
    if (message == last_failure) return;
    log_problem("Red local administrada", message);
    last_failure = std::move(message);
  }
};

ManagedLAN::ManagedLAN(Attach attach, Detector detector, std::uint16_t port, Publish publish,
                       std::optional<ContextFactory> context_factory,
                       std::chrono::milliseconds pause)
    : state_(std::make_shared<State>()) {
  state_->attach = std::move(attach);
  state_->detector = std::move(detector);
  state_->port = port;
  state_->publish = std::move(publish);
  state_->context_factory = std::move(context_factory);
  state_->pause = pause;
  state_->publish("");
}

ManagedLAN::~ManagedLAN() { close(); }

void ManagedLAN::start() {
  if (thread_.joinable()) return;
  ended_ = state_->ended.get_future();
  thread_ = std::thread([state = state_] { state->watch(); });
}

void ManagedLAN::close() {
  {
    platform::LockGuard lock(state_->mutex);
    if (state_->stop && !thread_.joinable() && !state_->server) return;
    state_->stop = true;
  }
  state_->wake.notify_all();
  if (thread_.joinable()) {
    if (ended_.wait_for(kCloseWait) == std::future_status::ready) {
      thread_.join();
    } else {
      // A detection still running: the pass will find `stop` set and touch
      // nothing; the thread keeps the state alive until it ends.
      thread_.detach();
    }
  }
  platform::LockGuard lock(state_->mutex);
  state_->close_listener();
  state_->address.reset();
  state_->publish("");
}

std::optional<std::string> ManagedLAN::address() const {
  platform::LockGuard lock(state_->mutex);
  return state_->address;
}

}  // namespace zivora::table_server
