// The workspace served to the guest as a 9P2000.L file server over one connection: frames
// checked against the negotiated size before their body is read, at most 2,048 fids, every
// file action through the confined file operations, their errors as Linux errno values, and the
// session's ends (the guest leaving, the stop flag, the deadline, a broken frame).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "confined/confined.h"
#include "platform/hyperv_socket.h"
#include "platform/stream_socket.h"
#include "session_transport/transport.h"

namespace nuvra::sandbox_vm {

inline constexpr std::string_view kShareVersion = "9P2000.L";
inline constexpr std::string_view kShareAttachName = "nuvra-workspace";
inline constexpr std::uint32_t kShareDefaultMsize = 65'536;
inline constexpr std::size_t kShareMaxFids = 2'048;
inline constexpr std::size_t kShareListingBudget = 100'000;
inline constexpr std::size_t kShareErrorLogLimit = 24;

struct FidEntry {
  std::optional<platform::FileHandle> io;
  std::optional<std::vector<DirectoryEntry>> listing;
  NodeRef node;
};

struct ShareSession {
  explicit ShareSession(NodeRef root_node) : root(std::move(root_node)) {}
  NodeRef root;
  std::unordered_map<std::uint32_t, FidEntry> fids;
  std::uint32_t msize = kShareDefaultMsize;
  bool negotiated = false;
  std::set<std::pair<std::uint8_t, std::uint32_t>> error_log;
};

// The reply body (its type is the request's + 1) or the errno of an Rlerror.
std::expected<std::string, std::uint32_t> dispatch_9p_request(ShareSession& session,
                                                              std::uint8_t type,
                                                              std::string_view body);
std::uint32_t errno_for_error(const IoError& error);
std::size_t cached_entry_count(const ShareSession& session);
// Appends the 13-byte qid of an object: its path is the first 8 bytes of SHA-256 over the
// volume serial (8 bytes little-endian) and the 16-byte file id.
void write_qid(std::string& buffer, std::uint64_t volume_serial,
               const std::array<std::uint8_t, 16>& file_id, bool is_directory);
// Adds `fid` for `node` with no I/O handle and no listing: 0, or EMFILE with 2,048 fids present,
// EINVAL for a fid already present.
std::uint32_t insert_fid(ShareSession& session, std::uint32_t fid, NodeRef node);

// Bound to the VM (its runtime id) and the workspace share service (port 15640), backlog 1,
// non-blocking.
IoResult<platform::HvListener> open_share_listener(const Uuid& vm_id);

// Owns the listener: waits up to 150 s for the guest (success at once when `stop` is set; the
// would-block error of the accept after that), closes the listener, then serves the guest.
IoStatus run_user_share_session(platform::HvListener listener, NodeRef root,
                                const std::atomic<bool>& stop,
                                std::chrono::milliseconds max_duration);

// Serves one accepted connection until the guest leaves (success), `stop` is set (success),
// the session outlives `max_duration` + 90 s ("share session timed out"), a frame is broken
// ("invalid 9P frame") or a socket call fails.
IoStatus serve_share_connection(platform::StreamSocket socket, NodeRef root,
                                const std::atomic<bool>& stop,
                                std::chrono::milliseconds max_duration);

}  // namespace nuvra::sandbox_vm
