// The per-download loopback forward proxy of the site downloader: it admits only clients that
// know its session password, connects only public targets, and caps what one download moves.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "utils/error.h"

namespace nuvra::domain::video_editor::web_media {

inline constexpr std::size_t kProxyHeadLimit = 32768;
inline constexpr std::uint64_t kProxyByteBudget = 536870912;

struct ProxyRequest {
  std::string target;          // the normalised target address
  std::string host;            // the target's host (no brackets) for the public check
  std::uint16_t port = 0;
  std::string forwarded_head;  // empty for a tunnel
  bool tunnel = false;
};

// (name as received, trimmed value), or "400 Bad Request".
std::variant<std::pair<std::string, std::string>, std::string> parse_proxy_header_line(
    std::string_view line);

// A request, or "400 Bad Request" / "407 Proxy Authentication Required".
std::variant<ProxyRequest, std::string> parse_proxy_request_head(std::string_view head,
                                                                 std::string_view expected_auth);

// "Basic " + Base64 of "nuvra:" + password.
std::string proxy_credential_value(std::string_view password);

class WebMediaProxyHandle {
 public:
  struct State;
  explicit WebMediaProxyHandle(std::shared_ptr<State> state, std::string url);
  WebMediaProxyHandle(const WebMediaProxyHandle&) = delete;
  WebMediaProxyHandle& operator=(const WebMediaProxyHandle&) = delete;
  WebMediaProxyHandle(WebMediaProxyHandle&&) = default;
  // Stops the instance, waiting at most a second for it to finish.
  ~WebMediaProxyHandle();
  const std::string& url() const { return url_; }

 private:
  std::shared_ptr<State> state_;
  std::string url_;
};

// What one instance admits and moves. The defaults are the product's; tests shrink them.
struct WebMediaProxyLimits {
  int permits = 8;                       // connections handled at once
  std::size_t connections = 1024;        // accepted in all; the next one ends the instance
  std::uint64_t byte_budget = kProxyByteBudget;
  std::chrono::steady_clock::duration lifetime = std::chrono::seconds(600);
  // A relay with no byte in either direction for this long ends.
  std::chrono::steady_clock::duration idle = std::chrono::seconds(30);
  // A request head not complete by then is answered "400 Bad Request".
  std::chrono::steady_clock::duration head_wait = std::chrono::seconds(10);
};

// The addresses a target host and port may be connected at, in the order to try, or a refusal.
using WebMediaTargetCheck =
    std::function<Result<std::vector<std::string>>(const std::string& host, std::uint16_t port)>;

// A fresh instance on 127.0.0.1 with a port of the system's choice, or
// "video_web_media_proxy_unavailable". Targets pass `check_public_web_media_host`; a test may
// hand in another check.
Result<std::unique_ptr<WebMediaProxyHandle>> start_web_media_proxy(
    const WebMediaProxyLimits& limits = {}, WebMediaTargetCheck check = {});

}  // namespace nuvra::domain::video_editor::web_media
