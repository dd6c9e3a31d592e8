// The IPv4 TCP listener table with owning process ids, in the shape of GetExtendedTcpTable
// (TCP_TABLE_OWNER_PID_LISTENER, unsorted), so callers keep the size probe and row layout.
#pragma once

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

// Size of the table header (the 32-bit entry count) and of each row.
inline constexpr uint32_t kTcpTableHeaderBytes = 4;
inline constexpr uint32_t kTcpRowBytes = sizeof(TcpRowOwnerPid);

class TcpListenerTable {
 public:
  virtual ~TcpListenerTable() = default;
  // As GetExtendedTcpTable(table, size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_LISTENER, 0):
  // `*size` is the buffer's size in bytes on entry; when the buffer is absent or too small the
  // answer is kTcpErrorInsufficientBuffer and `*size` the size needed.
  virtual uint32_t get_extended_tcp_table(void* table, uint32_t* size) const = 0;
};

// Answers the size protocol above from `rows`: the count, then the rows.
uint32_t answer_tcp_table(std::span<const TcpRowOwnerPid> rows, void* table, uint32_t* size);

// A LISTEN row of /proc/net/tcp: the address as the kernel stores it, the port in host order.
struct ProcTcpListener {
  uint32_t local_addr = 0;
  uint16_t local_port = 0;
  uint64_t inode = 0;
};

// The LISTEN rows (state 0A) of a /proc/net/tcp text; the header and malformed lines are
// skipped.
std::vector<ProcTcpListener> parse_proc_net_tcp(std::string_view text);

// Linux stand-in: /proc/net/tcp, with each socket's inode traced to the lowest pid that holds
// it open through /proc/<pid>/fd. A socket no visible process holds is reported with pid 0.
class StandinTcpListenerTable : public TcpListenerTable {
 public:
  uint32_t get_extended_tcp_table(void* table, uint32_t* size) const override;
};

const TcpListenerTable& tcp_listener_table();

}  // namespace nuvra::platform
