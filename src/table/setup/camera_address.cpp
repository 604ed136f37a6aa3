#include "table/setup/camera_address.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

#include "platform/ascii_text.h"

namespace zivora::setup {
namespace {

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

std::optional<std::string> part(CURLU* url, CURLUPart which) {
  char* value = nullptr;
  if (curl_url_get(url, which, &value, 0) != CURLUE_OK || !value) return std::nullopt;
  std::string text(value);
  curl_free(value);
  return text;
}

}  // namespace

std::optional<SplitAddress> split_address(std::string_view text) {
  // Only absolute addresses with a scheme are addresses here.
  if (text.find("://") == std::string_view::npos) return std::nullopt;
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) return std::nullopt;
  const std::string copy(text);
  if (curl_url_set(url.get(), CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  SplitAddress split;
  split.scheme = ascii_lower(part(url.get(), CURLUPART_SCHEME).value_or(""));
  // The parser forgives "rtsp:///x" by taking "x" as the host; an address
  // whose own authority names no host has none.
  std::string_view authority = text.substr(text.find("://") + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);
  if (authority.empty() || authority.front() == ':') return split;
  std::string host = part(url.get(), CURLUPART_HOST).value_or("");
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  split.host = ascii_lower(std::move(host));
  return split;
}

std::optional<std::string> rtsp_host(std::string_view source) {
  const auto split = split_address(source);
  if (!split || split->host.empty()) return std::nullopt;
  return split->host;
}

}  // namespace zivora::setup
