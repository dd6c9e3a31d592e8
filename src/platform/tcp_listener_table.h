// The TCP listener tables (IPv4 and IPv6) with owning process ids, in the shape of
// GetExtendedTcpTable (TCP_TABLE_OWNER_PID_LISTENER, unsorted), so callers keep the size probe
// and row layout.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace nuvra::platform {

inline constexpr uint32_t kNoError = 0;
inline constexpr uint32_t kTcpErrorInsufficientBuffer = 122;
inline constexpr uint32_t kTcpErrorInvalidParameter = 87;
inline constexpr uint32_t kTcpErrorNotSupported = 50;
inline constexpr uint32_t kMibTcpStateListen = 2;

// MIB_TCPROW_OWNER_PID. Addresses are in network byte order as stored (127.0.0.1 is the bytes
// 7f 00 00 01); ports are in network byte order in the low 16 bits.
struct TcpRowOwnerPid {
  uint32_t state = 0;
  uint32_t local_addr = 0;
  uint32_t local_port = 0;
  uint32_t remote_addr = 0;
  uint32_t remote_port = 0;
  uint32_t owning_pid = 0;
};
static_assert(sizeof(TcpRowOwnerPid) == 24);

// MIB_TCP6ROW_OWNER_PID. Addresses are the 16 bytes in network order; ports as above.
struct Tcp6RowOwnerPid {
  std::array<uint8_t, 16> local_addr{};
  uint32_t local_scope_id = 0;
  uint32_t local_port = 0;
  std::array<uint8_t, 16> remote_addr{};
  uint32_t remote_scope_id = 0;
  uint32_t remote_port = 0;
  uint32_t state = 0;
  uint32_t owning_pid = 0;
};
static_assert(sizeof(Tcp6RowOwnerPid) == 56);

// Size of the table header (the 32-bit entry count) and of each row.
inline constexpr uint32_t kTcpTableHeaderBytes = 4;
inline constexpr uint32_t kTcpRowBytes = sizeof(TcpRowOwnerPid);
inline constexpr uint32_t kTcp6RowBytes = sizeof(Tcp6RowOwnerPid);

class TcpListenerTable {
 public:
  virtual ~TcpListenerTable() = default;
  // As GetExtendedTcpTable(table, size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_LISTENER, 0):
  // `*size` is the buffer's size in bytes on entry; when the buffer is absent or too small the
  // answer is kTcpErrorInsufficientBuffer and `*size` the size needed.
  virtual uint32_t get_extended_tcp_table(void* table, uint32_t* size) const = 0;
  // The same with AF_INET6 and Tcp6RowOwnerPid rows. A table without IPv6 answers
  // kTcpErrorNotSupported, as a system without the IPv6 stack does.
  virtual uint32_t get_extended_tcp6_table(void* table, uint32_t* size) const;
};

// Answers the size protocol above from `rows`: the count, then the rows.
uint32_t answer_tcp_table(std::span<const TcpRowOwnerPid> rows, void* table, uint32_t* size);
uint32_t answer_tcp6_table(std::span<const Tcp6RowOwnerPid> rows, void* table, uint32_t* size);

// A LISTEN row of /proc/net/tcp: the address as the kernel stores it, the port in host order.
struct ProcTcpListener {
  uint32_t local_addr = 0;
  uint16_t local_port = 0;
  uint64_t inode = 0;
};

// A LISTEN row of /proc/net/tcp6: the 16 address bytes in network order, the port in host
// order. IPv4-mapped listeners (::ffff:a.b.c.d) appear here as such.
struct ProcTcp6Listener {
  std::array<uint8_t, 16> local_addr{};
  uint16_t local_port = 0;
  uint64_t inode = 0;
};

// The LISTEN rows (state 0A) of a /proc/net/tcp or /proc/net/tcp6 text; the header and
// malformed lines are skipped.
std::vector<ProcTcpListener> parse_proc_net_tcp(std::string_view text);
std::vector<ProcTcp6Listener> parse_proc_net_tcp6(std::string_view text);

// Linux stand-in: /proc/net/tcp and /proc/net/tcp6, with each socket's inode traced to the
// lowest pid that holds it open through /proc/<pid>/fd. A socket no visible process holds is
// reported with pid 0. Without /proc/net/tcp6 (no IPv6 in the kernel) the IPv6 table answers
// kTcpErrorNotSupported.
class StandinTcpListenerTable : public TcpListenerTable {
 public:
  uint32_t get_extended_tcp_table(void* table, uint32_t* size) const override;
  uint32_t get_extended_tcp6_table(void* table, uint32_t* size) const override;
};

const TcpListenerTable& tcp_listener_table();

}  // namespace nuvra::platform
