// The phone link's files, the LAN address choice and the route error answers.
#include "domain/nuvra_link/link_files.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <system_error>

#include <fmt/core.h>
#include <boost/json.hpp>

#include "domain/nuvra_link/link_messages.h"
#include "domain/nuvra_link/link_state.h"
#include "storage/atomic_file.h"
#include "storage/file_lock.h"
#include "storage_plane/roots.h"
#include "utils/ids.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::nuvra_link {

namespace fs = std::filesystem;

namespace {

// Keeps the desktop's identity, the paired phones and the listener port as JSON files in one
// directory, and also chooses a LAN IPv4 address and builds error answers. Changes to the identity
// and the phone list run as lock, read, change and atomic write, while the port is written without
// a lock and its failures are dropped. Content that does not parse is handled by what it would
// cost: an identity is replaced, a phone list is reported as an error, and a port counts as not
// saved.
constexpr std::string_view kIdentityWriteFailed = "Failed to write Nuvra Link identity";
constexpr std::string_view kDevicesWriteFailed = "Failed to write mobile device list";

struct MobileDeviceRegistry {
  std::vector<MobileDeviceRecord> devices;
};
NUVRA_RECORD(MobileDeviceRegistry, "MobileDeviceRegistry", field("devices", &T::devices));

// The default version 1 goes out with each save, and loading refuses any other number.
struct MobileDeviceRegistryFile {
  std::uint32_t schema_version = 1;
  MobileDeviceRegistry payload;
};
NUVRA_RECORD(MobileDeviceRegistryFile, "MobileDeviceRegistryFile",
             field("schemaVersion", &T::schema_version), field("payload", &T::payload));

struct ListenerPortFile {
  std::uint16_t port = 0;
};
NUVRA_RECORD(ListenerPortFile, "ListenerPortFile", field("port", &T::port));

// Without its four hyphens the UUID leaves 32 hex digits, so an id has 40 characters with the
// prefix.
std::string new_desktop_id() {
  std::string uuid = new_uuid_v4();
  std::erase(uuid, '-');
  return "desktop_" + uuid;
}

// A variable that is set and holds valid text.
std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::string default_desktop_name() {
  std::optional<std::string> name = env_text("COMPUTERNAME");
  // HOSTNAME is consulted only when the first variable is unset or not UTF-8; one that is set but
  // blank leads to the fixed name below.
  if (!name) name = env_text("HOSTNAME");
  if (!name) return "Nuvra Desktop";
  const std::string_view trimmed = trim(*name);
  if (trimmed.empty()) return "Nuvra Desktop";
  return fmt::format("Nuvra on {}", trimmed);
}

// The whole file as text; none when it is gone. Bytes that are not UTF-8 make the file
// unreadable, not malformed.
Result<std::optional<std::string>> read_link_file(const fs::path& path) {
  NUVRA_TRY_LET(auto text, storage::read_file_if_exists(path));
  if (text && !is_valid_utf8(*text)) return fail("stream did not contain valid UTF-8");
  return text;
}

// Takes text that is already serialised; the prefix opens the message of either failure, so the
// caller's user sees which file was concerned.
Status write_pretty(const fs::path& path, std::string_view prefix, const std::string& text) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return fail("{}: {}", prefix, ec.message());
  if (Status written = storage::write_file_atomic(path, text); !written) {
    return fail("{}: {}", prefix, written.error().text());
  }
  return ok();
}

// Every read-change-write of the paired-phone list holds this lock, in this process and in
// any other, so that a touch, a forget and a registration never lose one another's change.
Result<storage::FileLock> lock_devices_file() {
  // The lock is handed to the caller, who must keep it in a local variable from before the read
  // until after the write.
  auto lock = storage::wait_lock_file(storage::lock_path_beside(mobile_devices_path()));
  if (!lock) return fail("{}: {}", kDevicesWriteFailed, lock.error().text());
  return std::move(*lock);
}

// Does not look for an existing identity, so the caller must hold the identity lock and have
// checked under it. The identity is returned only once it is written, so no id is handed out that
// a later start could not read back.
Result<DesktopIdentity> create_desktop_identity(const fs::path& path) {
  DesktopIdentityFile file;
  file.payload = DesktopIdentity{new_desktop_id(), default_desktop_name()};
  NUVRA_TRY(write_desktop_identity(path, file));
  return file.payload;
}

// The stored identity when usable; none when it must be replaced.
Result<std::optional<DesktopIdentity>> read_stored_identity(const fs::path& path) {
  std::error_code ec;
  (void)fs::status(path, ec);
  // An error while looking at the path counts as nothing stored, and the caller goes on to create
  // an identity.
  if (ec || !fs::exists(path, ec)) return std::optional<DesktopIdentity>();
  auto text = read_link_file(path);
  // A failed read is passed on instead of counting as absent, so an identity that exists but
  // cannot be read is not replaced by a new one. The check after it covers a file that vanished
  // since the lookup.
  if (!text) return fail("Failed to read Nuvra Link identity: {}", text.error().text());
  if (!*text) return std::optional<DesktopIdentity>();
  auto file = from_json_text<DesktopIdentityFile>(**text);
  // Only the version and the id decide whether the identity is usable; a blank name does not cause
  // a new id.
  if (!file || file->schema_version != 1 || is_blank(file->payload.desktop_id)) {
    return std::optional<DesktopIdentity>();
  }
  return std::optional<DesktopIdentity>(file->payload);
}

}  // namespace

fs::path link_files_dir() { return storage_plane::state_dir() / "nuvra-link"; }
fs::path desktop_identity_path() { return link_files_dir() / "desktop.json"; }
fs::path mobile_devices_path() { return link_files_dir() / "mobile-devices.json"; }
fs::path listener_port_path() { return link_files_dir() / "listener.json"; }

Status write_desktop_identity(const fs::path& path, const DesktopIdentityFile& file) {
  return write_pretty(path, kIdentityWriteFailed, to_json_text(file, json::Style::kPretty));
}

// Once an identity exists the first read answers without taking the lock.
Result<DesktopIdentity> load_or_create_desktop_identity() {
  const fs::path path = desktop_identity_path();
  NUVRA_TRY_LET(auto stored, read_stored_identity(path));
  if (stored) return *stored;
  // Two first uses at once must agree on one id: the creation is serialised and looks again.
  std::error_code ec;
  // The lock file lies beside the identity, so the directory has to exist before the lock can be
  // taken.
  fs::create_directories(path.parent_path(), ec);
  if (ec) return fail("{}: {}", kIdentityWriteFailed, ec.message());
  auto lock = storage::wait_lock_file(storage::lock_path_beside(path));
  if (!lock) return fail("{}: {}", kIdentityWriteFailed, lock.error().text());
  NUVRA_TRY_LET(auto again, read_stored_identity(path));
  if (again) return *again;
  return create_desktop_identity(path);
}

Result<LinkOutcome> update_desktop_name(std::string_view name) {
  // This call may take the identity lock itself, so it has to come before the lock below. It also
  // runs before the name is checked, so even a refused blank name leaves an identity on disk.
  NUVRA_TRY_LET(DesktopIdentity identity, load_or_create_desktop_identity());
  const std::string_view trimmed = trim(name);
  if (trimmed.empty()) return fail("Device name cannot be empty.");
  const fs::path path = desktop_identity_path();
  auto lock = storage::wait_lock_file(storage::lock_path_beside(path));
  if (!lock) return fail("{}: {}", kIdentityWriteFailed, lock.error().text());
  // Another writer may have replaced the identity meanwhile; rename the one on disk.
  NUVRA_TRY_LET(auto current, read_stored_identity(path));
  DesktopIdentityFile file;
  // If the file has become unusable since the first read, the identity loaded then is written
  // back, which keeps the desktop's id.
  file.payload = current ? *current : identity;
  file.payload.desktop_name = std::string(trimmed);
  NUVRA_TRY(write_desktop_identity(path, file));
  return LinkOutcome{"updated", "Device name updated."};
}

Result<std::vector<MobileDeviceRecord>> load_mobile_device_registry() {
  const fs::path path = mobile_devices_path();
  std::error_code ec;
  if (!fs::exists(path, ec) || ec) return std::vector<MobileDeviceRecord>();
  auto text = read_link_file(path);
  if (!text) return fail("Failed to read mobile device list: {}", text.error().text());
  if (!*text) return std::vector<MobileDeviceRecord>();
  auto file = from_json_text<MobileDeviceRegistryFile>(**text);
  // A list that does not parse must not pass for an empty one: the callers that change the list
  // would then save over it and lose the paired phones. The error stops them before they write.
  if (!file) return fail("Failed to parse mobile device list: {}", file.error().text());
  if (file->schema_version != 1) return fail("Mobile device list version is not supported.");
  return std::move(file->payload.devices);
}

// Replaces the whole list and takes no lock itself; the caller must hold the devices lock since
// before it read the list.
Status save_mobile_device_registry(const std::vector<MobileDeviceRecord>& devices) {
  MobileDeviceRegistryFile file;
  file.payload.devices = devices;
  return write_pretty(mobile_devices_path(), kDevicesWriteFailed,
                      to_json_text(file, json::Style::kPretty));
}

Result<MobileDeviceRecord> register_mobile_device(const PairingCompletionPayload& payload,
                                                  const PairingInvite& session) {
  NUVRA_TRY_LET(storage::FileLock lock, lock_devices_file());
  NUVRA_TRY_LET(std::vector<MobileDeviceRecord> devices, load_mobile_device_registry());
  MobileDeviceRecord record;
  record.mobile_device_id = payload.mobile_device_id;
  record.mobile_label = payload.mobile_label;
  record.mobile_public_key = payload.mobile_public_key;
  record.mobile_signing_public_key = payload.mobile_signing_public_key;
  record.request_id = payload.request_id;
  record.nonce = payload.nonce;
  // Comes from the desktop's own session, not from the phone's payload.
  record.fingerprint = session.fingerprint;
  record.desktop_registry_id = payload.mobile_device_id;
  // The later clock wins: a phone that reports 5000 when the desktop reads 9000 is stored as 9000,
  // while one that reports 12000 keeps 12000.
  record.paired_at_millis = std::max(payload.completed_at_millis, Uint128{now_epoch_millis()});
  // Pairing a known phone again replaces its record, so the list holds one entry for that id and
  // nothing of the old one is carried over.
  std::erase_if(devices, [&](const MobileDeviceRecord& d) {
    return d.mobile_device_id == record.mobile_device_id;
  });
  devices.push_back(record);
  // Newest pairing first; being stable, the sort puts the new record after those with the same
  // time.
  std::stable_sort(devices.begin(), devices.end(),
                   [](const MobileDeviceRecord& a, const MobileDeviceRecord& b) {
                     return a.paired_at_millis > b.paired_at_millis;
                   });
  NUVRA_TRY(save_mobile_device_registry(devices));
  return record;
}

Status touch_mobile_device(std::string_view mobile_device_id) {
  NUVRA_TRY_LET(storage::FileLock lock, lock_devices_file());
  NUVRA_TRY_LET(std::vector<MobileDeviceRecord> devices, load_mobile_device_registry());
  const Uint128 now = now_epoch_millis();
  for (MobileDeviceRecord& device : devices) {
    // An id that is not in the list is no error: the list is saved back with no time changed.
    if (device.mobile_device_id == mobile_device_id) device.last_seen_at_millis = now;
  }
  return save_mobile_device_registry(devices);
}

Result<LinkOutcome> forget_mobile_device(std::string_view mobile_device_id) {
  NUVRA_TRY_LET(storage::FileLock lock, lock_devices_file());
  NUVRA_TRY_LET(std::vector<MobileDeviceRecord> devices, load_mobile_device_registry());
  const std::size_t removed = std::erase_if(
      devices, [&](const MobileDeviceRecord& d) { return d.mobile_device_id == mobile_device_id; });
  // Leaves before the save, so an unknown id does not touch the file. It is a normal outcome, not
  // a failure.
  if (removed == 0) return LinkOutcome{"missing", "This phone was not found."};
  NUVRA_TRY(save_mobile_device_registry(devices));
  return LinkOutcome{"forgotten", "This phone is removed."};
}

std::optional<std::uint16_t> read_saved_listener_port() {
  auto text = read_link_file(listener_port_path());
  if (!text || !*text) return std::nullopt;
  auto file = from_json_text<ListenerPortFile>(**text);
  // Port 0 means "choose any free port" when binding, so it is no port to return to.
  if (!file || file->port == 0) return std::nullopt;
  return file->port;
}

// Best effort: the caller learns of no failure, and a later read then finds the former port or
// none.
void save_listener_port(std::uint16_t port) {
  std::error_code ec;
  fs::create_directories(link_files_dir(), ec);
  if (ec) return;
  (void)storage::write_file_atomic(listener_port_path(), to_json_text(ListenerPortFile{port}));
}

int lan_address_score(std::uint32_t ip) {
  const std::uint32_t a = ip >> 24;
  const std::uint32_t b = (ip >> 16) & 0xff;
  if (ip == 0 || a == 127) return 0;
  if (a == 10 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168)) return 4;
  if (a == 100 && b >= 64 && b <= 127) return 3;
  if (a == 169 && b == 254) return 2;
  return 1;
}

std::optional<std::uint32_t> best_lan_address(const std::vector<std::uint32_t>& candidates) {
  std::optional<std::uint32_t> best;
  int best_score = -1;
  for (std::uint32_t ip : candidates) {
    const int score = lan_address_score(ip);
    if (score >= best_score) {
      best = ip;
      best_score = score;
    }
  }
  if (!best || best_score == 0) return std::nullopt;
  return best;
}

std::optional<std::uint32_t> detect_lan_ipv4() {
  std::vector<std::uint32_t> candidates;
  auto add = [&](std::uint32_t ip) {
    // An address found by both a probe and the interface list keeps its first position, which
    // counts because order settles ties.
    if (std::find(candidates.begin(), candidates.end(), ip) == candidates.end()) {
      candidates.push_back(ip);
    }
  };
  // A connected UDP socket names the address its route would leave from; nothing is sent.
  static constexpr const char* kProbes[] = {"192.168.0.1", "10.0.0.1", "172.16.0.1", "8.8.8.8"};
  for (const char* target : kProbes) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // A socket that cannot be made or bound does not depend on the target, so probing ends; a
    // failed connect may only mean no route to this one, so the next is tried.
    if (fd < 0) break;
    sockaddr_in any{};
    any.sin_family = AF_INET;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
      ::close(fd);
      break;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(80);
    ::inet_pton(AF_INET, target, &to.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      ::close(fd);
      continue;
    }
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
      ::close(fd);
      break;
    }
    ::close(fd);
    // The socket gives network byte order, while the scoring shifts need host order.
    const std::uint32_t ip = ntohl(local.sin_addr.s_addr);
    if (lan_address_score(ip) > 0) {
      add(ip);
      break;
    }
  }
  // The interface list adds addresses that the probes did not show. If it cannot be read, the
  // probed address alone is judged.
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) == 0) {
    for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
      // An interface without an address has a null pointer here, so that test must come first.
      if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
      const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
      const std::uint32_t ip = ntohl(in->sin_addr.s_addr);
      if ((ip >> 24) != 127) add(ip);
    }
    ::freeifaddrs(list);
  }
  return best_lan_address(candidates);
}

std::string ipv4_text(std::uint32_t ip) {
  // 0xC0A80105 gives 192.168.1.5.
  return fmt::format("{}.{}.{}.{}", ip >> 24, (ip >> 16) & 0xff, (ip >> 8) & 0xff, ip & 0xff);
}

MobileLinkResponse link_error_answer(std::string_view code, std::string_view reason) {
  return mobile_json_response(400, boost::json::object{{"status", code}, {"reason", reason}});
}

// Unlike the 400 answer, whose status is the caller's code, this one is a 500 with the fixed
// status "failed".
MobileLinkResponse link_failure_answer(std::string_view reason) {
  return mobile_json_response(500, boost::json::object{{"status", "failed"}, {"reason", reason}});
}

std::string millis_to_rfc3339(std::uint64_t millis) {
  // The time type counts nanoseconds in 64 bits (to the year 2262).
  constexpr std::uint64_t kLargest =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / 1'000'000;
  // The last value converted is 9223372036854; one more would overflow the nanosecond count, so
  // larger values give the present time instead.
  if (millis > kLargest) return format_rfc3339(now());
  return format_rfc3339(Timestamp(std::chrono::milliseconds(static_cast<std::int64_t>(millis))));
}

}  // namespace nuvra::domain::nuvra_link
