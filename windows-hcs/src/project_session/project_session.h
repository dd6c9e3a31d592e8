// One admitted project session from its disks to its result: the scratch disk or the persistent
// machine's disks with their journalled grants, the VM created and started, the egress
// hand-over, the runtime id to the helper, the guest session on a worker thread with its events
// relayed while the helper's cancel byte and the stop signal are watched, and on every path the
// VM stopped and the scratch grant given back before the result is returned.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <boost/json/object.hpp>

#include "machine_disks/machine_disks.h"
#include "machines/machine_store.h"
#include "machines/signed_image.h"
#include "session_transport/stop_signal.h"
#include "session_transport/transport.h"

namespace nuvra::sandbox_vm {

struct ProjectSessionInputs {
  Uuid run_id;
  std::filesystem::path run_dir;
  PipeInstance* connection = nullptr;
  BootAttachments image;
  boost::json::object request;
  boost::json::object capabilities;
  boost::json::object volume_profile;
  bool desktop_store = false;
  PersistentMachine* machine = nullptr;
  std::optional<std::string>* lease_slot = nullptr;
  std::string run_ref;
  const StopSignal* stop = nullptr;
};

// The result value ({"cancelled": true, "exit": 130, ...} after a cancel byte), or the run's
// error.
IoResult<boost::json::value> run_project_session(ProjectSessionInputs inputs);

class EventChannel;

// How the relay of a run's events to the helper ended.
enum class RelayEnd { kChannelClosed, kCancelled, kInterrupted, kFailed };
struct RelayOutcome {
  RelayEnd end = RelayEnd::kFailed;
  std::optional<IoError> error;  // for kFailed
};
// Relays the channel's events to the helper as byte-10 frames (each on the wire within 5 s)
// until the channel closes, a byte arrives from the helper (6 cancels, any other is refused),
// or `stop` becomes ready; the three are polled from a random one each time.
RelayOutcome relay_guest_events(EventChannel& channel, StreamSocket& pipe,
                                platform::NativeHandle stop);

// {"cancelled":true,"exit":130,"run":<run ref>,"stderr":"","stdout":""}.
boost::json::value cancelled_result(const std::string& run_ref);

}  // namespace nuvra::sandbox_vm
