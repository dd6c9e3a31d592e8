// The run trigger envelope, the user memory scope and the Hub install receipt check.
#include "domain/workflow/workflow_shared_pieces.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "domain/plugin_hub/hub_packages.h"
#include "storage_plane/roots.h"
#include "testing/files.h"
#include "testing/test_environment.h"
#include "utils/hash.h"
#include "utils/json_reader.h"
#include "utils/time.h"

namespace nuvra::domain::workflow {
namespace {

namespace bj = boost::json;
using plugin_hub::hub_package_digest;
using plugin_hub::hub_receipt_file_name;

// Exercises the trigger envelope, the receipt file name and digest, and the receipt check, whose
// login, file, trust, expiry, identity and digest failures are each provoked. The receipt test
// pins the clock and rewrites one receipt file under the components directory before each check.
// Its steps build on one another: the login and missing-file checks must run before the first
// receipt is written.
class SharedPiecesTest : public nuvra::testing::TestEnvironment {};

TEST_F(SharedPiecesTest, RunTriggerEnvelope) {
  // The padded upper-case status shows that spaces are trimmed and the case is kept.
  auto a = workflow_run_trigger_envelope("run_1", "wf_1", "  FAILED ", std::nullopt, std::nullopt,
                                         bj::object{{"n", 1}});
  EXPECT_EQ(a.envelope_id, "trigger:workflow-run:run_1");
  EXPECT_EQ(a.source_kind, "workflowRun");
  EXPECT_EQ(a.source_id, "run_1");
  EXPECT_EQ(a.event_type, "workflow.run.FAILED");
  EXPECT_TRUE(a.occurred_at.ends_with("+00:00")) << a.occurred_at;
  EXPECT_EQ(a.company_id, std::nullopt);
  EXPECT_EQ(a.project_id, std::nullopt);
  EXPECT_EQ(a.workflow_id, "wf_1");
  EXPECT_EQ(a.metadata, bj::value(bj::object{{"n", 1}}));
  // The same run with another status must keep the envelope id; the null payload shows that
  // metadata need not be an object.
  auto b = workflow_run_trigger_envelope("run_1", "wf_1", "success", "co", "pr", nullptr);
  EXPECT_EQ(b.envelope_id, a.envelope_id);
  EXPECT_EQ(b.company_id, "co");
  EXPECT_EQ(b.project_id, "pr");
}

TEST_F(SharedPiecesTest, HubReceiptFileNameAndDigest) {
  // The space becomes "+", the slash "%2F" and the two UTF-8 bytes of "é" become "%C3%A9", while
  // "*" stays. The encoded slash keeps the id one file name instead of a path.
  EXPECT_EQ(hub_receipt_file_name("a b/c*é"), "a+b%2Fc*%C3%A9.json");
  // The two texts differ in key order only, at the top, in a nested object and inside an array, so
  // the digest must not depend on it.
  EXPECT_EQ(
      hub_package_digest(json::parse(R"({"b":1,"a":{"y":2,"x":[3,{"q":1,"p":0}]}})").value()),
      hub_package_digest(json::parse(R"({"a":{"x":[3,{"p":0,"q":1}],"y":2},"b":1})").value()));
  EXPECT_NE(hub_package_digest(json::parse(R"({"a":1})").value()),
            hub_package_digest(json::parse(R"({"a":2})").value()));
  // Fixes the format: "sha256:" and the hash of the compact JSON text without spaces. Receipts
  // already on disk would stop matching if this changed.
  EXPECT_EQ(hub_package_digest(json::parse(R"({"a":1})").value()),
            "sha256:" + sha256_hex_of_bytes(R"({"a":1})"));
}

TEST_F(SharedPiecesTest, HubReceiptChecks) {
  // The login cases below blank the first or the third of these fields to get the two different
  // refusals.
  const plugin_hub::HubAccount signed_in{"key", true, "device", "", ""};
  const bj::value package = json::parse(R"({"id":"pkg","version":"1.0","manifest":{}})").value();
  // The half second makes sure that fractions count in the expiry comparison.
  const Timestamp at = parse_rfc3339("2026-05-01T10:00:00.5+00:00").value();
  ManualClock clock(at);
  ScopedClockForTesting use(clock);
  // Takes trust, expiry and digest in that order, while the format string uses the digest first.
  // The file name is the encoded form of the id "r 1", and doubled braces are fmt's escape for
  // single ones.
  auto write = [&](std::string_view trust, std::string_view expires, std::string_view digest) {
    nuvra::testing::write_file(
        storage_plane::components_dir() / "hub" / "receipts" / "r+1.json",
        fmt::format(R"({{"schemaVersion":1,"receiptId":"r 1","itemId":"i","releaseId":"rel",)"
                    R"("packageId":"pkg","version":"1.0","digest":"{}","trust":"{}",)"
                    R"("sourceRef":"hub:x","createdAt":"c","expiresAt":"{}"}})",
                    digest, trust, expires));
  };
  const std::string digest = hub_package_digest(package);
  EXPECT_EQ(verify_hub_install_receipt({}, "r 1", package).error().text(),
            "Nuvra Cloud login is required to download or install Hub Work Packs");
  EXPECT_EQ(
      verify_hub_install_receipt({" ", true, "device", "", ""}, "r 1", package).error().text(),
      "Nuvra Cloud login is required to download or install Hub Work Packs");
  EXPECT_EQ(verify_hub_install_receipt({"key", true, " ", "", ""}, "r 1", package).error().text(),
            "Nuvra Desktop device authorization is required to download or install Hub Work Packs");
  // With a signed-in account the check gets as far as the file, which does not exist yet.
  EXPECT_EQ(verify_hub_install_receipt(signed_in, "r 1", package).error().text(),
            "Hub 安装 receipt 不存在或已失效");

  struct Case {
    std::string trust, expires, digest, package, error;
  };
  const std::string good_package = R"({"id":"pkg","version":"1.0","manifest":{}})";
  // The rows follow the order of the checks, and each passes those before its own. The third
  // expires one second before the pinned time. The next three have an unexpired receipt and fail
  // on the package itself: not an object, a blank version, no manifest. In the seventh the digest
  // would not match either, but the version is compared first.
  const Case cases[] = {
      {"verified", "2026-05-01T10:00:00.5+00:00", digest, good_package, "Hub 安装 receipt 无效"},
      {"nuvra_verified", "2026-05-01", digest, good_package, "Hub 安装 receipt 过期时间无效"},
      {"nuvra_verified", "2026-05-01T09:59:59.5+00:00", digest, good_package,
       "Hub 安装 receipt 已过期，请重新拉取"},
      {"nuvra_verified", "2026-05-01T10:00:00.5+00:00", digest, "[1]", "Hub 包必须是 JSON 对象"},
      {"nuvra_verified", "2026-05-01T10:00:00.5+00:00", digest,
       R"({"id":"pkg","version":" ","manifest":{}})", "Hub 包缺少 version"},
      {"nuvra_verified", "2026-05-01T10:00:00.5+00:00", digest, R"({"id":"pkg","version":"1.0"})",
       "云端 Hub 包必须包含 manifest"},
      {"nuvra_verified", "2026-05-01T10:00:00.5+00:00", digest,
       R"({"id":"pkg","version":"2.0","manifest":{}})", "Hub 安装 receipt 与包身份不一致"},
      {"nuvra_verified", "2026-05-01T10:00:00.5+00:00", "sha256:00", good_package,
       "Hub 安装 receipt 与包 SHA-256 不一致"},
  };
  for (const auto& c : cases) {
    // Overwrites the previous case's file, so no receipt carries over.
    write(c.trust, c.expires, c.digest);
    auto checked = verify_hub_install_receipt(signed_in, "r 1", json::parse(c.package).value());
    // Ends the test if the check passed, since the next line reads an error that would not be
    // there.
    ASSERT_FALSE(checked) << c.error;
    EXPECT_EQ(checked.error().text(), c.error);
  }
  // An expiry equal to now still passes.
  write("publisher_verified", "2026-05-01T10:00:00.5+00:00", digest);
  auto passed = verify_hub_install_receipt(signed_in, "r 1", package);
  ASSERT_TRUE(passed) << passed.error().text();
  EXPECT_EQ(passed->trust, "publisher_verified");
  EXPECT_EQ(passed->source_ref, "hub:x");
  EXPECT_EQ(passed->release_id, "rel");
  // An unfinished JSON object; only the fixed start of the message is compared, because the
  // parser's own text follows it.
  nuvra::testing::write_file(storage_plane::components_dir() / "hub" / "receipts" / "r+1.json",
                             "{");
  EXPECT_TRUE(verify_hub_install_receipt(signed_in, "r 1", package)
                  .error()
                  .text()
                  .starts_with("解析 Hub 安装 receipt 失败: "));
}

}  // namespace
}  // namespace nuvra::domain::workflow
