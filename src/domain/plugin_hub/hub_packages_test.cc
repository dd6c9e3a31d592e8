// Package identity and digest, the receipt fetch against a loopback Hub, and the Hub file write.
#include "domain/plugin_hub/hub_packages.h"

#include <gtest/gtest.h>

#include "storage/atomic_file.h"
#include "testing/fake_oauth_server.h"
#include "testing/files.h"
#include "testing/test_environment.h"
#include "utils/hash.h"
#include "utils/ids.h"
#include "utils/json_literal_kinds.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/time.h"

namespace nuvra::domain::plugin_hub {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// Checks package digests and identity on parsed literals, runs the release fetch against a
// loopback server, and finally writes files directly to disk. The fixture ties the fetch tests
// together: one helper installs the release, item and package answers, another points the fetch at
// that server, and a third counts what lies in the receipts directory. A fetch test therefore sets
// up its answers before it fetches, then looks at both the returned value and the disk. JSON text
// goes through the helper below, which expects it to parse.
bj::value parsed(std::string_view text) { return json::parse(text).value(); }

TEST(HubPackageDigestTest, KeyOrderSpacingAndNumbers) {
  const std::string base = hub_package_digest(parsed(R"({"a":1.5,"b":{"y":[1,{"q":"\n","p":null}],"x":true}})"));
  const char* same[] = {
      R"({"b":{"x":true,"y":[1,{"p":null,"q":"\n"}]},"a":1.5})",
      " {\n \"a\" : 1.50 ,\"b\":{ \"y\" :[ 1 , {\"q\":\"\\u000a\",\"p\":null}],\"x\":true}}",
      R"({"a":15e-1,"b":{"y":[1,{"q":"\n","p":null}],"x":true}})",
  };
  for (const char* text : same) EXPECT_EQ(hub_package_digest(parsed(text)), base) << text;
  const char* different[] = {
      R"({"a":1.5,"b":{"y":[{"q":"\n","p":null},1],"x":true}})",  // array order counts
      R"({"a":1.5,"b":{"y":[1.0,{"q":"\n","p":null}],"x":true}})",  // 1.0 is not 1
      R"({"a":"1.5","b":{"y":[1,{"q":"\n","p":null}],"x":true}})",
  };
  // A change of type alone must alter the digest: the last text holds the string "1.5" where the
  // base holds the number 1.5.
  for (const char* text : different) EXPECT_NE(hub_package_digest(parsed(text)), base) << text;
  // The canonical text itself: keys by bytes, 1e2 as 100.0, escapes only where JSON needs them.
  EXPECT_EQ(hub_package_digest(parsed(R"({"é":"/","B":1e2,"a":"\u001f"})")),
            "sha256:" + sha256_hex_of_bytes(R"({"B":100.0,"a":"\u001f","é":"/"})"));
  EXPECT_TRUE(is_sha256_digest_text(base)) << base;
  // The prefix "sha256:" takes 7 characters and the 32 hash bytes take 64 hex digits, so 7 + 64 =
  // 71.
  EXPECT_EQ(base.size(), 71u);
  // Read with each literal's kind, "-0" is the integer 0 at any depth and a float zero, "-0.0"
  // too, keeps its fraction; a value read without the kinds holds "-0" as the float.
  const bj::value negative =
      json::parse_keeping_integer_kind(R"({"n":-0,"w":[1,{"z":-0}],"f":0.0,"g":-0.0})").value();
  EXPECT_EQ(hub_package_digest(negative),
            "sha256:" + sha256_hex_of_bytes(R"({"f":0.0,"g":-0.0,"n":0,"w":[1,{"z":0}]})"));
  // The reader used is thus part of the result: "n":-0 is hashed as 0 above and as -0.0 here,
  // which gives two digests for the same source text.
  EXPECT_EQ(hub_package_digest(parsed(R"({"n":-0,"g":-0.0})")),
            "sha256:" + sha256_hex_of_bytes(R"({"g":-0.0,"n":-0.0})"));
}

// An id that is blank or of the wrong type gives the same error as a missing one, and an array
// manifest is refused like an absent one. The message names the field, not what was wrong with it.
TEST(HubPackageIdentityTest, Refusals) {
  struct Case {
    const char* package;
    const char* error;
  } cases[] = {
      {"[1]", "Hub 包必须是 JSON 对象"},
      {R"({"id":"  ","version":"1","manifest":{}})", "Hub 包缺少 id"},
      {R"({"id":1,"version":"1","manifest":{}})", "Hub 包缺少 id"},
      {R"({"id":"a","manifest":{}})", "Hub 包缺少 version"},
      {R"({"id":"a","version":"1","manifest":[]})", "云端 Hub 包必须包含 manifest"},
      {R"({"id":"a","version":"1"})", "云端 Hub 包必须包含 manifest"},
  };
  for (const Case& c : cases) {
    auto identity = hub_package_identity(parsed(c.package));
    ASSERT_FALSE(identity) << c.package;
    EXPECT_EQ(identity.error().text(), c.error) << c.package;
  }
  // The padding survives: a value is refused when it is blank, but it is returned untrimmed. Later
  // comparisons with the release therefore see the spaces.
  auto good = hub_package_identity(parsed(R"({"id":" a ","version":"1 ","manifest":{}})"));
  ASSERT_TRUE(good);
  EXPECT_EQ(good->id, " a ");
  EXPECT_EQ(good->version, "1 ");
}

class HubFetchTest : public nuvra::testing::TestEnvironment {
 protected:
  // The base address is read from the fake server, so the requests of a fetch land on the routes
  // that serve() installed.
  HubCloudContext context() {
    HubCloudContext c;
    c.base_url = hub_.origin();
    c.client.timeout = std::chrono::seconds(20);
    return c;
  }
  // Release r1 names item it_1, which links the three routes. The arguments are spliced into the
  // JSON unescaped, so they must hold no quotes or backslashes. The release is wrapped in "data"
  // and the item is not, so the fetch meets both shapes.
  void serve(std::string status, std::string trust, std::string digest, std::string package,
             std::string version = "1.0.0") {
    hub_.route("/api/hub/releases/r1",
               {200, "application/json",
                R"({"data":{"id":"r1","itemId":"it_1","version":")" + version +
                    R"(","schemaVersion":"nuvra.workpack.package.v1","digest":")" + digest +
                    R"(","trust":")" + trust + R"(","status":")" + status + R"("}})"});
    // The item's trust stays "nuvra_verified" whatever the release says, so a refusal over trust
    // can only come from the release's own field.
    hub_.route("/api/hub/items/it_1",
               {200, "application/json",
                R"({"id":"it_1","kind":"workpack","slug":"s","title":"T","summary":"S",)"
                R"("publisher":{"publisherId":"p","displayName":"P"},"latestReleaseId":"r1",)"
                R"("latestVersion":"1.0.0","trust":"nuvra_verified"})"});
    // The package text is the body as given, so its key order, spacing and number spelling reach
    // the fetch unchanged.
    hub_.route("/api/hub/releases/r1/package", {200, "application/json", std::move(package)});
  }
  std::size_t receipt_count() {
    // Iterating a directory that does not exist throws, so a missing one counts as zero receipts.
    if (!fs::exists(hub_receipts_dir())) return 0;
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(hub_receipts_dir()), fs::directory_iterator()));
  }
  testing::FakeOAuthServer hub_;
};

// The keys are out of byte order at both levels, and 1.0 has a fraction that the canonical text
// must keep.
const char kPackage[] = R"({"version":"1.0.0","id":"pk","manifest":{"b":2,"a":1.0}})";

TEST_F(HubFetchTest, RefusalsWriteNothing) {
  const std::string digest = hub_package_digest(parsed(kPackage));
  // The draft and attested rows carry the right digest, so their refusal comes from status or
  // trust. Version and digest are compared exactly: one trailing space, as in "1.0.0 " against
  // "1.0.0", is a mismatch.
  struct Case {
    const char* name;
    std::string status, trust, digest, package, version;
    std::string error;
  } cases[] = {
      {"draft", "draft", "nuvra_verified", digest, kPackage, "1.0.0", "Hub 版本尚未发布或未通过信任审核"},
      {"attested", "published", "community_publisher_attested", digest, kPackage, "1.0.0",
       "Hub 版本尚未发布或未通过信任审核"},
      {"version with a space", "published", "nuvra_verified", digest, kPackage, "1.0.0 ",
       "Hub 包版本与 release 不一致"},
      {"wrong digest", "published", "publisher_verified", "sha256:" + std::string(64, '0'), kPackage,
       "1.0.0", "Hub 包 SHA-256 与 release 不一致"},
      {"digest with a space", "published", "publisher_verified", digest + " ", kPackage, "1.0.0",
       "Hub 包 SHA-256 与 release 不一致"},
      {"no manifest", "published", "nuvra_verified", "", R"({"id":"pk","version":"1.0.0"})", "1.0.0",
       "云端 Hub 包必须包含 manifest"},
  };
  for (const Case& c : cases) {
    serve(c.status, c.trust, c.digest, c.package, c.version);
    auto fetched = hub_release_package_fetch(context(), "r1");
    ASSERT_FALSE(fetched) << c.name;
    EXPECT_EQ(fetched.error().text(), c.error) << c.name;
  }
  // One check after the loop covers all six cases, since a receipt written by any of them would
  // still be there.
  EXPECT_EQ(receipt_count(), 0u);
  // Refused on the release alone: neither the item nor the package was asked for.
  EXPECT_EQ(hub_.requests_to("/api/hub/items/it_1").size(), 4u);
}

TEST_F(HubFetchTest, ReceiptWrittenForTheServedPackage) {
  // Served reordered, spaced and with 1.00 for 1.0: the digest of the release still holds.
  serve("published", "organization_verified", hub_package_digest(parsed(kPackage)),
        R"({"data": {"manifest":{"a":1.00,"b":2}, "id":"pk", "version":"1.0.0"}})");
  const Timestamp before = now();
  // The padded id must be trimmed before it goes into the path, because the route exists for "r1"
  // alone.
  auto first = hub_release_package_fetch(context(), " r1 ");
  auto second = hub_release_package_fetch(context(), "r1");
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_TRUE(second) << second.error().text();
  // Fetching the same release again does not reuse the first receipt: each success gets an id and
  // a file of its own.
  EXPECT_NE(first->receipt_id, second->receipt_id);
  EXPECT_TRUE(is_uuid(first->receipt_id));
  EXPECT_EQ(receipt_count(), 2u);
  EXPECT_EQ(first->digest, hub_package_digest(parsed(kPackage)));
  EXPECT_EQ(first->trust, "organization_verified");

  const std::string text =
      testing::read_file(hub_receipts_dir() / (first->receipt_id + ".json"));
  EXPECT_FALSE(text.ends_with("\n"));
  // The receipt is indented by two spaces and opens with schemaVersion and receiptId, so its
  // members are not sorted by bytes as a package's are.
  EXPECT_TRUE(text.starts_with("{\n  \"schemaVersion\": 1,\n  \"receiptId\": \"")) << text;
  auto receipt = from_json_text<HubInstallReceipt>(text);
  ASSERT_TRUE(receipt) << receipt.error().text();
  EXPECT_EQ(receipt->source_ref, "hub:it_1:r1");
  EXPECT_EQ(receipt->package_id, "pk");
  EXPECT_EQ(receipt->digest, first->digest);
  auto created = parse_rfc3339(receipt->created_at);
  auto expires = parse_rfc3339(receipt->expires_at);
  ASSERT_TRUE(created && expires);
  EXPECT_TRUE(receipt->created_at.ends_with("+00:00")) << receipt->created_at;
  // This holds only while the written time keeps enough precision: rounding it down to the second
  // could place it before the moment noted above.
  EXPECT_GE(*created, before);
  const auto span = *expires - *created;
  EXPECT_GE(span, std::chrono::hours(24));
  // A receipt lasts 24 hours; the five seconds allow for a small gap between the two stamps.
  EXPECT_LT(span, std::chrono::hours(24) + std::chrono::seconds(5));
  // The package comes back with its objects' keys in byte order.
  EXPECT_EQ(to_json_text(*first).find(R"("package":{"id":"pk","manifest":{"a":1.0,"b":2},"version":"1.0.0"})"),
            to_json_text(*first).find(R"("package":)"));
}

TEST_F(HubFetchTest, BlankReleaseDigestAcceptsAnyPackage) {
  // A release digest of two spaces counts as none given, so no comparison is made. The result
  // still carries the digest worked out from the received package.
  serve("published", "nuvra_verified", "  ", kPackage);
  auto fetched = hub_release_package_fetch(context(), "r1");
  ASSERT_TRUE(fetched) << fetched.error().text();
  EXPECT_EQ(fetched->digest, hub_package_digest(parsed(kPackage)));
}

TEST_F(HubFetchTest, WriteHubFileFailuresAndTemporaryName) {
  const fs::path folder = temp_path() / "hub";
  fs::create_directories(folder);
  ASSERT_TRUE(write_hub_file(folder / "a.json", "one"));
  // Writing to an existing path replaces its content whole, and the ".tmp" file beside it is gone
  // after a success.
  ASSERT_TRUE(write_hub_file(folder / "a.json", "two"));
  EXPECT_EQ(testing::read_file(folder / "a.json"), "two");
  EXPECT_FALSE(fs::exists(folder / "a.json.tmp"));
  // The parent folder is not created on demand, so the failure comes at the first step, the
  // temporary file, and its message says so.
  auto missing = write_hub_file(temp_path() / "none" / "a.json", "x");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("写入 Hub 临时文件失败: ")) << missing.error().text();
  // A folder in the target's place: the temporary file is written, the rename fails and the
  // temporary file stays.
  fs::create_directories(folder / "b.json" / "inner");
  auto blocked = write_hub_file(folder / "b.json", "x");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().text().starts_with("提交 Hub 文件失败: ")) << blocked.error().text();
  EXPECT_EQ(testing::read_file(folder / "b.json.tmp"), "x");
}

}  // namespace
}  // namespace nuvra::domain::plugin_hub
