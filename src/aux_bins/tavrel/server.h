// The listener and the connection tasks of tavrel: bind (with the managed fall-back port),
// accept under a cap on open connections, and serve one request per connection with a read
// time-out. Asio stays inside server.cc.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include "aux_bins/tavrel/service_config.h"
#include "aux_bins/tavrel/work_bar_descriptor.h"
#include "utils/error.h"

namespace nuvra::tavrel {

inline constexpr std::string_view kStartupLogTarget = "tavrel::startup";

struct ServerLimits {
  // A peer that has not sent its whole request by then is dropped without an answer; the same
  // bound applies to writing the answer. Clients send whole requests at once.
  std::chrono::milliseconds io_timeout{30000};
  // The head (request line and headers) must have arrived by then; the body has the rest of
  // io_timeout.
  std::chrono::milliseconds head_timeout{10000};
  // Connections open at once. At the cap a new connection closes the one that has waited
  // longest without sending a byte of its request, so idle peers cannot starve others; only
  // when every open connection is already being answered do new ones wait in the backlog.
  std::size_t max_connections = 512;
};

class HttpServer {
 public:
  // Binds `bind` (an IP socket address or a host name with a port; a host name's addresses
  // are tried in turn, the last error counts). With `fall_back`, an address already in use
  // is replaced by 127.0.0.1:0.
  static Result<std::unique_ptr<HttpServer>> bind(std::string_view bind, bool fall_back);

  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  Result<BoundAddress> local_address() const;

  // Accepts on the process runtime from now on; each connection is served with `config`.
  // `on_accept_failure` is called once if accepting fails.
  void start(std::shared_ptr<const ServiceConfig> config, ServerLimits limits,
             std::function<void(Error)> on_accept_failure);

  struct Impl;

 private:
  explicit HttpServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace nuvra::tavrel
