// hub_catalog_list, hub_catalog_item_get, hub_release_get, hub_release_package_fetch and
// hub_share_draft_create on head-less nuvra_desktop against a loopback Hub: the reads signed in
// and out with every failure of the labelled read, the fetch with its digest table and nothing
// written when refused, the receipt a cloud Work Pack install accepts after a kill and restart,
// the plugin release install preparation with its checks in their order, share drafts of both
// kinds with their refusals, and secrets of an earlier release moved out of the account file.
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "commands/cloud_account/cloud_account.h"
#include "domain/plugin_hub/hub_packages.h"
#include "domain/plugin_hub/hub_share_drafts.h"
#include "domain/plugins/hub_answer_fixture.h"
#include "storage/read_only_guard.h"
#include "storage_plane/roots.h"
#include "testing/desktop_channel_fixture.h"
#include "testing/fake_oauth_server.h"
#include "utils/hash.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"

namespace nuvra {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace ca = commands::cloud_account;
namespace ph = domain::plugin_hub;
using testing::OAuthScriptedReply;

// One item in the shape the catalog reads are checked on. It carries the key "unknown" and leaves
// out capabilityIds, connectionIds, outputFormats and requiresConfirmation, so a read must drop
// the first and fill in the others. The duplicate-key cases are cut from this text: substr(1)
// takes off the opening brace and insert(1, ...) writes just behind it, so the text must keep
// starting with a brace and hold both "id" and "title".
const char kItem[] =
    R"({"id":"it_1","kind":"workpack_package","slug":"hub-pack","title":"Hub pack",)"
    R"("summary":"S","publisher":{"publisherId":"pub","displayName":"Pub","verified":true},)"
    R"("latestReleaseId":"r1","latestVersion":"1.0.0","trust":"nuvra_verified",)"
    R"("platforms":["linux"],"unknown":{"x":1}})";

// A Work Pack package as the Hub serves it: keys out of order, spaced, 1.50 for 1.5.
const char kServedPackage[] =
    R"({ "version":"1.0.0", "title":"Hub pack", "manifest":{"version":"1.0.0","packageId":"pack.hub",)"
    R"("weight":1.50}, "kind":"workpack_package", "id":"pack.hub",)"
    R"( "schemaVersion":"nuvra.workpack.package.v1" })";

// Runs the desktop against a loopback server that plays the cloud, with the account written to
// storage by the test process itself. Tests choose the account state first and start the desktop
// after it, or kill the running one before they change it. The vault test is the exception: it
// rewrites the account file under a running desktop on purpose.
class HubChannelTest : public testing::DesktopChannelTest {
 protected:
  HubChannelTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}
  void SetUp() override {
    DesktopChannelTest::SetUp();
    // Set before a test calls start_desktop, because a process takes its environment when it is
    // launched.
    env_.set("NUVRA_CLOUD_ORIGIN", hub_.origin());
  }
  // Stores a verified account whose cloud is the loopback server. With with_device false the
  // device id stays empty, which is the state between login and device authorization: the fetch
  // then gets past the login check and is refused for the device. The ASSERT on failure returns
  // from this helper alone, not from the test that called it.
  void sign_in(bool with_device = true) {
    ca::CloudAccountSettings s;
    s.verified = true;
    // The suffix "_live_hub" is repeated in the fetch test, where the Bearer header is compared
    // with the whole key. Change both together.
    s.api_key = std::string(ca::cloud_api_key_prefix()) + "_live_hub";
    s.cloud_base_url = hub_.origin();
    s.account_id = "acct_1";
    if (with_device) s.device_id = "dev_1";
    ASSERT_TRUE(ca::save_cloud_account_with_credentials(s));
  }
  // Sets the release record and its item, both of which a package fetch answers with. Calling it
  // again replaces the earlier answers, which the refusal loop relies on. The arguments are pasted
  // into JSON text as they are, so they must hold no quote or backslash. The default trust,
  // publisher_verified, differs from the nuvra_verified of the item so that a test can tell which
  // of the two was used.
  void serve_release(std::string digest, std::string status = "published",
                     std::string trust = "publisher_verified") {
    hub_.route("/api/hub/releases/r1",
               {200, "application/json",
                R"({"data":{"id":"r1","itemId":"it_1","version":"1.0.0",)"
                R"("schemaVersion":"nuvra.workpack.package.v1","digest":")" +
                    digest + R"(","trust":")" + trust + R"(","status":")" + status + R"("}})"});
    hub_.route("/api/hub/items/it_1", {200, "application/json", kItem});
  }
  // Parses with the project's own reader before hashing, so the spelling of the text does not
  // matter, only its value. The text must be valid JSON, since value() is taken unchecked.
  static std::string digest_of(std::string_view text) {
    return ph::hub_package_digest(json::parse(text).value());
  }
  std::size_t receipts() {
    // A directory iterator throws on a missing directory, and none need exist before the first
    // receipt is written, so absence counts as zero.
    if (!fs::exists(ph::hub_receipts_dir())) return 0;
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(ph::hub_receipts_dir()), fs::directory_iterator()));
  }
  // gtest builds a new fixture for each test, so routes and recorded requests start empty and the
  // request counts below are exact within one test.
  testing::FakeOAuthServer hub_;
};

TEST_F(HubChannelTest, ReadsSignedOutAndTheirFailures) {
  start_desktop();
  // The two scripted answers are used up in order: the first call gets a bare list, the second the
  // same list inside "data". Both must come out as the same value.
  hub_.script("/api/hub/catalog", {200, "application/json", "[" + std::string(kItem) + "]"});
  hub_.script("/api/hub/catalog",
              {200, "application/json", "{\"data\":[" + std::string(kItem) + "]}"});
  const bj::value bare = ok("hub_catalog_list", bj::object{});
  // The padded kind shows up in the request as "a+b%2Fc": the outer spaces are trimmed, the inner
  // one becomes a plus sign and the slash is percent-encoded. Without a kind the request has no
  // query at all.
  const bj::value wrapped = ok("hub_catalog_list", bj::object{{"kind", " a b/c "}});
  EXPECT_EQ(bare, wrapped);
  // An ASSERT, because the comparison below takes element 0 and needs an array with one element.
  ASSERT_TRUE(bare.is_array() && bare.as_array().size() == 1) << bj::serialize(bare);
  // The expected record is kItem without "unknown" and with three empty lists and a false
  // requiresConfirmation added.
  EXPECT_EQ(
      json::write(bare.as_array()[0]),
      json::write(
          json::parse(
              R"({"id":"it_1","kind":"workpack_package","slug":"hub-pack","title":"Hub pack",)"
              R"("summary":"S","publisher":{"publisherId":"pub","displayName":"Pub","verified":true},)"
              R"("latestReleaseId":"r1","latestVersion":"1.0.0","trust":"nuvra_verified",)"
              R"("capabilityIds":[],"connectionIds":[],"outputFormats":[],"platforms":["linux"],)"
              R"("requiresConfirmation":false})")
              .value()));
  auto sent = hub_.requests_to("/api/hub/catalog");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].target, "/api/hub/catalog");
  EXPECT_EQ(sent[1].target, "/api/hub/catalog?kind=a+b%2Fc");
  // Catalog reads work signed out, and then no credential header goes along.
  for (const auto& r : sent) EXPECT_EQ(r.header("authorization"), "");

  // One row for each way the labelled read can fail, and the label in the message changes with the
  // command. The 404 row has a well-formed list as its body, so the status alone must refuse it.
  // The oversized body is one byte past the limit and all spaces, and must be reported as too
  // large, not as bad JSON. A null "data" is a wrong shape, not an empty catalog.
  struct Case {
    const char* command;
    const char* key;
    const char* path;
    OAuthScriptedReply reply;
    std::string error;  // a prefix when it ends in a space
  } cases[] = {
      {"hub_catalog_list",
       nullptr,
       "/api/hub/catalog",
       {404, "application/json", R"({"data":[]})"},
       "读取 Hub 目录失败: HTTP 404 Not Found"},
      {"hub_catalog_list",
       nullptr,
       "/api/hub/catalog",
       {200, "application/json", std::string(ph::kHubBodyLimit + 1, ' ')},
       "读取 Hub 目录响应超过大小限制"},
      {"hub_catalog_list",
       nullptr,
       "/api/hub/catalog",
       {200, "application/json", "{"},
       "解析读取 Hub 目录响应失败: "},
      {"hub_catalog_list",
       nullptr,
       "/api/hub/catalog",
       {200, "application/json", R"({"data":null})"},
       "读取 Hub 目录响应格式无效: "},
      {"hub_catalog_item_get",
       "itemId",
       "/api/hub/items/it_1",
       {200, "application/json", R"({"id":"it_1"})"},
       "读取 Hub 项目响应格式无效: "},
      {"hub_catalog_item_get",
       "itemId",
       "/api/hub/items/it_1",
       {500, "text/plain", "down"},
       "读取 Hub 项目失败: HTTP 500 Internal Server Error"},
      {"hub_release_get",
       "releaseId",
       "/api/hub/releases/it_1",
       {200, "application/json", R"({"data":{"id":"r"}})"},
       "读取 Hub 版本响应格式无效: "},
      {"hub_release_get",
       "releaseId",
       "/api/hub/releases/it_1",
       {403, "application/json", "{}"},
       "读取 Hub 版本失败: HTTP 403 Forbidden"},
      // A record the Hub names a key of twice is refused, bare, enveloped or in a list.
      {"hub_catalog_item_get",
       "itemId",
       "/api/hub/items/it_1",
       {200, "application/json", R"({"title":"Other",)" + std::string(kItem).substr(1)},
       "读取 Hub 项目响应格式无效: duplicate field `title` at line 1 column "},
      {"hub_catalog_list",
       nullptr,
       "/api/hub/catalog",
       {200, "application/json",
        R"({"data":[)" + std::string(kItem).insert(1, R"("id":"it_0",)") + "]}"},
       "读取 Hub 目录响应格式无效: duplicate field `id` at line 1 column "},
      {"hub_release_get",
       "releaseId",
       "/api/hub/releases/it_1",
       {200, "application/json",
        R"({"data":{"id":"r1","itemId":"it_1","version":"1.0.0","version":"2.0.0",)"
        R"("schemaVersion":"nuvra.workpack.package.v1","digest":"","trust":"nuvra_verified",)"
        R"("status":"published"}})"},
       "读取 Hub 版本响应格式无效: duplicate field `version` at line 1 column "},
  };
  for (const Case& c : cases) {
    // One answer is scripted for the one request each row makes, so a row that sent no request
    // would leave its answer for the next row on the same path.
    hub_.script(c.path, c.reply);
    bj::object args;
    // All rows with an argument pass "it_1", the release rows too, which is why their path ends in
    // releases/it_1.
    if (c.key != nullptr) args[c.key] = "it_1";
    const std::string error = refused(c.command, args);
    // Messages that end in a space are followed by the parser's own detail, which is not pinned
    // here. The size check makes sure that some detail does follow, so a bare label does not pass.
    if (c.error.ends_with(' ')) {
      EXPECT_TRUE(error.starts_with(c.error) && error.size() > c.error.size())
          << c.command << ": " << error;
    } else {
      EXPECT_EQ(error, c.error) << c.command;
    }
  }
  // Signed out, the fetch is refused before anything is sent.
  const std::size_t before = hub_.requests().size();
  EXPECT_EQ(refused("hub_release_package_fetch", bj::object{{"releaseId", "r1"}}),
            "Nuvra Cloud login is required to download or install Hub Work Packs");
  // The request count is unchanged, so the login check runs on local state before the release is
  // even looked up.
  EXPECT_EQ(hub_.requests().size(), before);
}

TEST_F(HubChannelTest, FetchChecksTheDigestAndTheReceiptOutlivesARestart) {
  // The key is there and the device is not, so this gets past the login refusal of the previous
  // test and reaches the next check.
  sign_in(/*with_device=*/false);
  start_desktop();
  EXPECT_EQ(refused("hub_release_package_fetch", bj::object{{"releaseId", "r1"}}),
            "Nuvra Desktop device authorization is required to download or install Hub Work Packs");
  ::kill(pid_, SIGKILL);
  (void)testing::wait_exit_code(pid_);
  // The process has been reaped and the system may give its number to another one, so the old pid
  // must not be kept or signalled again.
  pid_ = -1;
  // Written while no desktop is running, so the next start reads the account complete with its
  // device.
  sign_in();
  start_desktop();

  // Computed from the spaced, unordered text with 1.50 in it, and later required of packages
  // written in other ways.
  const std::string digest = digest_of(kServedPackage);
  hub_.route("/api/hub/releases/r1/package", {200, "application/json", kServedPackage});
  // Each row breaks one thing only. The digest rows are published and nuvra_verified, so just the
  // digest can refuse them; the other two carry the right digest, so just the status or the trust
  // can.
  struct Case {
    const char* name;
    std::string release_digest;
    std::string status, trust;
    std::string error;
  } refusals[] = {
      {"wrong digest", "sha256:" + std::string(64, 'a'), "published", "nuvra_verified",
       "Hub 包 SHA-256 与 release 不一致"},
      {"upper-case digest", "sha256:" + std::string(digest.substr(7).size(), 'A'), "published",
       "nuvra_verified", "Hub 包 SHA-256 与 release 不一致"},
      {"not published", digest, "review", "nuvra_verified", "Hub 版本尚未发布或未通过信任审核"},
      {"attested only", digest, "published", "community_publisher_attested",
       "Hub 版本尚未发布或未通过信任审核"},
  };
  for (const Case& c : refusals) {
    serve_release(c.release_digest, c.status, c.trust);
    EXPECT_EQ(refused("hub_release_package_fetch", bj::object{{"releaseId", "r1"}}), c.error)
        << c.name;
  }
  // Counted after all four refusals: a receipt may be written only once the release and the digest
  // have passed, or a refused package would leave something an install could name.
  EXPECT_EQ(receipts(), 0u);

  // The digest of the canonical text: the same for the package written any other way.
  const std::string same_package[] = {
      R"({"id":"pack.hub","kind":"workpack_package","manifest":{"packageId":"pack.hub","version":"1.0.0","weight":1.5},)"
      R"("schemaVersion":"nuvra.workpack.package.v1","title":"Hub pack","version":"1.0.0"})",
      R"({"data":{"schemaVersion":"nuvra.workpack.package.v1","id":"pack.hub","version":"1.0.0","kind":"workpack_package",)"
      R"("title":"Hub pack","manifest":{"weight":15e-1,"version":"1.0.0","packageId":"pack.hub"}}})",
  };
  // The release keeps the digest of kServedPackage while the package is served in two other
  // spellings: sorted with 1.5, then inside "data" with 15e-1. Both are the same number and the
  // same record, so both must match.
  serve_release(digest);
  for (const std::string& served : same_package) {
    hub_.route("/api/hub/releases/r1/package", {200, "application/json", served});
    const bj::value fetched = ok("hub_release_package_fetch", bj::object{{"releaseId", "r1"}});
    ASSERT_TRUE(fetched.is_object()) << served;
    EXPECT_EQ(fetched.at("digest"), digest.c_str());
  }
  // A blank release digest takes any package; the receipt keeps the computed one.
  serve_release("  ");
  // The loop left the enveloped spelling on this route, so the first one is put back.
  hub_.route("/api/hub/releases/r1/package", {200, "application/json", kServedPackage});
  // The padded id is trimmed before it goes into the path; otherwise the routes for r1 would not
  // answer.
  const bj::value fetched = ok("hub_release_package_fetch", bj::object{{"releaseId", " r1 "}});
  ASSERT_TRUE(fetched.is_object());
  EXPECT_EQ(fetched.at("trust"), "publisher_verified");
  EXPECT_EQ(fetched.at("item").at("id"), "it_1");
  // The release record is returned as the Hub gave it, two spaces included. The blank is not
  // replaced by the computed digest here.
  EXPECT_EQ(fetched.at("release").at("digest"), "  ");
  // Two fetches in the loop and the one above. The same package fetched again adds a receipt of
  // its own instead of reusing the earlier one.
  EXPECT_EQ(receipts(), 3u);
  for (const auto& r : hub_.requests_to("/api/hub/releases/r1/package")) {
    EXPECT_EQ(r.header("authorization"),
              "Bearer " + std::string(ca::cloud_api_key_prefix()) + "_live_hub");
  }
  // Taken out before the desktop is killed, since the next process has to find the receipt on disk
  // by this id alone.
  const std::string receipt_id(fetched.at("receiptId").as_string());

  ::kill(pid_, SIGKILL);
  (void)testing::wait_exit_code(pid_);
  pid_ = -1;
  // Started without another sign_in: the account has to survive the kill as the receipt does.
  start_desktop();
  const bj::value package = fetched.at("package");
  bj::value installed = ok("work_pack_registry_install",
                           bj::object{{"input", bj::object{{"package", package},
                                                           {"source", "cloud"},
                                                           {"hubReceiptId", receipt_id}}}});
  ASSERT_TRUE(installed.is_object()) << bj::serialize(installed);
  // The item says nuvra_verified and the release says publisher_verified. The installed pack must
  // carry the trust of the release that was fetched, never the higher one of the item.
  EXPECT_EQ(bj::serialize(installed).find("nuvra_verified"), std::string::npos);
  EXPECT_NE(bj::serialize(installed).find("publisher_verified"), std::string::npos)
      << bj::serialize(installed);
  // The item id and the release id, joined, tie the installed pack to where it came from.
  EXPECT_NE(bj::serialize(installed).find("hub:it_1:r1"), std::string::npos)
      << bj::serialize(installed);
  // A package changed after the fetch does not match its receipt.
  bj::value changed = package;
  // This alone changes the digest. The version set on the next line is the value it already had.
  changed.as_object()["title"] = "Other";
  changed.as_object()["version"] = "1.0.0";
  // The receipt is the one the install above has used. The refusal names the digest, so the
  // receipt is still found and it is the package that fails.
  EXPECT_EQ(refused("work_pack_registry_install",
                    bj::object{{"input", bj::object{{"package", changed},
                                                    {"source", "cloud"},
                                                    {"hubReceiptId", receipt_id}}}}),
            "Hub 安装 receipt 与包 SHA-256 不一致");

  // Without its cloud credential the account is signed out for the install as for the fetch,
  // though it still names its account and its device.
  ::kill(pid_, SIGKILL);
  (void)testing::wait_exit_code(pid_);
  pid_ = -1;
  // Everything but api_key is filled in, so the refusal below can come only from the missing
  // credential.
  ca::CloudAccountSettings keyless;
  keyless.verified = true;
  keyless.cloud_base_url = hub_.origin();
  keyless.account_id = "acct_1";
  keyless.device_id = "dev_1";
  ASSERT_TRUE(ca::save_cloud_account_with_credentials(keyless));
  start_desktop();
  // The package is still the changed one, which would fail on its digest. Getting the login
  // message instead shows that the account is checked before the receipt is compared.
  EXPECT_EQ(refused("work_pack_registry_install",
                    bj::object{{"input", bj::object{{"package", changed},
                                                    {"source", "cloud"},
                                                    {"hubReceiptId", receipt_id}}}}),
            "Nuvra Cloud login is required to download or install Hub Work Packs");
}

// "-0" has neither fraction nor exponent: the canonical text holds the integer 0, so a release
// digest over the package written with 0 takes it, in an object and in an array alike, and the
// install finds the package it gets back from the fetch the one its receipt names. A share
// draft of the same package has the same digest.
TEST_F(HubChannelTest, ANegativeZeroIsTheIntegerZeroOfTheCanonicalText) {
  sign_in();
  start_desktop();
  // Hashed from canonical text written out by hand, keys sorted and no spaces, and not through
  // hub_package_digest, so a mistake in the canonical form cannot cancel itself out.
  const std::string digest =
      "sha256:" +
      sha256_hex_of_bytes(
          R"({"id":"pack.zero","kind":"workpack_package","manifest":{"n":0,"packageId":"pack.zero",)"
          R"("version":"1.0.0","w":[0,1]},"schemaVersion":"nuvra.workpack.package.v1",)"
          R"("title":"Zero","version":"1.0.0"})");
  // The first placeholder in the text is the one in "w", hence the arguments in the order w, n.
  // Doubled braces are how fmt writes a single one.
  const auto served = [](std::string_view n, std::string_view w) {
    return fmt::format(
        R"({{"version":"1.0.0","id":"pack.zero","kind":"workpack_package","title":"Zero",)"
        R"("schemaVersion":"nuvra.workpack.package.v1","manifest":{{"w":[{},1],"n":{},)"
        R"("version":"1.0.0","packageId":"pack.zero"}}}})",
        w, n);
  };
  serve_release(digest);
  bj::value fetched;
  // The last one fetched, with both zeros negative, is the one installed.
  for (const auto& [n, w] :
       {std::pair{"0", "0"}, std::pair{"0", "-0"}, std::pair{"-0", "0"}, std::pair{"-0", "-0"}}) {
    // Four spellings under one release digest: the zero as a member and the zero in the array are
    // made negative separately and then together, so each place is covered by itself.
    hub_.route("/api/hub/releases/r1/package", {200, "application/json", served(n, w)});
    fetched = ok("hub_release_package_fetch", bj::object{{"releaseId", "r1"}});
    ASSERT_TRUE(fetched.is_object()) << n << " " << w;
    EXPECT_EQ(fetched.at("digest"), digest.c_str()) << n << " " << w;
  }
  // Sends back the package as the fetch answered it. Its digest is computed anew for the install,
  // so the round trip must not turn the zero into something else.
  const bj::value installed =
      ok("work_pack_registry_install",
         bj::object{{"input", bj::object{{"package", fetched.at("package")},
                                         {"source", "cloud"},
                                         {"hubReceiptId", fetched.at("receiptId")}}}});
  EXPECT_TRUE(installed.is_object()) << bj::serialize(installed);

  // Sent as raw text, because a value built in the test would already have lost the spelling "-0"
  // that is being tested.
  const bj::value draft =
      ok_text("hub_share_draft_create",
              R"({"input":{"kind":"workpack_package","package":)" + served("-0", "-0") + "}}");
  ASSERT_TRUE(draft.is_object());
  EXPECT_EQ(draft.at("digest"), digest.c_str());
}

// "-0.0" has a fraction: the float's text, kept apart from the integer 0 by the fetch, the draft
// and the install alike, whether "-0" stands beside it or not.
TEST_F(HubChannelTest, AFloatNegativeZeroKeepsItsFractionInTheCanonicalText) {
  sign_in();
  start_desktop();
  const auto served = [](std::string_view n, std::string_view w) {
    return fmt::format(
        R"({{"version":"1.0.0","id":"pack.zero","kind":"workpack_package","title":"Zero",)"
        R"("schemaVersion":"nuvra.workpack.package.v1","manifest":{{"w":[{},1],"n":{},)"
        R"("version":"1.0.0","packageId":"pack.zero"}}}})",
        w, n);
  };
  bj::value fetched;
  // In the canonical text n stays "-0.0" while the zero in w is a plain 0, so the two kinds of
  // zero are told apart within one package.
  const std::string float_digest =
      "sha256:" +
      sha256_hex_of_bytes(
          R"({"id":"pack.zero","kind":"workpack_package","manifest":{"n":-0.0,)"
          R"("packageId":"pack.zero","version":"1.0.0","w":[0,1]},)"
          R"("schemaVersion":"nuvra.workpack.package.v1","title":"Zero","version":"1.0.0"})");
  serve_release(float_digest);
  // "-0.0", "-0e0" and "-0.00" are all the negative float zero and give one canonical text. A "-0"
  // in w next to them still counts as the integer 0.
  for (const auto& [n, w] : {std::pair{"-0.0", "0"}, std::pair{"-0.0", "-0"},
                             std::pair{"-0e0", "-0"}, std::pair{"-0.00", "0"}}) {
    SCOPED_TRACE(std::string(n) + " " + w);
    hub_.route("/api/hub/releases/r1/package", {200, "application/json", served(n, w)});
    fetched = ok("hub_release_package_fetch", bj::object{{"releaseId", "r1"}});
    ASSERT_TRUE(fetched.is_object());
    EXPECT_EQ(fetched.at("digest"), float_digest.c_str());
    const bj::value float_draft =
        ok_text("hub_share_draft_create",
                R"({"input":{"kind":"workpack_package","package":)" + served(n, w) + "}}");
    ASSERT_TRUE(float_draft.is_object());
    EXPECT_EQ(float_draft.at("digest"), float_digest.c_str());
  }
  // The receipt comes from the last fetch, served with "-0.00" and "0", while the package is sent
  // here with "-0.0" and "-0". They match because the receipt is held to the digest and not to the
  // spelling. It goes as raw text so that these spellings reach the desktop.
  const bj::value float_installed =
      ok_text("work_pack_registry_install", R"({"input":{"source":"cloud","hubReceiptId":")" +
                                                std::string(fetched.at("receiptId").as_string()) +
                                                R"(","package":)" + served("-0.0", "-0") + "}}");
  EXPECT_TRUE(float_installed.is_object()) << bj::serialize(float_installed);
}

TEST_F(HubChannelTest, InstallPreparationFromASignedDescriptor) {
  namespace dp = domain::plugins;
  dp::HubKey key;
  dp::HubAnswer answer(key);
  // The ETag is the digest of the canonical descriptor bytes, in the quotes that HTTP requires
  // around an entity tag.
  const std::string etag =
      "\"sha256:" + sha256_hex_of_bytes(dp::descriptor_canonical_bytes(answer.descriptor_)) + "\"";
  start_desktop();
  // Signed out and with a blank release id at once: the login refusal wins, so the id is not what
  // is looked at first.
  EXPECT_EQ(refused("hub_plugin_release_prepare_install", bj::object{{"releaseId", "  "}}),
            "Nuvra Cloud login is required to download or install Hub Work Packs");
  ::kill(pid_, SIGKILL);
  (void)testing::wait_exit_code(pid_);
  pid_ = -1;
  sign_in();
  start_desktop();
  const std::string path = "/api/hub/releases/rel-1/descriptor";
  hub_.script(path, {200, "application/json", answer.body(), {}, {{"ETag", etag}}});
  const bj::value plan =
      ok("hub_plugin_release_prepare_install", bj::object{{"releaseId", "rel-1"}});
  ASSERT_TRUE(plan.is_object());
  EXPECT_EQ(plan.at("pluginId"), "acme.notes");
  EXPECT_EQ(plan.at("trust"), "community_publisher_attested");
  EXPECT_EQ(plan.at("resultingLifecycle"), "needs-review");
  EXPECT_EQ(plan.at("publisherKeyFingerprint").as_string(), key.state().fingerprint);
  // Bytes changed after signing: the digest no longer holds, and nothing was fetched besides.
  answer.after = [](bj::object& data) {
    data["descriptor"].as_object()["artifact"].as_object()["url"] = "https://evil.example/p.zip";
  };
  // The ETag is still that of the descriptor as signed, so header and body now disagree about the
  // artifact link.
  hub_.script(path, {200, "application/json", answer.body(), {}, {{"ETag", etag}}});
  EXPECT_EQ(refused("hub_plugin_release_prepare_install", bj::object{{"releaseId", "rel-1"}}),
            "hub_plugin_descriptor_digest_mismatch");
  // Just the two descriptor reads. The signed-out attempt sent nothing, and neither the good plan
  // nor the refused one downloaded the artifact.
  EXPECT_EQ(hub_.requests().size(), 2u);
  EXPECT_FALSE(fs::exists(storage_plane::components_dir() / "hub"));

  // The checks in their fixed order: the parsed answer is held to the value rules, the links
  // and the compatibility come before the digest.
  using Edit = std::function<void(dp::HubAnswer&)>;
  // Wraps an edit of the answer's JSON so that it runs through the "after" hook. The other rows
  // change descriptor_ directly, and as the ETag is computed from descriptor_, it follows those
  // edits but not the ones made here.
  const auto data_edit = [](std::function<void(bj::object&)> f) {
    return [f](dp::HubAnswer& a) { a.after = f; };
  };
  // Returns a reference into the answer, so what a row erases or sets is changed in place.
  const auto release = [](bj::object& d) -> bj::object& { return d["release"].as_object(); };
  struct Case {
    const char* what;
    Edit edit;
    std::string_view error;
  } cases[] = {
      {"no publication time", data_edit([&](bj::object& d) { release(d).erase("publishedAt"); }),
       dp::kHubDescriptorInvalid},
      {"a null publication time",
       data_edit([&](bj::object& d) { release(d)["publishedAt"] = nullptr; }),
       dp::kHubDescriptorInvalid},
      {"an empty release item", data_edit([&](bj::object& d) { release(d)["itemId"] = ""; }),
       dp::kHubDescriptorInvalid},
      {"an empty publisher slug",
       data_edit([](bj::object& d) { d["publisher"].as_object()["slug"] = ""; }),
       dp::kHubDescriptorInvalid},
      {"an empty summary", [](dp::HubAnswer& a) { a.descriptor_.plugin.summary.clear(); },
       dp::kHubDescriptorInvalid},
      {"an empty license", [](dp::HubAnswer& a) { a.descriptor_.plugin.license.clear(); },
       dp::kHubDescriptorInvalid},
      {"an empty security contact",
       [](dp::HubAnswer& a) { a.descriptor_.plugin.security_contact.clear(); },
       dp::kHubDescriptorInvalid},
      {"an empty issues link", [](dp::HubAnswer& a) { a.descriptor_.plugin.issues_url.clear(); },
       dp::kHubArtifactUrlInvalid},
      // A host whose last label is a number is an IPv4 address, in any of its written forms.
      {"an artifact on the loopback written short",
       [](dp::HubAnswer& a) { a.descriptor_.artifact.url = "https://127.1/p.zip"; },
       dp::kHubArtifactUrlInvalid},
      {"an artifact on the loopback as one number",
       [](dp::HubAnswer& a) { a.descriptor_.artifact.url = "https://2130706433./p.zip"; },
       dp::kHubArtifactUrlInvalid},
      {"a source link to a private address in hexadecimal",
       [](dp::HubAnswer& a) { a.descriptor_.plugin.source_url = "https://0xa.0x1.2.3/src"; },
       dp::kHubArtifactUrlInvalid},
      {"a source link to a host that is no address",
       [](dp::HubAnswer& a) { a.descriptor_.plugin.source_url = "https://1.2.3.4.5/src"; },
       dp::kHubArtifactUrlInvalid},
      {"a source link to an internal host that starts like an address",
       [](dp::HubAnswer& a) { a.descriptor_.plugin.source_url = "https://8.8.8.8.internal/"; },
       dp::kHubArtifactUrlInvalid},
      {"no platform and another digest",
       [&](dp::HubAnswer& a) {
         // Two things are wrong at once, the empty platform list and the digest set on the next
         // line. The error must be the compatibility one, which fixes the order of the two checks.
         a.descriptor_.compatibility.platforms.clear();
         a.after = [](bj::object& d) { d["descriptorDigest"] = "sha256:" + std::string(64, 'c'); };
       },
       dp::kHubReleaseIncompatible},
  };
  for (const Case& c : cases) {
    // A new answer for each row, signed with the same key, so that edits do not pile up from one
    // row to the next.
    dp::HubAnswer edited(key);
    c.edit(edited);
    const std::string edited_etag =
        "\"sha256:" + sha256_hex_of_bytes(dp::descriptor_canonical_bytes(edited.descriptor_)) +
        "\"";
    hub_.script(path, {200, "application/json", edited.body(), {}, {{"ETag", edited_etag}}});
    EXPECT_EQ(refused("hub_plugin_release_prepare_install", bj::object{{"releaseId", "rel-1"}}),
              c.error)
        << c.what;
  }
}

// Secrets an earlier release left in the account file move into the vault at the first read of
// the account, a Hub command's included: after it the file no longer holds them, and the key
// still signs the fetch.
TEST_F(HubChannelTest, AHubCommandMovesPlaintextSecretsIntoTheVault) {
  start_desktop();
  // Differs from the key sign_in stores, so the Bearer check below can match only a key that came
  // out of this file.
  const std::string key = std::string(ca::cloud_api_key_prefix()) + "_live_plain";
  const std::string gateway_token = "gw-token-in-the-clear";
  const fs::path file = storage_plane::state_dir() / "cloud-account.json";
  const std::string digest = digest_of(kServedPackage);
  hub_.route("/api/hub/releases/r1/package", {200, "application/json", kServedPackage});
  hub_.route("/api/hub/catalog", {200, "application/json", "[" + std::string(kItem) + "]"});
  serve_release(digest);
  // Three commands that reach the account by different routes. Only the second asks the Hub for a
  // package, which the counts below depend on.
  struct Case {
    const char* command;
    bj::object args;
  } cases[] = {
      {"hub_catalog_list", bj::object{}},
      {"hub_release_package_fetch", bj::object{{"releaseId", "r1"}}},
      {"hub_share_draft_create",
       bj::object{{"input",
                   bj::object{{"kind", "workpack_package"},
                              {"package", bj::object{{"schemaVersion", "nuvra.workpack.package.v1"},
                                                     {"kind", "workpack_package"},
                                                     {"id", "pack.one"},
                                                     {"version", "1.0.0"},
                                                     {"manifest", bj::object{}}}}}}}},
  };
  for (const Case& c : cases) {
    fs::create_directories(file.parent_path());
    // Puts the secrets back in the clear for each command, over what the previous round left. The
    // stream is a temporary and closes at the end of the statement, so the text is on disk before
    // the command runs.
    std::ofstream(file)
        << R"({"verified":true,"accountId":"acct_1","deviceId":"dev_1","cloudBaseUrl":")"
        << hub_.origin() << R"(","apiKey":")" << key << R"(","hasGateway":true,)"
        << R"("gatewayBaseUrl":"https://gw.example.test","gatewayToken":")" << gateway_token
        << R"("})";
    std::ofstream(ca::cloud_account_marker_path()) << "owned";
    // Whichever reader of the account comes first moves the secrets, the desktop's own
    // background readers of the connection registry included; the command must work either way
    // and leave none in the clear.
    const std::size_t sent = hub_.requests_to("/api/hub/releases/r1/package").size();
    ok(c.command, c.args);
    std::ifstream in(file);
    const std::string stored((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
    EXPECT_EQ(stored.find(key), std::string::npos) << c.command << ": " << stored;
    EXPECT_EQ(stored.find(gateway_token), std::string::npos) << c.command << ": " << stored;
    // The file must hold a reference in place of the secrets. Their absence alone would also be
    // true of a file that had simply lost them.
    EXPECT_NE(stored.find("\"credentialRef\""), std::string::npos) << c.command << ": " << stored;
    EXPECT_EQ(ok("get_cloud_credential_storage_status", bj::object{}),
              (bj::object{{"mode", "installed"}, {"state", "ready"}, {"hasCredentials", true}}))
        << c.command;
    const auto fetches = hub_.requests_to("/api/hub/releases/r1/package");
    // Holds only for the command that fetched. The total after the loop makes sure that this
    // branch was taken once and did not pass by being skipped.
    if (fetches.size() > sent) {
      EXPECT_EQ(fetches.back().header("authorization"), "Bearer " + key);
    }
  }
  EXPECT_EQ(hub_.requests_to("/api/hub/releases/r1/package").size(), 1u);
}

TEST_F(HubChannelTest, ShareDraftsOfBothKinds) {
  start_desktop();
  // Has a title, which the work pack below lacks: a draft takes the title where there is one and
  // otherwise the id, "Flow" here and "pack.one" there.
  const bj::object workflow{{"schemaVersion", "nuvra.workflow.package.v1"},
                            {"kind", "workflow_template"},
                            {"id", "flow.one"},
                            {"version", "2.0.0"},
                            {"title", "Flow"},
                            {"manifest", bj::object{}}};
  // The manifest keys are out of order, so the draft's digest has to come from the canonical text.
  const bj::object workpack{{"schemaVersion", "nuvra.workpack.package.v1"},
                            {"kind", "workpack_package"},
                            {"id", "pack.one"},
                            {"version", "1.0.0"},
                            {"manifest", bj::object{{"b", 1}, {"a", 2}}}};
  // The first kind is padded with spaces and must still match the package's own
  // "workflow_template".
  for (const auto& [kind, package] :
       {std::pair{" workflow_template ", workflow}, std::pair{"workpack_package", workpack}}) {
    const bj::value draft =
        ok("hub_share_draft_create",
           bj::object{{"input", bj::object{{"kind", kind}, {"package", package}}}});
    ASSERT_TRUE(draft.is_object()) << kind;
    EXPECT_EQ(draft.at("status"), "local_draft");
    EXPECT_EQ(draft.at("title"), package.contains("title") ? "Flow" : "pack.one");
    EXPECT_EQ(draft.at("digest").as_string(), ph::hub_package_digest(package));
    EXPECT_TRUE(fs::exists(std::string(draft.at("draftPath").as_string())));
    // No account stored: the portal of the default account record, the cloud's own address.
    EXPECT_TRUE(draft.at("portalUrl")
                    .as_string()
                    .starts_with(hub_.origin() + "/hub/share?source=nuvra_desktop&kind="))
        << draft.at("portalUrl");
  }
  // A valid package offered under the other kind: the kind asked for is compared with the one the
  // package names.
  EXPECT_EQ(refused("hub_share_draft_create",
                    bj::object{{"input",
                                bj::object{{"kind", "workflow_template"}, {"package", workpack}}}}),
            "Hub share 包类型与目标类型不一致");

  // Opening the file for writing does not create its directory, and without the file the draft
  // below would not be refused.
  fs::create_directories(storage::state_system_mode_path().parent_path());
  std::ofstream(storage::state_system_mode_path()) << R"({"readOnly":true})";
  // The same input gave a draft in the loop above, so only the read-only mode, switched on while
  // the desktop runs, can refuse it. The message ends with the name of the refused operation.
  EXPECT_EQ(refused("hub_share_draft_create",
                    bj::object{{"input",
                                bj::object{{"kind", "workpack_package"}, {"package", workpack}}}}),
            std::string(storage::kReadOnlyRefusal) + "hub.share_draft.create");
}

}  // namespace
}  // namespace nuvra
