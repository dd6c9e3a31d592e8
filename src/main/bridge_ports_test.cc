// Tests for the packaged start's bridge-port check: unpackaged starts pass untouched, this
// package's own listeners are left alone, and a port held by anyone else stops the start.
#include "main/bridge_ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "platform/known_folders.h"
#include "platform/override.h"
#include "platform/package_identity.h"
#include "platform/process_package_identity.h"
#include "platform/tcp_listener_table.h"
#include "storage_plane/package_identity.h"
#include "testing/test_environment.h"

namespace nuvra::desktop {
namespace {

using platform::ScopedOverride;

constexpr char16_t kFamily[] = u"Nuvra.Desktop_0123456789abc";
constexpr char16_t kOtherFamily[] = u"Other.App_0123456789abc";

// A listener held by this test on `address` with a port the system picked.
class HeldPort {
 public:
  explicit HeldPort(uint32_t address = htonl(INADDR_LOOPBACK)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = address;
    socklen_t length = sizeof(addr);
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
          ::listen(fd_, 4) == 0 &&
          ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length) == 0;
    port_ = ntohs(addr.sin_port);
  }
  ~HeldPort() { release(); }
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool ok() const { return ok_; }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
  uint16_t port_ = 0;
};

// A port that was free a moment ago.
uint16_t free_port() {
  HeldPort probe;
  return probe.port();
}

// The stand-in's table read once at the size probe and answered from that copy, so listeners
// that other programs open meanwhile cannot make the table grow between the two calls.
// Counts the reads.
class CountingTable : public platform::TcpListenerTable {
 public:
  mutable int calls = 0;
  uint32_t get_extended_tcp_table(void* table, uint32_t* size) const override {
    ++calls;
    if (table == nullptr) rows_ = read_standin_rows();
    return platform::answer_tcp_table(rows_, table, size);
  }

 private:
  static std::vector<platform::TcpRowOwnerPid> read_standin_rows() {
    platform::StandinTcpListenerTable standin;
    uint32_t size = 0;
    standin.get_extended_tcp_table(nullptr, &size);
    size += 256 * platform::kTcpRowBytes;
    std::vector<uint64_t> buffer((size + 7) / 8);
    if (standin.get_extended_tcp_table(buffer.data(), &size) != platform::kNoError) return {};
    uint32_t count = 0;
    std::memcpy(&count, buffer.data(), 4);
    std::vector<platform::TcpRowOwnerPid> rows(count);
    std::memcpy(rows.data(), reinterpret_cast<const unsigned char*>(buffer.data()) + 4,
                sizeof(platform::TcpRowOwnerPid) * count);
    return rows;
  }
  mutable std::vector<platform::TcpRowOwnerPid> rows_;
};

class BridgePortsTest : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    storage_plane::reset_package_caches_for_testing();
    // Work the setup hook tests left running (the workflow runner's rounds) may open the data
    // folder while this process counts as packaged: the package has its folder, so they find a
    // private one instead of ending the test program.
    if (auto local = platform::known_folders().local_app_data_unredirected()) {
      std::error_code ec;
      std::filesystem::create_directories(*local / "Packages" / "Nuvra.Desktop_0123456789abc", ec);
    }
  }
  void TearDown() override { storage_plane::reset_package_caches_for_testing(); }

  // Makes this process packaged; its own listeners then belong to the package unless
  // `own_family` gives this process another one.
  void package_as(std::u16string own_family) {
    identity_ = platform::StandinPackageIdentity::packaged(kFamily);
    processes_.set_package_family(static_cast<uint32_t>(::getpid()), std::move(own_family));
  }

  CountingTable table_;
  platform::StandinPackageIdentity identity_;
  platform::StandinProcessPackageIdentity processes_;
  ScopedOverride<platform::TcpListenerTable> table_override_{table_};
  ScopedOverride<platform::PackageIdentity> identity_override_{identity_};
  ScopedOverride<platform::ProcessPackageIdentity> processes_override_{processes_};
};

std::string conflict(uint16_t port) {
  return "MSIX candidate cannot share bridge port " + std::to_string(port) +
         "; close the other Nuvra installation first";
}

TEST_F(BridgePortsTest, NotPackagedPassesWithoutLookingAtThePorts) {
  HeldPort held;
  ASSERT_TRUE(held.ok());
  const std::vector<uint16_t> ports = {held.port()};
  EXPECT_TRUE(check_msix_bridge_ports(ports).has_value());
  EXPECT_EQ(table_.calls, 0);
}

TEST_F(BridgePortsTest, OwnListenerIsSkipped) {
  package_as(kFamily);
  HeldPort held;
  ASSERT_TRUE(held.ok());
  const std::vector<uint16_t> ports = {held.port()};
  Status checked = check_msix_bridge_ports(ports);
  EXPECT_TRUE(checked.has_value()) << checked.error().text();
  EXPECT_GT(table_.calls, 0);
}

struct ConflictCase {
  const char* name;
  uint32_t address;  // where the other program listens
};

class BridgeConflictTest : public BridgePortsTest,
                           public ::testing::WithParamInterface<ConflictCase> {};

TEST_P(BridgeConflictTest, AnotherProgramsListenerStopsTheStart) {
  package_as(kOtherFamily);
  HeldPort held(GetParam().address);
  ASSERT_TRUE(held.ok());
  const std::vector<uint16_t> ports = {free_port(), held.port()};
  Status checked = check_msix_bridge_ports(ports);
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error().text(), conflict(held.port()));
}

INSTANTIATE_TEST_SUITE_P(Cases, BridgeConflictTest,
                         ::testing::Values(ConflictCase{"loopback", htonl(INADDR_LOOPBACK)},
                                           ConflictCase{"any_address", htonl(INADDR_ANY)}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(BridgePortsTest, AListenerWithoutAVisibleOwnerStopsTheStartAtTheFirstHeldPort) {
  identity_ = platform::StandinPackageIdentity::packaged(kFamily);
  // Listeners whose owner cannot be opened (pid 0) never count as this package's.
  class OwnerlessTable : public platform::TcpListenerTable {
   public:
    uint32_t get_extended_tcp_table(void* table, uint32_t* size) const override {
      const uint32_t code = snapshot_.get_extended_tcp_table(table, size);
      if (code != platform::kNoError) return code;
      uint32_t count = 0;
      std::memcpy(&count, table, 4);
      auto* rows = static_cast<unsigned char*>(table) + 4;
      for (uint32_t i = 0; i < count; ++i) {
        const uint32_t none = 0;
        std::memcpy(rows + 24 * i + 20, &none, 4);
      }
      return code;
    }

   private:
    CountingTable snapshot_;
  } ownerless;
  ScopedOverride<platform::TcpListenerTable> ownerless_override(ownerless);
  HeldPort first;
  HeldPort second;
  ASSERT_TRUE(first.ok() && second.ok());
  const std::vector<uint16_t> ports = {first.port(), second.port()};
  Status checked = check_msix_bridge_ports(ports);
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error().text(), conflict(first.port()));
}

TEST_F(BridgePortsTest, FreePortsPassAndStayFree) {
  package_as(kFamily);
  const std::vector<uint16_t> ports = {free_port(), free_port()};
  Status checked = check_msix_bridge_ports(ports);
  EXPECT_TRUE(checked.has_value()) << checked.error().text();
  // The probe let go of each port: it can be listened on again at once.
  for (uint16_t port : ports) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int reuse = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0) << port;
    ::close(fd);
  }
}

TEST_F(BridgePortsTest, AnUnknownIdentityStopsTheStartWithTheRefusal) {
  identity_ = platform::StandinPackageIdentity::failing(5);
  const std::vector<uint16_t> ports = {free_port()};
  Status checked = check_msix_bridge_ports(ports);
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error().text(),
            "Cannot establish Windows package identity; refusing shared-profile fallback");
  EXPECT_EQ(table_.calls, 0);
}

TEST(BridgeConflictMessageTest, NamesTheConflictAndThePortError) {
  EXPECT_EQ(msix_bridge_conflict_message(Error(conflict(8787))),
            "MSIX bridge conflict; close the other Nuvra installation before launching this "
            "candidate: MSIX candidate cannot share bridge port 8787; close the other Nuvra "
            "installation first");
}

}  // namespace
}  // namespace nuvra::desktop
