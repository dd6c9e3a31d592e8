// The sign-in harness's one-shot loopback callback: exactly one connection on 127.0.0.1, a
// request head of at most 16,384 bytes, and a reply only for a success or a provider's error.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace nuvra::aux_bins::cli {

using CallbackQuery = std::map<std::string, std::string>;

// The query of a GET to exactly `path`; the last of a repeated name wins.
Result<CallbackQuery> parse_harness_callback_request(std::string_view text,
                                                     std::string_view path = "/auth/callback");

// "<!DOCTYPE html>...<h1>{heading}</h1><p>{escaped message}</p></body></html>"
std::string harness_callback_page(bool connected, std::string_view message);

// "HTTP/1.1 {status}" with the page, its length and "Connection: close".
std::string harness_callback_response(std::string_view status_line, std::string_view page);

// What to answer the browser, empty: close without a reply.
struct CallbackReply {
  std::string status_line;
  std::string page;
};

// Binds 127.0.0.1:port, waits for one connection until `deadline`, reads its head (bounded by
// the same deadline), hands the parsed query to `handle` and writes its reply, best effort.
// `handle` returns the reply and the flow's result text (or error).
struct HandledCallback {
  CallbackReply reply;
  Status outcome;
  // Runs once the reply is written (a failure recorded after the browser was told).
  std::function<void()> after_reply = {};
};
Status serve_one_callback(std::uint16_t port, std::chrono::steady_clock::time_point deadline,
                          const std::function<HandledCallback(const CallbackQuery&)>& handle);

}  // namespace nuvra::aux_bins::cli
