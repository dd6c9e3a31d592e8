// The active LAN run, behind the one authority every LAN operation takes. Nothing in this
// build starts a LAN run yet: the run's owner installs it (with the client that reaches its
// node) and every operation finds "lan_run_ended" until then.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "utils/error.h"

namespace nuvra::commands::sandbox {

struct LanRun {
  std::string run;
  std::string session_id;
  std::string project_id;
  std::string node_id;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  boost::json::array conflicts;
  std::optional<std::string> error;
  bool closing = false;
  // Within one phase of a run every error ends it; outside it, the age rule applies.
  bool in_phase = false;
  std::chrono::steady_clock::time_point recorded_at = std::chrono::steady_clock::now();
};

// Sends one request to the run's node; its answer, or the failing step's text.
using LanNodeRequest = std::function<Result<boost::json::value>(
    const LanRun&, std::string_view method, const boost::json::value& payload)>;

// Held for the whole of one LAN operation, network request included.
class LanAuthority {
 public:
  struct Held {
    std::unique_lock<std::mutex> lock;
    std::optional<LanRun>* active = nullptr;
    LanNodeRequest* request = nullptr;
  };
  Held acquire();
  // The run's owner starts and ends the active run.
  void install(LanRun run, LanNodeRequest request);
  void clear();

 private:
  std::mutex mutex_;
  std::optional<LanRun> active_;
  LanNodeRequest request_;
};

LanAuthority& lan_authority();

// "lan_run_ended" unless the active run has this id and session id.
Result<LanRun*> check_lan_run_identity(LanAuthority::Held& held, std::string_view run,
                                       std::string_view session_id);
Result<boost::json::value> send_lan_desktop_request(LanAuthority::Held& held,
                                                    std::string_view method,
                                                    const boost::json::value& payload);
// Stores the text as the run's error and ends the run where the text calls for it.
void record_lan_run_error(LanAuthority::Held& held, std::string_view error);
// The status object, keys in byte order.
boost::json::object lan_run_status_json(const LanRun& run, std::string_view state);

}  // namespace nuvra::commands::sandbox
