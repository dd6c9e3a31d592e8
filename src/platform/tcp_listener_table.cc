// Stand-in listener tables: /proc/net/tcp and /proc/net/tcp6 LISTEN rows with owners traced
// through /proc/<pid>/fd.
#include "platform/tcp_listener_table.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "platform/override.h"

namespace nuvra::platform {
namespace {

// Builds listener tables in the Windows layout from procfs: a query reads the whole text, keeps
// its LISTEN lines, looks up which process holds each socket inode, and copies a count and rows
// into the caller's buffer. Tables given as ready rows pass through the same answer_rows, so both
// kinds follow one size protocol. Nothing is cached, so the table can grow between a size probe
// and the next call, and a caller must be ready to be told again that its buffer is too small. The
// split fields are views into the given text, which must outlive them.
std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

// Accepts a text only when all of it is one number that fits T: "2253" in base 16 gives 8787,
// while an empty text, a sign, an 0x prefix or an overflow gives no value.
template <class T>
std::optional<T> parse_number(std::string_view text, int base) {
  T value{};
  if (text.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // from_chars succeeds on a leading number, so "12x" would pass as 12 without the check of the
  // end.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Reads until the end of the stream, because procfs files report a size of zero. An empty file
// gives an empty string; only a failed open or read gives no value.
std::optional<std::string> read_whole_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(text).str();
}

std::vector<uint32_t> process_ids() {
  std::vector<uint32_t> pids;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return pids;
  while (dirent* entry = ::readdir(proc)) {
    // Names such as self or net are not numbers, which leaves just the process directories.
    if (auto pid = parse_number<uint32_t>(entry->d_name, 10)) pids.push_back(*pid);
  }
  ::closedir(proc);
  // readdir promises no order. Ascending pids make the first holder found the lowest one.
  std::sort(pids.begin(), pids.end());
  return pids;
}

// inode -> lowest pid holding it. Processes that vanish or cannot be read are passed over,
// as a listener of theirs is then reported without an owner.
template <class Listener>
std::map<uint64_t, uint32_t> socket_owners(const std::vector<Listener>& listeners) {
  std::map<uint64_t, uint32_t> owners;
  // The number of distinct inodes to find, compared with found to end the walk early.
  size_t wanted = 0;
  for (const Listener& listener : listeners) {
    // Inode 0 names no socket and is left out. A repeated inode is counted once; otherwise found
    // could never reach wanted and every process would be scanned.
    if (listener.inode != 0 && owners.emplace(listener.inode, 0).second) ++wanted;
  }
  size_t found = 0;
  for (uint32_t pid : process_ids()) {
    // With all owners known, or no inode to look for, the remaining processes are not opened.
    if (found == wanted) break;
    const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = ::opendir(fd_dir.c_str());
    if (dir == nullptr) continue;
    while (dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      const std::string link = fd_dir + "/" + entry->d_name;
      char target[64];
      const ssize_t n = ::readlink(link.c_str(), target, sizeof(target));
      // readlink adds no terminator and cuts silently, so a result that fills the buffer may be
      // incomplete and is skipped.
      if (n <= 0 || n >= static_cast<ssize_t>(sizeof(target))) continue;
      std::string_view text(target, static_cast<size_t>(n));
      constexpr std::string_view kPrefix = "socket:[";
      if (!text.starts_with(kPrefix) || !text.ends_with("]")) continue;
      // For "socket:[12345]" this takes 14 - 8 - 1 = 5 characters after the prefix, the digits
      // alone.
      auto inode =
          parse_number<uint64_t>(text.substr(kPrefix.size(), text.size() - kPrefix.size() - 1), 10);
      if (!inode) continue;
      auto it = owners.find(*inode);
      // Pid 0 marks an inode without an owner yet. Later holders, such as a child that inherited
      // the socket, neither replace the first pid nor count again.
      if (it != owners.end() && it->second == 0) {
        it->second = pid;
        ++found;
      }
    }
    ::closedir(dir);
  }
  return owners;
}

// Writes the count and the rows, or only the needed size. The buffer is left untouched unless
// everything fits, and *size ends as the exact byte count in both cases.
template <class Row>
uint32_t answer_rows(std::span<const Row> rows, void* table, uint32_t* size) {
  if (size == nullptr) return kTcpErrorInvalidParameter;
  // Summed in 64 bits so that a huge row count cannot wrap before the range check. Two IPv4 rows
  // need 4 + 2 * 24 = 52 bytes.
  const uint64_t needed = uint64_t{kTcpTableHeaderBytes} + uint64_t{sizeof(Row)} * rows.size();
  if (needed > UINT32_MAX) return kTcpErrorNotSupported;
  // Without a buffer the size passed in does not matter: the answer is the needed size even if the
  // number was large enough.
  if (table == nullptr || *size < needed) {
    *size = static_cast<uint32_t>(needed);
    return kTcpErrorInsufficientBuffer;
  }
  auto* out = static_cast<unsigned char*>(table);
  const uint32_t count = static_cast<uint32_t>(rows.size());
  std::memcpy(out, &count, sizeof(count));
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!rows.empty()) std::memcpy(out + kTcpTableHeaderBytes, rows.data(), sizeof(Row) * count);
  *size = static_cast<uint32_t>(needed);
  return kNoError;
}

// Calls `row(local, port, inode)` for each well-formed LISTEN line of a /proc/net/tcp* text
// whose local address has `address_digits` hex digits.
template <class OnRow>
void for_each_listen_line(std::string_view text, size_t address_digits, OnRow row) {
  constexpr std::string_view kListenState = "0A";
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    // A last line without a newline is still handled, and the emptied text then ends the loop.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);

    const std::vector<std::string_view> fields = split_fields(line);
    // The inode is the tenth field, so shorter lines are dropped. The header goes too, since its
    // fourth word is not the state code.
    if (fields.size() < 10 || fields[3] != kListenState) continue;
    const std::string_view local = fields[1];
    const size_t colon = local.find(':');
    // The five extra characters are the colon and four port digits. The fixed width also keeps
    // IPv6 lines out of an IPv4 parse and the reverse.
    if (colon != address_digits || local.size() != address_digits + 5) continue;
    auto port = parse_number<uint16_t>(local.substr(colon + 1), 16);
    auto inode = parse_number<uint64_t>(fields[9], 10);
    if (!port || !inode) continue;
    row(local.substr(0, colon), *port, *inode);
  }
}

// The size probe needs no owners; skipping the /proc walk there also keeps the time in which
// the table can grow before the real call short.
template <class Row, class Listener, class MakeRow>
uint32_t answer_listeners(const std::vector<Listener>& listeners, void* table, uint32_t* size,
                          MakeRow make_row) {
  if (table == nullptr) {
    // Default rows are enough here, as only their number enters the size and none is copied.
    return answer_rows<Row>(std::vector<Row>(listeners.size()), nullptr, size);
  }
  const std::map<uint64_t, uint32_t> owners = socket_owners(listeners);
  std::vector<Row> rows;
  rows.reserve(listeners.size());
  for (const Listener& listener : listeners) {
    auto owner = owners.find(listener.inode);
    // A listener with inode 0 is not in the map and gets pid 0, as does one whose holder was not
    // found.
    rows.push_back(make_row(listener, owner == owners.end() ? 0 : owner->second));
  }
  return answer_rows<Row>(rows, table, size);
}

}  // namespace

uint32_t TcpListenerTable::get_extended_tcp6_table(void* /*table*/, uint32_t* size) const {
  return size == nullptr ? kTcpErrorInvalidParameter : kTcpErrorNotSupported;
}

uint32_t answer_tcp_table(std::span<const TcpRowOwnerPid> rows, void* table, uint32_t* size) {
  return answer_rows<TcpRowOwnerPid>(rows, table, size);
}

uint32_t answer_tcp6_table(std::span<const Tcp6RowOwnerPid> rows, void* table, uint32_t* size) {
  return answer_rows<Tcp6RowOwnerPid>(rows, table, size);
}

std::vector<ProcTcpListener> parse_proc_net_tcp(std::string_view text) {
  std::vector<ProcTcpListener> listeners;
  // Eight digits make one 32-bit word. On a little-endian machine 0100007F is stored as the bytes
  // 7F 00 00 01, which is 127.0.0.1.
  for_each_listen_line(text, 8, [&](std::string_view local, uint16_t port, uint64_t inode) {
    // The kernel prints the stored address as a host-order number, so the value read back is
    // the address in network byte order as it lies in memory.
    if (auto addr = parse_number<uint32_t>(local, 16)) {
      listeners.push_back({.local_addr = *addr, .local_port = port, .inode = inode});
    }
  });
  return listeners;
}

std::vector<ProcTcp6Listener> parse_proc_net_tcp6(std::string_view text) {
  std::vector<ProcTcp6Listener> listeners;
  for_each_listen_line(text, 32, [&](std::string_view local, uint16_t port, uint64_t inode) {
    // Four 32-bit words, each printed as a host-order number: as for IPv4, each word read back
    // lies in memory as the address bytes do.
    ProcTcp6Listener listener{.local_port = port, .inode = inode};
    for (size_t word = 0; word < 4; ++word) {
      auto value = parse_number<uint32_t>(local.substr(word * 8, 8), 16);
      // Leaves the callback before the row is added, so one bad word drops the whole line and no
      // half-filled address gets through.
      if (!value) return;
      // Word 3, for example, comes from digits 24 to 31 and fills bytes 12 to 15.
      std::memcpy(listener.local_addr.data() + word * 4, &*value, 4);
    }
    listeners.push_back(listener);
  });
  return listeners;
}

uint32_t StandinTcpListenerTable::get_extended_tcp_table(void* table, uint32_t* size) const {
  // Checked before the file is read, so a null size gets the same answer whether or not procfs is
  // there.
  if (size == nullptr) return kTcpErrorInvalidParameter;
  auto text = read_whole_file("/proc/net/tcp");
  if (!text) return kTcpErrorNotSupported;
  return answer_listeners<TcpRowOwnerPid>(
      parse_proc_net_tcp(*text), table, size, [](const ProcTcpListener& listener, uint32_t pid) {
        // The parsed port is in host order and the row wants network order: 8787 is 0x2253 and
        // becomes 0x5322 on a little-endian machine. The remote fields stay zero.
        return TcpRowOwnerPid{.state = kMibTcpStateListen,
                              .local_addr = listener.local_addr,
                              .local_port = htons(listener.local_port),
                              .owning_pid = pid};
      });
}

uint32_t StandinTcpListenerTable::get_extended_tcp6_table(void* table, uint32_t* size) const {
  if (size == nullptr) return kTcpErrorInvalidParameter;
  auto text = read_whole_file("/proc/net/tcp6");
  if (!text) return kTcpErrorNotSupported;
  return answer_listeners<Tcp6RowOwnerPid>(
      parse_proc_net_tcp6(*text), table, size, [](const ProcTcp6Listener& listener, uint32_t pid) {
        return Tcp6RowOwnerPid{.local_addr = listener.local_addr,
                               .local_port = htons(listener.local_port),
                               .state = kMibTcpStateListen,
                               .owning_pid = pid};
      });
}

const TcpListenerTable& tcp_listener_table() {
  // Never destroyed: detached threads may still ask while statics are torn down at exit.
  static auto& standin = *new StandinTcpListenerTable();
  return current_or<TcpListenerTable>(standin);
}

}  // namespace nuvra::platform
