// Tests of netstat's listening rows as the gateway check reads them: IPv4 and IPv6 forms,
// which hosts count as loopback, and which rows belong to the gateway.
#include "tool_launch/gateway_listeners.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace nuvra::tool_launch {
namespace {

struct HostCase {
  const char* host;
  bool loopback;
};

class LoopbackHostTest : public ::testing::TestWithParam<HostCase> {};

TEST_P(LoopbackHostTest, OnlyTheLoopbackNetworksCount) {
  EXPECT_EQ(is_loopback_host(GetParam().host), GetParam().loopback) << GetParam().host;
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, LoopbackHostTest,
    ::testing::Values(HostCase{"127.0.0.1", true}, HostCase{"127.255.3.4", true},
                      HostCase{"::1", true}, HostCase{"::ffff:127.0.0.1", true},
                      HostCase{"::ffff:127.9.9.9", true}, HostCase{"::1%1", true},
                      HostCase{"0.0.0.0", false}, HostCase{"::", false},
                      HostCase{"::ffff:0.0.0.0", false}, HostCase{"::ffff:192.168.1.5", false},
                      HostCase{"192.168.1.5", false}, HostCase{"128.0.0.1", false},
                      HostCase{"::2", false}, HostCase{"::127.0.0.1", false},
                      HostCase{"fe80::1%2", false}, HostCase{"2001:db8::1", false},
                      HostCase{"localhost", false}, HostCase{"", false}));

// As the netstat stand-in prints them, with a header and a row that is not listening.
constexpr std::string_view kNetstat =
    "\r\nActive Connections\r\n\r\n  Proto  Local Address          Foreign Address        State"
    "           PID\r\n"
    "  TCP    127.0.0.1:18889        0.0.0.0:0              LISTENING       100\r\n"
    "  TCP    0.0.0.0:9000           0.0.0.0:0              LISTENING       100\r\n"
    "  TCP    192.168.1.5:18889      0.0.0.0:0              LISTENING       +7\r\n"
    "  TCP    127.0.0.1:5000         0.0.0.0:0              LISTENING       200\r\n"
    "  TCP    127.0.0.1:18889        127.0.0.1:5000         ESTABLISHED     100\r\n"
    "  TCP    [::1]:18889            [::]:0                 LISTENING       100\r\n"
    "  TCP    [::]:18890             [::]:0                 LISTENING       101\r\n"
    "  TCP    [::ffff:127.0.0.1]:7000 [::]:0                LISTENING       101\r\n"
    "  TCP    [::ffff:0.0.0.0]:7001  [::]:0                 LISTENING       0\r\n"
    "  TCP    [fe80::1%2]:18889      [::]:0                 LISTENING       300\r\n"
    "  TCP    [::1]:nope             [::]:0                 LISTENING       1\r\n"
    "  UDP    0.0.0.0:5353           *:*                                    9\n";

TEST(NetstatListenersTest, ReadsBothAddressFormsAndTheirOwners) {
  const std::vector<NetstatListener> rows = parse_netstat_listeners(kNetstat);
  ASSERT_EQ(rows.size(), 9u);
  EXPECT_EQ(rows[0].local, "127.0.0.1:18889");
  EXPECT_EQ(rows[0].host, "127.0.0.1");
  EXPECT_EQ(rows[0].port, 18889);
  EXPECT_EQ(rows[0].pid, 100u);
  EXPECT_EQ(rows[2].pid, 7u);
  EXPECT_EQ(rows[4].local, "[::1]:18889");
  EXPECT_EQ(rows[4].host, "::1");
  EXPECT_EQ(rows[6].host, "::ffff:127.0.0.1");
  EXPECT_EQ(rows[6].port, 7000);
  EXPECT_EQ(rows[7].pid, 0u);
  EXPECT_EQ(rows[8].host, "fe80::1%2");
}

TEST(NetstatListenersTest, TheGatewaysRowsBeyondLoopback) {
  // Its port, whoever holds it, and every socket of its processes.
  EXPECT_EQ(non_loopback_listeners(kNetstat, 18889, {100, 101}),
            (std::vector<std::string>{"0.0.0.0:9000", "192.168.1.5:18889", "[::]:18890",
                                      "[fe80::1%2]:18889"}));
  // Another program's any-address listener is not the gateway's; an owner of 0 is nobody's.
  EXPECT_EQ(non_loopback_listeners(kNetstat, 5000, {200}), std::vector<std::string>{});
  EXPECT_EQ(non_loopback_listeners(kNetstat, 5000, {0}), std::vector<std::string>{});
  EXPECT_EQ(gateway_bind_not_loopback_error({"0.0.0.0:1", "[::]:1"}),
            "gateway_bind_not_loopback: the gateway listened on 0.0.0.0:1, [::]:1; it was stopped");
}

}  // namespace
}  // namespace nuvra::tool_launch
