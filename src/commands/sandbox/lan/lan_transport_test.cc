// The node connection: private addresses only, the pinned certificate, and request/reply lines
// with their limits, status mapping and the watch, against a TLS node on 127.0.0.1.
#include "commands/sandbox/lan/lan_transport.h"

#include <chrono>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "commands/sandbox/lan/lan_test_node.h"
#include "storage_plane/roots.h"
#include "testing/files.h"
#include "testing/test_environment.h"
#include "utils/json_writer.h"

namespace nuvra::commands::sandbox {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using testing::TestNode;
using testing::kOwner;
using testing::unix_now;


// Input tables cover address, certificate, name and reply checks without a network, while the
// fixture makes real TLS connections to test nodes whose handler builds each reply. Results are
// flattened to one text, "data:" plus the JSON or the bare error code, so successes and failures
// fit one comparison. The fixture first writes an account file, because an exchange is watched
// against its owner, and its helpers supply the lease and that watch. A connection lives in a slot
// which a failed exchange empties, so several tests check the slot as well as the result.
std::string outcome(const Result<bj::value>& r) {
  return r ? "data:" + json::write(*r) : r.error().text();
}

TEST(LanAddressTest, OnlyPrivateRanges) {
  const std::pair<const char*, bool> cases[] = {
      {"10.1.2.3", true},       {"172.16.0.1", true},     {"172.31.255.255", true},
      {"172.32.0.1", false},    {"192.168.1.9", true},    {"169.254.3.3", true},
      {"100.64.0.1", true},     {"100.128.0.1", false},   {"127.0.0.1", false},
      {"8.8.8.8", false},       {"fd12::1", true},        {"fc00::1", true},
      {"fe80::1", true},        {"febf::1", true},        {"fec0::1", false},
      {"::1", false},           {"::ffff:10.0.0.1", false}, {"2001:db8::1", false},
      {"not-an-ip", false},
  };
  for (const auto& [ip, expected] : cases) EXPECT_EQ(is_private_lan_address(ip), expected) << ip;
}

TEST(LanAddressTest, CertificateTextAndServerName) {
  Node node{.tls_server_name = "node.lan"};
  node.tls_cert_der_base64 = std::string(32768, 'A');
  EXPECT_TRUE(decode_lan_node_certificate(node));
  // 32,772 is the next multiple of four after the limit, so the text is still well-formed Base64
  // and only its length can refuse it.
  node.tls_cert_der_base64 = std::string(32772, 'A');
  EXPECT_EQ(decode_lan_node_certificate(node).error().text(), "lan_discovery_invalid");
  // In turn: padding left out, a character of the URL-safe alphabet, a space inside the text, and
  // a single character, whose six bits cannot fill one byte.
  for (const char* bad : {"AAA", "AA-A", "AA A", "A==="}) {
    node.tls_cert_der_base64 = bad;
    EXPECT_EQ(decode_lan_node_certificate(node).error().text(), "lan_discovery_invalid") << bad;
  }
  // Valid Base64 but only three bytes, so no real certificate. The good names below still build a
  // configuration, which shows that the results here depend on the name alone.
  node.tls_cert_der_base64 = "AAAA";
  const std::pair<const char*, const char*> names[] = {
      {"node.lan", "ok"},  {"10.0.0.4", "ok"},  {"fd00::4", "ok"},
      {"bad name", "lan_tls_name_invalid"}, {"", "lan_tls_name_invalid"},
      {"-x.lan", "lan_tls_name_invalid"},   {"a..b", "lan_tls_name_invalid"}};
  for (const auto& [name, expected] : names) {
    node.tls_server_name = name;
    auto built = build_lan_tls_config(node);
    EXPECT_EQ(built ? std::string("ok") : built.error().text(), expected) << name;
  }
}

TEST(LanReplyTest, LinesAndStatuses) {
  // A reply may be an object or an array in field order, with data and error optional. Unknown
  // object keys are ignored, but a fourth array element is refused. The status must be an integer
  // from 0 to 65535, so -1, 65536 and 200.0 all fail. A 422 gets a specific text only from a known
  // code inside an error object; a path with a backslash is dropped from the text while the code
  // still counts.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"status":200})", "data:null"},
      {R"({"status":200,"data":{"a":1},"error":"ignored"})", R"(data:{"a":1})"},
      {R"(  [200,[1],null]  )", "data:[1]"},
      {R"([200,[1]])", "data:[1]"},
      {"[200]", "data:null"},
      {"[]", "lan_response_invalid"},
      {R"([200,null,null,4])", "lan_response_invalid"},
      {R"({"status":200,"data":null,"future":[1]})", "data:null"},
      {R"({"status":200} x)", "lan_response_invalid"},
      {R"({"data":1})", "lan_response_invalid"},
      {R"({"status":-1})", "lan_response_invalid"},
      {R"({"status":65536})", "lan_response_invalid"},
      {R"({"status":200.0})", "lan_response_invalid"},
      {R"({"status":403})", "lan_authority_denied"},
      {R"({"status":409})", "lan_remote_changed"},
      {R"({"status":500})", "lan_node_unavailable"},
      {R"({"status":422})", "lan_node_rejected_request"},
      {R"({"status":422,"error":{"code":"nope"}})", "lan_node_rejected_request"},
      {R"({"status":422,"error":"project_limit"})", "lan_node_rejected_request"},
      {R"({"status":422,"error":{"code":"project_too_large"}})",
       "lan_project_limit_1024_files_64_mib"},
      {R"({"status":422,"error":{"code":"project_file_too_large","path":"src/a.bin"}})",
       "lan_file_exceeds_512_kib: src/a.bin"},
      {R"({"status":422,"error":{"code":"project_file_too_large","path":"src\\a.bin"}})",
       "lan_file_exceeds_512_kib"},
      {R"({"status":422,"error":{"code":"unsupported_project_entry","path":7}})",
       "lan_project_file_unavailable"},
  };
  for (const auto& [line, expected] : cases) {
    auto reply = parse_lan_reply(line);
    // Parsing and mapping fail with the same kind of text, so one expected column serves both
    // stages.
    const std::string got =
        reply ? outcome(map_lan_reply(std::move(*reply))) : reply.error().text();
    EXPECT_EQ(got, expected) << line;
  }
}

TEST(LanReplyTest, RecordTexts) {
  // The record layer underneath gives detailed texts, where parse_lan_reply answers
  // "lan_response_invalid" for the same shapes.
  const std::pair<const char*, const char*> cases[] = {
      {"[]", "invalid length 0, expected struct Reply with 3 elements"},
      {R"({"data":1})", "missing field `status`"},
      {R"({"status":70000})", "invalid value: integer `70000`, expected u16"},
  };
  for (const auto& [value, expected] : cases) {
    auto reply = from_json_value<LanReply>(boost::json::parse(value));
    ASSERT_FALSE(reply) << value;
    EXPECT_EQ(reply.error().text(), expected) << value;
  }
  auto status_only = from_json_value<LanReply>(boost::json::parse("[200]"));
  ASSERT_TRUE(status_only);
  // The array form is accepted on input but the object form is written, with the two omitted
  // fields spelled out as null.
  EXPECT_EQ(to_json_text(*status_only), R"({"status":200,"data":null,"error":null})");
}

// Gives each test a state directory with a signed-in account, and helpers that connect and send
// with a valid lease unless told otherwise.
class LanTransportTest : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    fs::create_directories(storage_plane::state_dir());
    // Exchanges pass the owner check only while this file names the expected account. The last
    // test rewrites it to make that check fail.
    nuvra::testing::write_file(storage_plane::state_dir() / "cloud-account.json",
                               R"({"verified":true,"ownerLoginGeneration":"gen-3",)"
                               R"("accountId":"acct-1","deviceId":"dev-9","accessStatus":"a"})");
  }
  LanLeaseView lease(std::int64_t seconds = 100) {
    return LanLeaseView{"run-1", "tok-1", unix_now() + seconds};
  }
  // Without a project check, only the lease or the owner can make the watch end an exchange.
  LanSessionWatch watch() { return LanSessionWatch{.owner = kOwner, .project = nullptr}; }
  Result<bj::value> send(LanConnectionSlot& slot, std::string op, bj::value args = bj::object{},
                         std::int64_t seconds = 100, bool* watch_failed = nullptr) {
    // The lease is made anew for each call, so its seconds count from the sending and not from the
    // connecting.
    return send_lan_request(slot, op, args, lease(seconds), watch(), watch_failed);
  }
  LanConnectionSlot connect(const TestNode& node) {
    auto tls = build_lan_tls_config(node.node());
    EXPECT_TRUE(tls) << tls.error().text();
    // Goes in behind the address check, because the test node listens on loopback, which
    // connect_lan_node refuses.
    auto c = connect_lan_addresses(node.addresses(), *tls, std::chrono::seconds(12));
    EXPECT_TRUE(c) << c.error().text();
    LanConnectionSlot slot;
    if (c) slot.emplace(std::move(*c));
    return slot;
  }
};

TEST_F(LanTransportTest, LoopbackAndUnresolvableHostsAreRefusedBeforeConnecting) {
  TestNode node([](const bj::object&) { return std::string(R"({"status":200})"); });
  // The name has to be resolved before it can be judged, so "localhost" shows that the resolved
  // address is checked and not just the host text.
  for (const char* host : {"127.0.0.1", "localhost"}) {
    Node target = node.node();
    target.host = host;
    auto tls = build_lan_tls_config(target);
    ASSERT_TRUE(tls);
    auto c = connect_lan_node(target, *tls);
    EXPECT_EQ(c ? "connected" : c.error().text(), "lan_address_invalid") << host;
  }
  Node target = node.node();
  // The .invalid top-level domain is reserved and never resolves, so this gives a lookup failure
  // without depending on a real host.
  target.host = "no-such-node.invalid";
  auto tls = build_lan_tls_config(target);
  ASSERT_TRUE(tls);
  auto c = connect_lan_node(target, *tls);
  EXPECT_EQ(c ? "connected" : c.error().text(), "lan_node_unreachable");
  // Counts all three attempts above: none of them may reach the node, even though it is listening.
  EXPECT_EQ(node.connections(), 0);
}

TEST_F(LanTransportTest, OnlyThePinnedCertificateInItsValidityIsTrusted) {
  TestNode node([](const bj::object&) { return std::string(R"({"status":200})"); });
  TestNode expired([](const bj::object&) { return std::string(R"({"status":200})"); },
                   testing::make_test_certificate(-60));
  struct Case {
    Node pinned;
    const TestNode* server;
    std::string expected;
  };
  // Each variant changes one thing: this one keeps the name but pins a different certificate, the
  // next keeps the certificate but expects another name. The expired node is pinned to its own
  // certificate, so only the validity period can fail it.
  Node other = node.node();
  other.tls_cert_der_base64 = base64_encode(testing::make_test_certificate()->der);
  Node wrong_name = node.node();
  wrong_name.tls_server_name = "other.lan";
  const Case cases[] = {
      {node.node(), &node, "connected"},
      {other, &node, "lan_tls_verification_failed"},
      {wrong_name, &node, "lan_tls_verification_failed"},
      {expired.node(), &expired, "lan_tls_verification_failed"},
  };
  for (const auto& c : cases) {
    auto tls = build_lan_tls_config(c.pinned);
    // The configuration builds in every case, so a refusal has to come from the handshake.
    ASSERT_TRUE(tls);
    auto connected = connect_lan_addresses(c.server->addresses(), *tls, std::chrono::seconds(12));
    EXPECT_EQ(connected ? "connected" : connected.error().text(), c.expected)
        << c.pinned.tls_server_name;
  }
}

TEST_F(LanTransportTest, RequestLinesAndTheConnectionAfterEachReply) {
  TestNode node([](const bj::object& request) -> std::string {
    const std::string op(request.at("op").as_string());
    if (op == "a") return R"({"status":200})";
    if (op == "b") return R"({"status":409})";
    if (op == "c") return R"({"status":200,"data":{"n":3}})";
    if (op == "d") return "not json";
    // An empty reply makes the node hang up, which the "gone" request at the end relies on.
    return "";
  });
  LanConnectionSlot slot = connect(node);
  ASSERT_TRUE(slot);
  EXPECT_EQ(outcome(send(slot, "a", bj::object{{"x", 1}})), "data:null");
  EXPECT_EQ(outcome(send(slot, "b")), "lan_remote_changed");
  EXPECT_EQ(outcome(send(slot, "c")), R"(data:{"n":3})");  // the same connection after a 409
  ASSERT_EQ(node.requests().size(), 3u);
  // The request carries the run and the lease token but not the lease's expiry time.
  EXPECT_EQ(json::write(node.requests()[0]),
            R"({"args":{"x":1},"lease":"tok-1","op":"a","run":"run-1"})");
  EXPECT_EQ(node.connections(), 1);

  // Unlike a 409, a reply that cannot be parsed gives the connection up. The next send then fails
  // at once on the empty slot, so the count stays at four: a, b, c and d.
  EXPECT_EQ(outcome(send(slot, "d")), "lan_response_invalid");
  EXPECT_FALSE(slot);
  EXPECT_EQ(outcome(send(slot, "a")), "lan_connection_closed");
  EXPECT_EQ(node.requests().size(), 4u);  // nothing more reached the node

  LanConnectionSlot again = connect(node);
  EXPECT_EQ(outcome(send(again, "gone")), "lan_connection_closed");  // the node hung up
  EXPECT_FALSE(again);
}

TEST_F(LanTransportTest, TheReplyLimitIsTheLineWithoutItsLineFeed) {
  // {"status":200,"data":"..."} is 24 bytes around the text.
  TestNode node([](const bj::object& request) -> std::string {
    // The request names the size of the whole reply line, so the text is that size less the 24
    // bytes around it.
    const std::size_t size = request.at("args").as_object().at("size").to_number<std::size_t>();
    return R"({"status":200,"data":")" + std::string(size - 24, 'z') + R"("})";
  });
  LanConnectionSlot slot = connect(node);
  // 2,097,152 bytes is exactly the limit for this operation, leaving 2,097,128 characters of text.
  // One byte more is refused, and the slot is emptied because the line was not read to its end.
  auto exact = send(slot, "file.read", bj::object{{"size", 2'097'152}});
  ASSERT_TRUE(exact) << exact.error().text();
  EXPECT_EQ(exact->as_string().size(), 2'097'152u - 24);
  auto over = send(slot, "file.read", bj::object{{"size", 2'097'153}});
  EXPECT_EQ(over ? "accepted" : over.error().text(), "lan_response_too_large");
  EXPECT_FALSE(slot);
  // A frame may be larger.
  LanConnectionSlot frames = connect(node);
  // The limit goes by the operation: file.read would refuse these 4,000,000 bytes.
  EXPECT_TRUE(send(frames, "desktop.frame", bj::object{{"size", 4'000'000}}));
}

TEST_F(LanTransportTest, TheWatchEndsAnExchangeWhoseLeaseRunsOut) {
  TestNode node([](const bj::object&) { return std::string("hang"); });
  LanConnectionSlot slot = connect(node);
  bool watch_failed = false;
  // The lease is still valid when the request goes out and ends one second later. The watch looks
  // every 500 ms by default, so it notices during the wait for a reply that does not come.
  EXPECT_EQ(outcome(send(slot, "desktop.launch", bj::object{}, 1, &watch_failed)),
            "lan_lease_expired");
  EXPECT_TRUE(watch_failed);
  EXPECT_FALSE(slot);
}

TEST_F(LanTransportTest, TheWatchEndsAnExchangeOfAnotherAccount) {
  TestNode node([](const bj::object&) { return std::string("hang"); });
  LanConnectionSlot slot = connect(node);
  // Rewritten after connecting, so the open connection belongs to the earlier account. The
  // 100-second lease rules out expiry as the cause.
  nuvra::testing::write_file(storage_plane::state_dir() / "cloud-account.json",
                             R"({"verified":true,"ownerLoginGeneration":"gen-4",)"
                             R"("accountId":"acct-2","deviceId":"dev-9","accessStatus":"a"})");
  bool watch_failed = false;
  EXPECT_EQ(outcome(send(slot, "file.list", bj::object{}, 100, &watch_failed)),
            "lan_account_changed");
  EXPECT_TRUE(watch_failed);
}

}  // namespace
}  // namespace nuvra::commands::sandbox
