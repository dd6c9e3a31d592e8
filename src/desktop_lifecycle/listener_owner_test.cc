// Tests for listener ownership: the table's size protocol and its errors, which row counts,
// the owner's package family, handles closed on every path, and a real listener of this test.
#include "desktop_lifecycle/listener_owner.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/override.h"
#include "platform/package_identity.h"
#include "platform/process_package_identity.h"
#include "platform/tcp_listener_table.h"
#include "storage_plane/package_identity.h"
#include "testing/test_environment.h"

namespace nuvra::desktop_lifecycle {
namespace {

using platform::ScopedOverride;
using platform::TcpRowOwnerPid;

constexpr char kFamily[] = "Nuvra.Desktop_0123456789abc";
// The same text as kFamily in UTF-16, the form the process query returns. The two must stay
// identical, since the cases that expect true compare one with the other after conversion.
constexpr char16_t kFamily16[] = u"Nuvra.Desktop_0123456789abc";
constexpr uint16_t kPort = 8787;

// The result is in network byte order, the same form as the htonl values that the code under test
// compares local_addr with.
uint32_t ipv4(const char* text) {
  in_addr addr{};
  inet_pton(AF_INET, text, &addr);
  return addr.s_addr;
}

// Takes the port in host order and stores it swapped, as a table row holds it. On a little-endian
// machine 8787 is 0x2253 and is stored as 0x5322.
TcpRowOwnerPid row(const char* addr, uint16_t port, uint32_t pid) {
  return {.state = platform::kMibTcpStateListen,
          .local_addr = ipv4(addr),
          .local_port = htons(port),
          .owning_pid = pid};
}

// A listener table that answers from rows, or with the codes and sizes a case sets.
class FakeTcpTable : public platform::TcpListenerTable {
 public:
  std::vector<TcpRowOwnerPid> rows;
  std::optional<uint32_t> probe_code;   // answer to the size probe instead of 122
  std::optional<uint32_t> probe_size;   // size reported by the probe
  std::optional<uint32_t> fetch_code;   // answer to the second call instead of 0
  std::optional<uint32_t> fetch_count;  // entry count written instead of rows.size()
  std::optional<uint32_t> fetch_size;   // size reported by the second call
  // Mutable because the interface method is const. It counts probes and fetches alike, so zero
  // proves that the table was not consulted at all.
  mutable int calls = 0;

  // A null table marks the size probe and anything else the fetch. Each optional replaces one part
  // of an otherwise genuine answer built from rows, so a case can spoil a single value and leave
  // the rest consistent.
  uint32_t get_extended_tcp_table(void* table, uint32_t* size) const override {
    ++calls;
    if (table == nullptr) {
      uint32_t needed = 0;
      // The needed size goes to a local first, so a case may report a different size, or a
      // different code, without disturbing the other.
      const uint32_t code = platform::answer_tcp_table(rows, nullptr, &needed);
      *size = probe_size.value_or(needed);
      return probe_code.value_or(code);
    }
    if (fetch_code) return *fetch_code;
    const uint32_t code = platform::answer_tcp_table(rows, table, size);
    if (code != platform::kNoError) return code;
    // Overwrites just the count at the start of the table, after the real rows were written. The
    // count can then claim more rows than the buffer holds.
    if (fetch_count) std::memcpy(table, &*fetch_count, sizeof(uint32_t));
    if (fetch_size) *size = *fetch_size;
    return code;
  }
};

// What one process says to the two-call length protocol. The defaults describe an unpackaged
// process: the probe answers that there is no package, so no second call follows.
struct FamilyAnswer {
  int32_t probe_code = platform::kAppModelErrorNoPackage;
  uint32_t probe_length = 0;
  std::u16string family;  // given on the second call
  int32_t fetch_code = platform::kErrorSuccess;
};

FamilyAnswer unpackaged() { return {}; }
FamilyAnswer packaged(std::u16string family) {
  // Read before the move below can empty the string. The extra unit is the terminator, so the 27
  // characters of kFamily16 are reported as 28.
  const uint32_t length = static_cast<uint32_t>(family.size() + 1);
  return {.probe_code = platform::kErrorInsufficientBuffer,
          .probe_length = length,
          .family = std::move(family)};
}

// Processes that open or not, each with its family answer; records which pids were opened
// and how many handles are still open.
class FakeProcesses : public platform::ProcessPackageIdentity {
 public:
  std::map<uint32_t, FamilyAnswer> answers;  // a pid absent here does not open
  mutable std::vector<uint32_t> opened;
  mutable int open_handles = 0;

  // Records the pid before looking it up, so a process that refuses to open still shows up in
  // opened. Each handle gets its own copy of the answer and a reference to the shared counter.
  std::unique_ptr<platform::ProcessHandle> open_process(uint32_t access,
                                                        uint32_t pid) const override {
    EXPECT_EQ(access, platform::kProcessQueryLimitedInformation);
    opened.push_back(pid);
    auto it = answers.find(pid);
    if (it == answers.end()) return nullptr;
    return std::make_unique<Handle>(it->second, open_handles);
  }

 private:
  class Handle : public platform::ProcessHandle {
   public:
    // The counter rises on construction and falls on destruction, so it returns to zero only when
    // each handle given out has been destroyed. The fake has to outlive its handles, since they
    // keep a reference into it.
    Handle(FamilyAnswer answer, int& open) : answer_(std::move(answer)), open_(open) { ++open_; }
    ~Handle() override { --open_; }
    int32_t get_package_family_name(uint32_t* length, char16_t* buffer) const override {
      if (buffer == nullptr) {
        // The probe is expected to pass a length of zero along with the null buffer.
        EXPECT_EQ(*length, 0u);
        *length = answer_.probe_length;
        return answer_.probe_code;
      }
      // A scripted failure comes before the length check, so a case with a fetch code gets that
      // code whatever length it reported.
      if (answer_.fetch_code != platform::kErrorSuccess) return answer_.fetch_code;
      // Guards the copy below, which writes the family and its terminator: 23 characters need a
      // length of at least 24.
      if (*length < answer_.family.size() + 1) return platform::kErrorInsufficientBuffer;
      std::copy(answer_.family.begin(), answer_.family.end(), buffer);
      buffer[answer_.family.size()] = u'\0';
      return platform::kErrorSuccess;
    }

   private:
    FamilyAnswer answer_;
    int& open_;
  };
};

class ListenerOwnerTest : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    // Several tests here install their own package identity, so a result remembered from an
    // earlier test must be dropped before this one starts.
    storage_plane::reset_package_caches_for_testing();
  }
  void TearDown() override { storage_plane::reset_package_caches_for_testing(); }

  // The fakes are declared before the overrides that refer to them. Members are destroyed in
  // reverse order, so each override ends while its fake still exists.
  FakeTcpTable table_;
  FakeProcesses processes_;
  ScopedOverride<platform::TcpListenerTable> table_override_{table_};
  ScopedOverride<platform::ProcessPackageIdentity> processes_override_{processes_};
};

// One table, the families of its owners, and the expected answer. The opened list holds the pids
// that should be looked up, and it stays empty when no row matches the port and address.
struct OwnerCase {
  const char* name;
  std::vector<TcpRowOwnerPid> rows;
  std::map<uint32_t, FamilyAnswer> answers;
  bool expected;
  std::vector<uint32_t> opened;
};

class OwnerCaseTest : public ListenerOwnerTest, public ::testing::WithParamInterface<OwnerCase> {};

// The result alone cannot show which row was used, so the list of opened pids is compared as well.
// It has at most one entry, because the search stops at the first match.
TEST_P(OwnerCaseTest, ExaminesTheFirstMatchingListenerOnly) {
  const OwnerCase& c = GetParam();
  table_.rows = c.rows;
  processes_.answers = c.answers;
  auto owner = inspect_listener_package_owner(kPort, kFamily);
  ASSERT_TRUE(owner.has_value()) << owner.error().text();
  EXPECT_EQ(*owner, c.expected);
  EXPECT_EQ(processes_.opened, c.opened);
  EXPECT_EQ(processes_.open_handles, 0);
}

// Fills the upper half of the port field, giving 0xABCD5322 for port 8787 on a little-endian
// machine. The low 16 bits are unchanged, so the row must still match.
TcpRowOwnerPid with_high_bits(TcpRowOwnerPid r) {
  r.local_port |= 0xABCD0000u;
  return r;
}

// Stores 8787 unswapped. On a little-endian machine the field is then 0x2253 while the search
// looks for 0x5322, so the row stands for port 21282 and must not match.
TcpRowOwnerPid host_order_port(TcpRowOwnerPid r) {
  r.local_port = kPort;
  return r;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OwnerCaseTest,
    ::testing::Values(
        OwnerCase{"empty_table", {}, {}, false, {}},
        OwnerCase{
            "other_port_only", {row("127.0.0.1", 8788, 7)}, {{7, packaged(kFamily16)}}, false, {}},
        OwnerCase{
            "any_address_unpackaged", {row("0.0.0.0", kPort, 7)}, {{7, unpackaged()}}, false, {7}},
        OwnerCase{"any_address_same_package",
                  {row("0.0.0.0", kPort, 7)},
                  {{7, packaged(kFamily16)}},
                  true,
                  {7}},
        OwnerCase{"loopback_same_package",
                  {row("127.0.0.1", kPort, 7)},
                  {{7, packaged(kFamily16)}},
                  true,
                  {7}},
        OwnerCase{"other_address_ignored",
                  {row("192.168.1.5", kPort, 7)},
                  {{7, packaged(kFamily16)}},
                  false,
                  {}},
        OwnerCase{"other_address_then_loopback",
                  {row("192.168.1.5", kPort, 7), row("127.0.0.1", kPort, 8)},
                  {{7, packaged(kFamily16)}, {8, unpackaged()}},
                  false,
                  {8}},
        OwnerCase{"first_match_only",
                  {row("0.0.0.0", kPort, 7), row("127.0.0.1", kPort, 8)},
                  {{7, unpackaged()}, {8, packaged(kFamily16)}},
                  false,
                  {7}},
        OwnerCase{"other_package",
                  {row("127.0.0.1", kPort, 7)},
                  {{7, packaged(u"Other.App_0123456789abc")}},
                  false,
                  {7}},
        OwnerCase{"family_differs_in_case",
                  {row("127.0.0.1", kPort, 7)},
                  {{7, packaged(u"nuvra.desktop_0123456789abc")}},
                  false,
                  {7}},
        OwnerCase{"family_prefix_only",
                  {row("127.0.0.1", kPort, 7)},
                  {{7, packaged(u"Nuvra.Desktop_0123456789ab")}},
                  false,
                  {7}},
        OwnerCase{"port_high_bits_ignored",
                  {with_high_bits(row("127.0.0.1", kPort, 7))},
                  {{7, packaged(kFamily16)}},
                  true,
                  {7}},
        OwnerCase{"port_in_host_order_is_another_port",
                  {host_order_port(row("127.0.0.1", kPort, 7))},
                  {{7, packaged(kFamily16)}},
                  false,
                  {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The optionals map one to one onto the fake's fields, and an empty one keeps the genuine answer.
// Most cases set a single field, so the error can be traced to that value.
struct TableErrorCase {
  const char* name;
  std::optional<uint32_t> probe_code;
  std::optional<uint32_t> probe_size;
  std::optional<uint32_t> fetch_code;
  std::optional<uint32_t> fetch_count;
  std::optional<uint32_t> fetch_size;
  std::string error;  // empty: no error, and no listener found
};

class TableErrorTest : public ListenerOwnerTest,
                       public ::testing::WithParamInterface<TableErrorCase> {};

TEST_P(TableErrorTest, ReportsTheSizeProtocolFaults) {
  const TableErrorCase& c = GetParam();
  // The row matches neither the port nor an accepted address, so a case that passes validation
  // ends in false. One row makes the genuine table 4 + 24 = 28 bytes, the figure behind the sizes
  // and counts below.
  table_.rows = {row("192.168.1.5", 9, 7)};
  table_.probe_code = c.probe_code;
  table_.probe_size = c.probe_size;
  table_.fetch_code = c.fetch_code;
  table_.fetch_count = c.fetch_count;
  table_.fetch_size = c.fetch_size;
  auto owner = inspect_listener_package_owner(kPort, kFamily);
  if (c.error.empty()) {
    ASSERT_TRUE(owner.has_value()) << owner.error().text();
    EXPECT_FALSE(*owner);
  } else {
    ASSERT_FALSE(owner.has_value());
    EXPECT_EQ(owner.error().text(), c.error);
  }
  // Table faults are found before any pid is known, and the accepted cases have no matching row,
  // so no process may be opened in either group.
  EXPECT_TRUE(processes_.opened.empty());
}

// Written out instead of taken from kMaxTcpTableBytes, so moving that limit in either direction
// makes one of the two boundary cases fail.
constexpr uint32_t kSixteenMiB = 16u * 1024 * 1024;

// A bad probe size is reported with the probe's own code, hence 122 in those texts. A probe size
// of 4 passes the header check, but the fetch then needs 28 bytes and answers 122 itself. A count
// of 2 needs 4 + 48 = 52 bytes against 28. In returned_size_past_allocation, 3 rows fit the
// claimed 76 bytes exactly, and the case fails only because the size is capped at the 28
// allocated.
INSTANTIATE_TEST_SUITE_P(
    Cases, TableErrorTest,
    ::testing::Values(
        TableErrorCase{"probe_succeeds_without_buffer",
                       0u,
                       {},
                       {},
                       {},
                       {},
                       "Cannot inspect TCP listener table: 0"},
        TableErrorCase{
            "probe_other_code", 87u, {}, {}, {}, {}, "Cannot inspect TCP listener table: 87"},
        TableErrorCase{"probe_size_below_header",
                       {},
                       3u,
                       {},
                       {},
                       {},
                       "Cannot inspect TCP listener table: 122"},
        TableErrorCase{
            "probe_size_zero", {}, 0u, {}, {}, {}, "Cannot inspect TCP listener table: 122"},
        TableErrorCase{"probe_size_above_16_mib",
                       {},
                       kSixteenMiB + 1,
                       {},
                       {},
                       {},
                       "Cannot inspect TCP listener table: 122"},
        TableErrorCase{"probe_size_of_16_mib_accepted", {}, kSixteenMiB, {}, {}, {}, ""},
        TableErrorCase{"table_grew_between_calls",
                       {},
                       4u,
                       {},
                       {},
                       {},
                       "Cannot inspect TCP listener owner: 122"},
        TableErrorCase{"fetch_fails", {}, {}, 5u, {}, {}, "Cannot inspect TCP listener owner: 5"},
        TableErrorCase{
            "count_past_returned_size", {}, {}, {}, 2u, {}, "Invalid TCP listener table"},
        TableErrorCase{"count_that_overflows_32_bits",
                       {},
                       {},
                       {},
                       0xFFFFFFFFu,
                       {},
                       "Invalid TCP listener table"},
        TableErrorCase{
            "returned_size_below_header", {}, {}, {}, {}, 2u, "Invalid TCP listener table"},
        TableErrorCase{"returned_size_past_allocation",
                       {},
                       {},
                       {},
                       3u,
                       4u + 24 * 3,
                       "Invalid TCP listener table"},
        TableErrorCase{"count_zero", {}, {}, {}, 0u, {}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// An absent answer differs from an unpackaged one: without it the process cannot be opened, which
// is an error, while an unpackaged owner is simply false.
struct IdentityErrorCase {
  const char* name;
  std::optional<FamilyAnswer> answer;  // nullopt: the process does not open
  std::string error;                   // empty: answered false
};

class IdentityErrorTest : public ListenerOwnerTest,
                          public ::testing::WithParamInterface<IdentityErrorCase> {};

TEST_P(IdentityErrorTest, ReportsTheOwnersFaultsAndClosesItsHandle) {
  const IdentityErrorCase& c = GetParam();
  // The row always matches, so each case gets past the table and its outcome depends on process 42
  // alone.
  table_.rows = {row("127.0.0.1", kPort, 42)};
  if (c.answer) processes_.answers[42] = *c.answer;
  auto owner = inspect_listener_package_owner(kPort, kFamily);
  if (c.error.empty()) {
    ASSERT_TRUE(owner.has_value()) << owner.error().text();
    EXPECT_FALSE(*owner);
  } else {
    ASSERT_FALSE(owner.has_value());
    EXPECT_EQ(owner.error().text(), c.error);
  }
  // Holds for the case that does not open as well, since the fake notes the attempt before it
  // fails.
  EXPECT_EQ(processes_.opened, std::vector<uint32_t>{42});
  // Error returns must release the handle too, and this count would stay at 1 if one did not.
  EXPECT_EQ(processes_.open_handles, 0);
}

// Reports a length unrelated to the 23-character family behind it, to test the limits on the
// length itself. If the length is accepted, the other package's family comes back and the answer
// is false.
FamilyAnswer probe_length(uint32_t length) {
  return {.probe_code = platform::kErrorInsufficientBuffer,
          .probe_length = length,
          .family = u"Other.App_0123456789abc"};
}

// Lengths 0 and 1025 fall just outside the accepted range and 1024 is its upper end. A probe code
// of 5 skips the second call and is reported as it is, while 1168 comes from the second call after
// a valid length of 30. The last case has 2 units plus a terminator, hence length 3; its high
// surrogate is followed by a letter, so it cannot be converted.
INSTANTIATE_TEST_SUITE_P(
    Cases, IdentityErrorTest,
    ::testing::Values(
        IdentityErrorCase{"does_not_open", std::nullopt,
                          "Cannot inspect listener process identity"},
        IdentityErrorCase{"length_zero", probe_length(0), "Invalid listener package identity"},
        IdentityErrorCase{"length_above_1024", probe_length(1025),
                          "Invalid listener package identity"},
        IdentityErrorCase{"length_of_1024_accepted", probe_length(1024), ""},
        IdentityErrorCase{"probe_error",
                          FamilyAnswer{.probe_code = 5, .probe_length = 0, .family = u""},
                          "Windows package identity error: 5"},
        IdentityErrorCase{"fetch_error",
                          FamilyAnswer{.probe_code = platform::kErrorInsufficientBuffer,
                                       .probe_length = 30,
                                       .family = u"",
                                       .fetch_code = 1168},
                          "Windows package identity error: 1168"},
        IdentityErrorCase{"unpaired_surrogate",
                          FamilyAnswer{.probe_code = platform::kErrorInsufficientBuffer,
                                       .probe_length = 3,
                                       .family = std::u16string(1, u'\xD800') + u"a"},
                          "Invalid Windows package identity buffer"}),
    [](const auto& info) { return std::string(info.param.name); });

// No identity override is installed here. The row and family would give true for a packaged
// process, so false with zero table calls shows that the check stops at the missing identity.
TEST_F(ListenerOwnerTest, NotPackagedIsFalseWithoutReadingTheTable) {
  table_.rows = {row("127.0.0.1", kPort, 7)};
  processes_.answers[7] = packaged(kFamily16);
  EXPECT_FALSE(is_package_listener_owner(kPort));
  EXPECT_EQ(table_.calls, 0);
  EXPECT_TRUE(processes_.opened.empty());
}

TEST_F(ListenerOwnerTest, PackagedAsksForItsOwnFamily) {
  platform::StandinPackageIdentity identity = platform::StandinPackageIdentity::packaged(kFamily16);
  ScopedOverride<platform::PackageIdentity> packaged_override(identity);
  // Both ports have a listener, and only the owner's family differs, so the two answers below
  // depend on that comparison and not on whether a row exists.
  table_.rows = {row("127.0.0.1", kPort, 7), row("127.0.0.1", 48783, 8)};
  processes_.answers[7] = packaged(kFamily16);
  processes_.answers[8] = packaged(u"Other.App_0123456789abc");
  EXPECT_TRUE(is_package_listener_owner(kPort));
  EXPECT_FALSE(is_package_listener_owner(48783));
}

TEST_F(ListenerOwnerTest, ErrorsCountAsAnotherOwner) {
  platform::StandinPackageIdentity identity = platform::StandinPackageIdentity::packaged(kFamily16);
  ScopedOverride<platform::PackageIdentity> packaged_override(identity);
  table_.rows = {row("127.0.0.1", kPort, 7)};
  // Five claimed rows need 4 + 120 = 124 bytes while the table has 28, so the inspection fails.
  // The owner does have the right family, which shows that the error alone makes the answer false.
  table_.fetch_count = 5;
  processes_.answers[7] = packaged(kFamily16);
  EXPECT_FALSE(is_package_listener_owner(kPort));
}

// A query that fails with a code has to end like a missing package: false, with the table never
// read, even though the listener's owner would match.
TEST_F(ListenerOwnerTest, AFailedIdentityQueryIsFalse) {
  platform::StandinPackageIdentity identity = platform::StandinPackageIdentity::failing(5);
  ScopedOverride<platform::PackageIdentity> failing_override(identity);
  table_.rows = {row("127.0.0.1", kPort, 7)};
  processes_.answers[7] = packaged(kFamily16);
  EXPECT_FALSE(is_package_listener_owner(kPort));
  EXPECT_EQ(table_.calls, 0);
}

// The stand-in's table read once at the size probe and answered from that copy, so listeners
// that other programs open meanwhile cannot make the table grow between the two calls.
class SnapshotTable : public platform::TcpListenerTable {
 public:
  // Each probe takes a new snapshot and the fetch reuses it, so the size and the rows agree. The
  // probe must come first, since a fetch on its own would answer from an empty or older copy. A
  // new inspection begins with a probe and therefore sees sockets closed since the last one.
  uint32_t get_extended_tcp_table(void* table, uint32_t* size) const override {
    if (table == nullptr) rows_ = read_standin_rows();
    return platform::answer_tcp_table(rows_, table, size);
  }

 private:
  static std::vector<TcpRowOwnerPid> read_standin_rows() {
    platform::StandinTcpListenerTable standin;
    uint32_t size = 0;
    standin.get_extended_tcp_table(nullptr, &size);
    // Leaves room for 256 more rows, because the real table can still grow between these two
    // calls.
    size += 256 * platform::kTcpRowBytes;
    std::vector<uint64_t> buffer((size + 7) / 8);
    // A failed read gives an empty table, which the tests would see as a port without a listener.
    if (standin.get_extended_tcp_table(buffer.data(), &size) != platform::kNoError) return {};
    uint32_t count = 0;
    std::memcpy(&count, buffer.data(), 4);
    std::vector<TcpRowOwnerPid> rows(count);
    // Skips the 4-byte count and copies the rows in one block, which relies on TcpRowOwnerPid
    // having the same size and layout as a table row.
    std::memcpy(rows.data(), reinterpret_cast<const unsigned char*>(buffer.data()) + 4,
                sizeof(TcpRowOwnerPid) * count);
    return rows;
  }
  mutable std::vector<TcpRowOwnerPid> rows_;
};

// The stand-ins themselves: a listener this test opens is found with this process as owner.
class RealListenerTest : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    storage_plane::reset_package_caches_for_testing();
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd_, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    // Binding is not enough: the socket enters the listening state here, and just such sockets
    // belong in the listener table.
    ASSERT_EQ(::listen(fd_, 4), 0);
    socklen_t length = sizeof(address);
    ASSERT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length), 0);
    // The socket address holds the port in network order, while the functions under test take it
    // in host order.
    port_ = ntohs(address.sin_port);
  }
  void TearDown() override {
    // A test that closes the socket itself sets fd_ back to -1, which keeps a reused descriptor
    // number from being closed here.
    if (fd_ >= 0) ::close(fd_);
    storage_plane::reset_package_caches_for_testing();
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  platform::StandinPackageIdentity identity_ =
      platform::StandinPackageIdentity::packaged(kFamily16);
  // In force before SetUp runs, because members are constructed first, so the cache reset there is
  // followed by queries that see this identity.
  ScopedOverride<platform::PackageIdentity> identity_override_{identity_};
  SnapshotTable table_;
  ScopedOverride<platform::TcpListenerTable> table_override_{table_};
};

// The second query asks about the same listener with a different family, so a check that merely
// found the port would fail it.
TEST_F(RealListenerTest, OwnListenerBelongsToThisPackage) {
  EXPECT_TRUE(is_package_listener_owner(port_));
  EXPECT_EQ(inspect_listener_package_owner(port_, "Other.App_0123456789abc").value(), false);
}

TEST_F(RealListenerTest, AProcessGivenAnotherFamilyIsNotThisPackage) {
  platform::StandinProcessPackageIdentity processes;
  // Changes the family reported for this pid while the process's own identity stays kFamily16. The
  // listener's owner therefore no longer matches its own package, and the second expectation
  // confirms that the new family is the one compared.
  processes.set_package_family(static_cast<uint32_t>(::getpid()), u"Other.App_0123456789abc");
  ScopedOverride<platform::ProcessPackageIdentity> processes_override(processes);
  EXPECT_FALSE(is_package_listener_owner(port_));
  EXPECT_EQ(inspect_listener_package_owner(port_, "Other.App_0123456789abc").value(), true);
}

TEST_F(RealListenerTest, AClosedListenerIsGone) {
  ::close(fd_);
  // Marks the descriptor as closed so that TearDown leaves it alone.
  fd_ = -1;
  // A port whose listener has gone is an ordinary false, not an error; value() would throw or
  // abort the test if an error came back.
  EXPECT_EQ(inspect_listener_package_owner(port_, kFamily).value(), false);
}

}  // namespace
}  // namespace nuvra::desktop_lifecycle
