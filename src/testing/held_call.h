// Test support for a model call that a test ends (a stop or a cancel) while the fake model
// server holds its reply.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <thread>

#include "testing/fake_model_server.h"
#include "testing/time_scale.h"

namespace nuvra::testing {

// Runs `call` on a thread of its own, waits for the server's `requests`th request, then runs
// `end`; true when the client then closed the held connection. When it did not, the server is
// closed, so the call ends and the test fails instead of hanging. Either way `call` has
// returned when this does.
inline bool call_ends_while_held(std::optional<FakeModelServer>& server, std::size_t requests,
                                 const std::function<void()>& call,
                                 const std::function<void()>& end) {
  std::thread caller(call);
  const bool asked = server->wait_for_requests(requests, scaled(std::chrono::seconds(20)));
  if (asked) end();
  const bool ended =
      asked && server->wait_for_disconnect(scaled(std::chrono::seconds(20))).has_value();
  if (!ended) server.reset();
  caller.join();
  return ended;
}

}  // namespace nuvra::testing
