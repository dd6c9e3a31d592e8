// Tests for the listener table stand-in: /proc/net/tcp and /proc/net/tcp6 parsing, the size
// protocol, and real sockets of this test traced to this process.
#include "platform/tcp_listener_table.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/loopback_client.h"

namespace nuvra::platform {
namespace {

// Tests the listener tables at three levels: fixed procfs text through the parsers, made-up rows
// through the size protocol, and sockets of this process through the live table. Expected
// addresses come from inet_pton, whose bytes are in network order, and are compared with what the
// parsers make of the kernel's hex words; the fixed texts therefore suit a little-endian host. The
// live tests ask for the size, add slack and read, then look for their own port only, as other
// programs may be listening too. Rows start four bytes into a buffer and are copied out before
// use.
uint32_t ipv4(const char* text) {
  in_addr addr{};
  inet_pton(AF_INET, text, &addr);
  return addr.s_addr;
}

// Lines as a little-endian kernel writes them.
constexpr char kProcNetTcp[] =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode\n"
    "   0: 00000000:2253 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 "
    "1001 1 0000000000000000 100 0 0 10 0\n"
    "   1: 0100007F:BE8F 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 "
    "1002 1 0000000000000000 100 0 0 10 0\n"
    "   2: 0100007F:2253 0100007F:D431 01 00000000:00000000 00:00000000 00000000     0        0 "
    "1003 1 0000000000000000 20 4 30 10 -1\n"
    "   3: 0501A8C0:2253 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 "
    "1004 1 0000000000000000 100 0 0 10 0\n"
    "   4: 0100007F:1F90 00000000:0000 07 00000000:00000000 00:00000000 00000000     0        0 "
    "1005 1 0000000000000000 100 0 0 10 0\n"
    "   5: garbage\n"
    "   6: 0100007F:ZZZZ 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 "
    "1006 1\n"
    "   7: 0100007F:0050 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 "
    "0 1 0000000000000000 100 0 0 10 0";  // no final newline

// Rows 0, 1, 3 and 7 remain. Rows 2 and 4 are in other states, row 5 has too few fields and the
// port of row 6 is not hex. Row 7 also shows that a missing final newline and an inode of 0 do not
// drop a line.
TEST(ProcNetTcpTest, KeepsTheListeningRowsOnly) {
  const std::vector<ProcTcpListener> listeners = parse_proc_net_tcp(kProcNetTcp);
  ASSERT_EQ(listeners.size(), 4u);
  struct Expected {
    const char* addr;
    uint16_t port;
    uint64_t inode;
  };
  // The hex port BE8F is 48783, and the address 0501A8C0 read from its last byte backwards is C0
  // A8 01 05, or 192.168.1.5. The order is that of the lines.
  const Expected expected[] = {{"0.0.0.0", 8787, 1001},
                               {"127.0.0.1", 48783, 1002},
                               {"192.168.1.5", 8787, 1004},
                               {"127.0.0.1", 80, 0}};
  for (size_t i = 0; i < listeners.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(listeners[i].local_addr, ipv4(expected[i].addr));
    EXPECT_EQ(listeners[i].local_port, expected[i].port);
    EXPECT_EQ(listeners[i].inode, expected[i].inode);
  }
}

// No rows is an ordinary result, the same for an empty text as for one that holds just the header.
TEST(ProcNetTcpTest, EmptyOrHeaderOnlyTextHasNoRows) {
  EXPECT_TRUE(parse_proc_net_tcp("").empty());
  EXPECT_TRUE(parse_proc_net_tcp("  sl  local_address rem_address   st\n").empty());
  EXPECT_TRUE(parse_proc_net_tcp6("").empty());
}

// An address that cannot be parsed fails the test here, and does not pass unnoticed as all zeros.
std::array<uint8_t, 16> ipv6(const char* text) {
  std::array<uint8_t, 16> addr{};
  EXPECT_EQ(inet_pton(AF_INET6, text, addr.data()), 1) << text;
  return addr;
}

// One /proc/net/tcp6 line as a little-endian kernel writes it.
std::string tcp6_line(const char* local, const char* state, const char* inode) {
  // The three parameters land in the second, fourth and tenth fields, the ones the parser reads.
  // The remaining fields are filler that keeps the field count right.
  return std::string("   0: ") + local + " 00000000000000000000000000000000:0000 " + state +
         " 00000000:00000000 00:00000000 00000000  1000        0 " + inode +
         " 1 0000000000000000 100 0 0 10 0\n";
}

// One line of the table and what should come of it. The port is compared only when an address is
// expected.
struct Tcp6Case {
  const char* name;
  const char* local;  // as the kernel prints it
  const char* state;
  const char* address;  // expected, or nullptr when the line is skipped
  uint16_t port;
};

class ProcNetTcp6Test : public ::testing::TestWithParam<Tcp6Case> {};

// The header is put before the line, so each case also checks that it is skipped.
TEST_P(ProcNetTcp6Test, ReadsTheAddressBytesInNetworkOrder) {
  const Tcp6Case& c = GetParam();
  const std::string text =
      "  sl  local_address                         remote_address                        st "
      "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n" +
      tcp6_line(c.local, c.state, "4242");
  const std::vector<ProcTcp6Listener> listeners = parse_proc_net_tcp6(text);
  // A skipped line must leave no row at all, not one with a partly read address.
  if (c.address == nullptr) {
    EXPECT_TRUE(listeners.empty());
    return;
  }
  ASSERT_EQ(listeners.size(), 1u);
  EXPECT_EQ(listeners[0].local_addr, ipv6(c.address));
  EXPECT_EQ(listeners[0].local_port, c.port);
  EXPECT_EQ(listeners[0].inode, 4242u);
}

// Each group of eight digits is reversed byte by byte: the last word 01000000 gives 00 00 00 01,
// the end of ::1, and FFFF0000 gives 00 00 FF FF, the mark of a mapped IPv4 address. The last
// three cases fail on the state, on the address width and on one bad digit.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProcNetTcp6Test,
    ::testing::Values(
        Tcp6Case{"loopback", "00000000000000000000000001000000:2253", "0A", "::1", 8787},
        Tcp6Case{"any", "00000000000000000000000000000000:2253", "0A", "::", 8787},
        Tcp6Case{"v4_mapped_loopback", "0000000000000000FFFF00000100007F:1F90", "0A",
                 "::ffff:127.0.0.1", 8080},
        Tcp6Case{"v4_mapped_any", "0000000000000000FFFF000000000000:1F90", "0A", "::ffff:0.0.0.0",
                 8080},
        Tcp6Case{"global", "B80D0120000000000000000005000000:0050", "0A", "2001:db8::5", 80},
        Tcp6Case{"link_local", "000080FE000000000000000001000000:0050", "0A", "fe80::1", 80},
        Tcp6Case{"established", "00000000000000000000000001000000:2253", "01", nullptr, 0},
        Tcp6Case{"v4_width_address", "0100007F:2253", "0A", nullptr, 0},
        Tcp6Case{"bad_digits", "0000000000000000000000000100000Z:2253", "0A", nullptr, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Runs the two calls a caller makes, the probe and then the read, with the size from the first
// handed unchanged to the second.
TEST(TcpTableSizeTest, Tcp6RowsFollowTheCount) {
  Tcp6RowOwnerPid row{.local_addr = ipv6("::1"), .local_port = 7, .owning_pid = 9};
  uint32_t size = 0;
  EXPECT_EQ(answer_tcp6_table({&row, 1}, nullptr, &size), kTcpErrorInsufficientBuffer);
  EXPECT_EQ(size, 4u + 56u);
  // Eight 64-bit words are 64 bytes, enough for the 60 that are needed.
  std::vector<uint64_t> buffer(8);
  ASSERT_EQ(answer_tcp6_table({&row, 1}, buffer.data(), &size), kNoError);
  Tcp6RowOwnerPid back;
  std::memcpy(&back, reinterpret_cast<const unsigned char*>(buffer.data()) + 4, 56);
  EXPECT_EQ(back.local_addr, ipv6("::1"));
  EXPECT_EQ(back.owning_pid, 9u);
}

// One call of the size protocol: what is passed in, and the answer and size expected back.
struct SizeCase {
  const char* name;
  bool with_buffer;
  uint32_t size;
  uint32_t code;
  uint32_t size_after;
};

class TcpTableSizeTest : public ::testing::TestWithParam<SizeCase> {};

TEST_P(TcpTableSizeTest, AnswersTheSizeProtocol) {
  const SizeCase& c = GetParam();
  const std::vector<TcpRowOwnerPid> rows = {
      {.state = kMibTcpStateListen, .local_addr = 1, .local_port = 2, .owning_pid = 3},
      {.state = kMibTcpStateListen, .local_addr = 4, .local_port = 5, .owning_pid = 6}};
  // Filled with ones, so a write by a refused call would show in the first byte.
  std::vector<uint64_t> buffer(16, ~uint64_t{0});
  uint32_t size = c.size;
  EXPECT_EQ(answer_tcp_table(rows, c.with_buffer ? buffer.data() : nullptr, &size), c.code);
  EXPECT_EQ(size, c.size_after);
  const auto* bytes = reinterpret_cast<const unsigned char*>(buffer.data());
  if (c.code != kNoError) {
    // Nothing is written into a buffer that is too small.
    EXPECT_EQ(bytes[0], 0xFF);
    return;
  }
  uint32_t count = 0;
  std::memcpy(&count, bytes, 4);
  ASSERT_EQ(count, 2u);
  TcpRowOwnerPid second;
  // Skips the 4-byte count and the first 24-byte row. Reading the second row checks the spacing of
  // the rows as well as the start.
  std::memcpy(&second, bytes + 4 + 24, 24);
  EXPECT_EQ(second.local_addr, 4u);
  EXPECT_EQ(second.local_port, 5u);
  EXPECT_EQ(second.owning_pid, 6u);
}

// Two rows need 4 + 2 * 24 = 52 bytes, so 51 is refused and 52 accepted. A larger size is brought
// down to 52, and 128 is the real capacity of the buffer. Without a buffer a passed size of 100
// does not help.
INSTANTIATE_TEST_SUITE_P(
    Cases, TcpTableSizeTest,
    ::testing::Values(SizeCase{"probe", false, 0, kTcpErrorInsufficientBuffer, 52},
                      SizeCase{"probe_with_a_size", false, 100, kTcpErrorInsufficientBuffer, 52},
                      SizeCase{"one_byte_short", true, 51, kTcpErrorInsufficientBuffer, 52},
                      SizeCase{"exact", true, 52, kNoError, 52},
                      SizeCase{"larger", true, 128, kNoError, 52}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TcpTableSizeTest, EmptyTableIsTheCountAlone) {
  uint32_t size = 0;
  EXPECT_EQ(answer_tcp_table({}, nullptr, &size), kTcpErrorInsufficientBuffer);
  EXPECT_EQ(size, 4u);
  uint32_t count = 99;
  // The count variable itself serves as the four-byte buffer, and size still holds the 4 from the
  // probe. The 99 must be overwritten with 0.
  EXPECT_EQ(answer_tcp_table({}, &count, &size), kNoError);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(answer_tcp_table({}, &count, nullptr), kTcpErrorInvalidParameter);
}

using nuvra::testing::LoopbackListener;

// Reads the live IPv4 table as a caller would. The expectations do not stop the function, so a
// failed call is reported and the rows read so far are still returned.
std::vector<TcpRowOwnerPid> read_table() {
  const TcpListenerTable& table = tcp_listener_table();
  uint32_t size = 0;
  EXPECT_EQ(table.get_extended_tcp_table(nullptr, &size), kTcpErrorInsufficientBuffer);
  // Room for listeners that appear between the two calls.
  size += 64 * kTcpRowBytes;
  // Rounded up to whole 64-bit words, so the buffer is never smaller than the size passed with it.
  std::vector<uint64_t> buffer((size + 7) / 8);
  EXPECT_EQ(table.get_extended_tcp_table(buffer.data(), &size), kNoError);
  uint32_t count = 0;
  std::memcpy(&count, buffer.data(), 4);
  std::vector<TcpRowOwnerPid> rows(count);
  std::memcpy(rows.data(), reinterpret_cast<const unsigned char*>(buffer.data()) + 4, 24 * count);
  // After a success the size is the number of bytes used, and must cover the count and all rows
  // just copied.
  EXPECT_GE(size, 4 + 24 * count);
  return rows;
}

std::optional<TcpRowOwnerPid> find_port(const std::vector<TcpRowOwnerPid>& rows, uint16_t port) {
  for (const TcpRowOwnerPid& row : rows) {
    // Only the low 16 bits of the field hold the port, in network order, so the wanted port is
    // converted before it is compared.
    if ((row.local_port & 0xFFFF) == htons(port)) return row;
  }
  return std::nullopt;
}

// The listener stays open until the end of the test, so its socket is in the table and among this
// process's descriptors while the table is read.
TEST(StandinTcpTableTest, FindsThisProcessAsTheOwnerOfItsListener) {
  LoopbackListener listener;
  ASSERT_TRUE(listener.ok());
  auto row = find_port(read_table(), listener.port());
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->state, kMibTcpStateListen);
  EXPECT_EQ(row->local_addr, htonl(INADDR_LOOPBACK));
  EXPECT_EQ(row->owning_pid, static_cast<uint32_t>(::getpid()));
}

TEST(StandinTcpTableTest, FindsThisProcessAsTheOwnerOfItsIpv6Listener) {
  // Held in an optional so that the socket can be closed before the end of the test.
  std::optional<LoopbackListener> listener(std::in_place, LoopbackListener::Family::kIpv6);
  // A machine without IPv6 loopback cannot run this check, which is no failure of the table.
  if (!listener->ok()) GTEST_SKIP() << "::1 cannot be bound here";
  const uint16_t port = listener->port();

  const TcpListenerTable& table = tcp_listener_table();
  uint32_t size = 0;
  ASSERT_EQ(table.get_extended_tcp6_table(nullptr, &size), kTcpErrorInsufficientBuffer);
  size += 64 * kTcp6RowBytes;
  std::vector<uint64_t> buffer((size + 7) / 8);
  ASSERT_EQ(table.get_extended_tcp6_table(buffer.data(), &size), kNoError);
  // The rows are already copied into the buffer, so the socket is no longer needed.
  listener.reset();
  uint32_t count = 0;
  std::memcpy(&count, buffer.data(), 4);
  std::optional<Tcp6RowOwnerPid> found;
  for (uint32_t i = 0; i < count; ++i) {
    Tcp6RowOwnerPid row;
    // Row i begins at byte 4 + 56 * i, so the second one is at 60.
    std::memcpy(&row, reinterpret_cast<const unsigned char*>(buffer.data()) + 4 + 56 * i, 56);
    if ((row.local_port & 0xFFFF) == htons(port)) found = row;
  }
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->local_addr, ipv6("::1"));
  EXPECT_EQ(found->state, kMibTcpStateListen);
  EXPECT_EQ(found->owning_pid, static_cast<uint32_t>(::getpid()));
}

// The socket holds a port but never calls listen, so no LISTEN line exists for it. This guards
// against reporting each bound port as a listener.
TEST(StandinTcpTableTest, ABoundSocketThatDoesNotListenIsNotListed) {
  LoopbackListener bound(LoopbackListener::Family::kIpv4, /*listen=*/false);
  ASSERT_TRUE(bound.ok());
  EXPECT_FALSE(find_port(read_table(), bound.port()).has_value());
}

}  // namespace
}  // namespace nuvra::platform
