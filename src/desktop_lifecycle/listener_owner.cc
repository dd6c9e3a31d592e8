// Listener ownership: the listener table, then the owning process's package family name.
#include "desktop_lifecycle/listener_owner.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/package_identity.h"
#include "platform/process_package_identity.h"
#include "platform/tcp_listener_table.h"
#include "storage_plane/package_identity.h"

namespace nuvra::desktop_lifecycle {
namespace {

// Decides whether a port's listener belongs to a package family by chaining three lookups: the pid
// of the first matching row in the TCP table, the process behind that pid, and that process's
// family name. A failed lookup ends the chain with an error, while a port without a listener ends
// it with false before any process is opened. The boolean wrapper at the end supplies this
// process's own family and turns errors into false.
bool is_loopback_or_any(uint32_t local_addr) {
  return local_addr == htonl(INADDR_ANY) || local_addr == htonl(INADDR_LOOPBACK);
}

// The owning pid of the first row on 0.0.0.0:<port> or 127.0.0.1:<port>, if any.
Result<std::optional<uint32_t>> find_listener_pid(uint16_t port) {
  const platform::TcpListenerTable& tcp = platform::tcp_listener_table();
  uint32_t size = 0;
  uint32_t code = tcp.get_extended_tcp_table(nullptr, &size);
  // A probe that succeeds is refused too, because a null buffer has to be met with the
  // insufficient-buffer code. A size of exactly kMaxTcpTableBytes still passes.
  if (code != platform::kTcpErrorInsufficientBuffer || size < platform::kTcpTableHeaderBytes ||
      size > kMaxTcpTableBytes) {
    return fail("Cannot inspect TCP listener table: {}", code);
  }
  const uint32_t allocated = size;
  // Rounds up to whole 8-byte elements, so 28 bytes get (28 + 7) / 8 = 4 elements, or 32 bytes.
  std::vector<uint64_t> buffer((allocated + 7) / 8);
  code = tcp.get_extended_tcp_table(buffer.data(), &size);
  if (code != platform::kNoError) return fail("Cannot inspect TCP listener owner: {}", code);

  // Whatever size the second answer reports, nothing past the allocation is read.
  const uint64_t valid = std::min(size, allocated);
  if (valid < platform::kTcpTableHeaderBytes) return fail("Invalid TCP listener table");
  const auto* bytes = reinterpret_cast<const unsigned char*>(buffer.data());
  uint32_t count = 0;
  std::memcpy(&count, bytes, sizeof(count));
  // The sum is done in 64 bits. With 24-byte rows, a count of 178956971 needs 4294967308 bytes,
  // which 32 bits would wrap to 12 and let through.
  if (uint64_t{platform::kTcpTableHeaderBytes} + uint64_t{platform::kTcpRowBytes} * count > valid) {
    return fail("Invalid TCP listener table");
  }
  // Rows hold the port in network order in the low 16 bits, so the wanted port is swapped once
  // here and the upper bits are masked off below.
  const uint32_t wanted_port = htons(port);
  for (uint32_t i = 0; i < count; ++i) {
    platform::TcpRowOwnerPid row;
    std::memcpy(&row, bytes + platform::kTcpTableHeaderBytes + uint64_t{platform::kTcpRowBytes} * i,
                sizeof(row));
    if ((row.local_port & 0xFFFF) == wanted_port && is_loopback_or_any(row.local_addr)) {
      return std::optional<uint32_t>(row.owning_pid);
    }
  }
  return std::optional<uint32_t>();
}

Result<std::optional<std::string>> process_package_family(const platform::ProcessHandle& process) {
  uint32_t length = 0;
  int32_t code = process.get_package_family_name(&length, nullptr);
  std::u16string buffer;
  if (code == platform::kErrorInsufficientBuffer) {
    if (length < 1 || length > kMaxListenerFamilyLength) {
      return fail("Invalid listener package identity");
    }
    buffer.assign(length, u'\0');
    code = process.get_package_family_name(&length, buffer.data());
  }
  return storage_plane::map_package_identity_result(code, buffer);
}

}  // namespace

Result<bool> inspect_listener_package_owner(uint16_t port, std::string_view family) {
  std::optional<uint32_t> pid;
  NUVRA_TRY_ASSIGN(pid, find_listener_pid(port));
  if (!pid) return false;
  // The handle closes when it goes out of scope, on every path below.
  std::unique_ptr<platform::ProcessHandle> process =
      platform::process_package_identity().open_process(platform::kProcessQueryLimitedInformation,
                                                        *pid);
  if (!process) return fail("Cannot inspect listener process identity");
  std::optional<std::string> owner;
  NUVRA_TRY_ASSIGN(owner, process_package_family(*process));
  return owner.has_value() && *owner == family;
}

bool is_package_listener_owner(uint16_t port) {
  auto identity = storage_plane::windows_package_identity();
  // The first test catches a failed query, the second a process without a package; both return
  // before the table is read.
  if (!identity || !*identity) return false;
  auto owner = inspect_listener_package_owner(port, **identity);
  return owner && *owner;
}

}  // namespace nuvra::desktop_lifecycle
