#pragma once
// The updates' only road to the update source and their only way of
// reporting a failure: one checked GET whose body the caller reads, and the
// stable failure code with its Spanish sentence.
#include <chrono>
#include <exception>
#include <memory>
#include <string>

#include "common/http_client.h"
#include "common/json.h"
#include "shared/updates/update_files.h"
#include "shared/updates/update_profile.h"

namespace zivora::updates {

struct FetchLimits {
  // Each connect, send and receive step.
  std::chrono::milliseconds step{15000};
  // Pause after a failed attempt, times the attempt's number.
  std::chrono::milliseconds retry_pause{250};
};

// A 200 answer whose body is unread, after at most three redirects, each
// address checked with valid_url; transient failures are tried three times.
// Throws UpdateError (address, redirect, status) or http::TransportError.
std::unique_ptr<http::Stream> open_remote(const std::string& url,
                                          const UpdateProfile& profile = build_profile(),
                                          const FetchLimits& limits = {});
// One attempt of open_remote.
std::unique_ptr<http::Stream> open_remote_once(const std::string& url,
                                               const UpdateProfile& profile = build_profile(),
                                               const FetchLimits& limits = {});

// A failed network step that may be repeated: a time-out, a connection,
// name-resolution or HTTP protocol failure that is no TLS failure.
bool transient_network_error(const std::exception_ptr& failure);

// {"errorCode", "errorStage", "errorType", "errorFile", "errorLocation",
// "errorNumber", "message"} of a caught failure. Call it inside the catch
// block of the failure: the trace of where it was thrown is the one of the
// exception being handled. When that trace names none of this program's
// functions (a stripped package), the location is the sites compiled in:
// `report_site` (the caller), then where an UpdateError was made.
json::Value failure_details(const std::exception_ptr& failure, const std::string& stage,
                            SourceSite report_site = SourceSite::current());

}  // namespace zivora::updates
