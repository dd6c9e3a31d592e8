// The sandbox release index entry: the index rules, the architecture of the index URL, the URL
// shapes an entry must keep before any download, the manifest digest; and the media route
// identity's strict form.
#include "domain/connectors/records/release_entry.h"

#include <gtest/gtest.h>

#include <functional>

#include "domain/connectors/records/media_route_identity.h"
#include "utils/hash.h"
#include "utils/json_reader.h"

namespace nuvra::domain::connectors::records {
namespace {

// The base has no trailing slash, since the path left after it must start with one.
constexpr std::string_view kBase = "https://downloads.example.test";
constexpr std::string_view kLine = "/sandbox-vm-windows";

std::string file_url(std::string_view line, std::string_view digest, std::string_view file) {
  return std::string(kBase) + std::string(line) + "/sha256/" + std::string(digest) + "/" +
         std::string(file);
}

// An entry that passes the checks: the manifest's folder carries its real digest, while the
// signature and bundle share a made-up folder of 64 "b" characters, which is valid hex.
ReleaseEntry entry_for(std::string_view manifest) {
  const std::string digest = sha256_hex_of_bytes(manifest);
  const std::string other(64, 'b');
  return {file_url(kLine, digest, "manifest.json"), digest, file_url(kLine, other, "manifest.sig"),
          file_url(kLine, other, "image.tar.gz")};
}

// Both arguments are pasted in as raw JSON, so a case can pass 1.0 or a quoted "1" as the version.
// The added "notes" key shows that unknown index keys are tolerated.
std::string index_text(std::string_view version, std::string_view architectures) {
  return R"({"schemaVersion":)" + std::string(version) + R"(,"architectures":)" +
         std::string(architectures) + R"(,"notes":"x"})";
}

TEST(ReleaseIndexEntry, IndexVersionAndArchitecture) {
  // The extra "notes" key must be skipped too. Values such as "m" are enough because reading does
  // not check URL shapes; check_release_entry does.
  const std::string entry =
      R"({"manifestUrl":"m","manifestSha256":"d","manifestSignatureUrl":"s","bundleUrl":"b","notes":1})";
  const std::string known = release_index_url(kBase, "/sandbox-vm-linux-desktop");
  EXPECT_EQ(known, "https://downloads.example.test/sandbox-vm-linux-desktop/release-index.v1.json");
  const std::string other = "https://mirror.example.test/x/release-index.v1.json";
  struct Case {
    std::string url;
    std::string text;
    bool reads;
  };
  // The URL and the architecture key must agree: a known URL with only an "arm64" entry fails. An
  // entry may also be an array of its four values in field order, and three values are too few.
  const std::vector<Case> cases = {
      {known, index_text("1", R"({"x86_64":)" + entry + "}"), true},
      {other, index_text("1", R"({"arm64":)" + entry + "}"), true},
      {known, index_text("1", R"({"arm64":)" + entry + "}"), false},
      {known, index_text("2", R"({"x86_64":)" + entry + "}"), false},
      {known, index_text("1.0", R"({"x86_64":)" + entry + "}"), false},
      {known, index_text(R"("1")", R"({"x86_64":)" + entry + "}"), false},
      {known, R"({"architectures":{"x86_64":)" + entry + "}}", false},
      {known, index_text("1", R"({"x86_64":["m","d","s","b"]})"), true},
      {known, index_text("1", R"({"x86_64":["m","d","s"]})"), false},
      {known,
       index_text("1", R"({"x86_64":{"manifestUrl":"m","manifestSha256":"d",)"
                       R"("manifestSignatureUrl":"s"}})"),
       false},
      {known, "not json", false},
  };
  for (const Case& c : cases) {
    auto got = read_release_index_entry(kBase, c.url, c.text);
    EXPECT_EQ(got.has_value(), c.reads) << c.text;
    if (!got) {
      EXPECT_EQ(got.error().text(), kReleaseIndexInvalid);
    }
  }
}

// Starts from an entry that passes and breaks one thing at a time, so each refusal can be traced
// to a single change.
TEST(ReleaseIndexEntry, UrlShapesBeforeAnyDownload) {
  const std::string manifest = R"({"image":"v1"})";
  const ReleaseEntry good = entry_for(manifest);
  EXPECT_TRUE(check_release_entry(good, kBase, kLine));
  using Change = std::function<void(ReleaseEntry&)>;
  // The "at sign" case overwrites the first letter of "image.tar.gz", 12 characters from the end,
  // and "wrong file name" swaps the last 6, "tar.gz".
  const std::vector<std::pair<const char*, Change>> changes = {
      {"upper-case digest",
       [](ReleaseEntry& e) {
         // Only the field changes; the folder in the URL keeps its lower-case digest, so the two
         // texts differ.
         for (char& c : e.manifest_sha256) c = static_cast<char>(std::toupper(c));
       }},
      {"63-character folder",
       [](ReleaseEntry& e) {
         // Leaves 77 characters after "/sha256/" where 78 are needed.
         e.manifest_url = file_url(kLine, e.manifest_sha256.substr(1), "manifest.json");
       }},
      {"65-character folder",
       [](ReleaseEntry& e) {
         e.manifest_url = file_url(kLine, e.manifest_sha256 + "a", "manifest.json");
       }},
      {"another product line",
       [](ReleaseEntry& e) {
         // The digest and file name stay right, but the path lacks the
         // "/sandbox-vm-windows/sha256/" prefix.
         e.manifest_url = file_url("/sandbox-vm-linux", e.manifest_sha256, "manifest.json");
       }},
      {"folder not the digest",
       [](ReleaseEntry& e) {
         // The folder has a valid shape, so only the comparison with manifest_sha256 can refuse
         // it.
         e.manifest_url = file_url(kLine, std::string(64, 'c'), "manifest.json");
       }},
      {"at sign", [](ReleaseEntry& e) { e.bundle_url.replace(e.bundle_url.size() - 12, 1, "@"); }},
      {"dot dot", [](ReleaseEntry& e) { e.manifest_signature_url += "/.."; }},
      {"other host",
       [](ReleaseEntry& e) {
         // The path is kept whole, leaving the base prefix as the one rule broken.
         e.bundle_url = "https://evil.example.test" + e.bundle_url.substr(kBase.size());
       }},
      {"wrong file name",
       [](ReleaseEntry& e) { e.bundle_url.replace(e.bundle_url.size() - 6, 6, "tar.xz"); }},
  };
  for (const auto& [name, change] : changes) {
    // A fresh copy for each case keeps one change from reaching the next.
    ReleaseEntry e = good;
    change(e);
    const Status checked = check_release_entry(e, kBase, kLine);
    // Stops the test here, because the next line reads an error that exists only on failure.
    ASSERT_FALSE(checked) << name;
    EXPECT_EQ(checked.error().text(), kReleaseSourceInvalid) << name;
  }
  EXPECT_TRUE(check_release_manifest(good, manifest));
  // One added space changes the digest, though the JSON means the same.
  EXPECT_EQ(check_release_manifest(good, manifest + " ").error().text(), kReleaseManifestMismatch);
}

TEST(MediaRouteIdentityRecord, EveryKeyRequiredAndNoOther) {
  // Each text is paired with a part of the expected error. The array form needs all four values in
  // field order, and the string "true" does not pass as a boolean.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"providerId":"p","modelId":"m","digest":"d","originalQuerySupported":true})", ""},
      {R"(["p","m","d",false])", ""},
      {R"({"providerId":"p","modelId":"m","digest":"d"})",
       "missing field `originalQuerySupported`"},
      {R"({"providerId":"p","modelId":"m","digest":"d","originalQuerySupported":"true"})",
       "invalid type"},
      {R"({"providerId":"p","modelId":"m","digest":"d","originalQuerySupported":true,"x":1})",
       "unknown field `x`"},
      {R"(["p","m","d"])", "invalid length 3"},
  };
  for (const auto& [text, error] : cases) {
    auto got = from_json_value<RouteIdentity>(*json::parse(text));
    if (error.empty()) {
      ASSERT_TRUE(got) << text << ": " << got.error().text();
      // Whichever form was read, the record is written back as an object with its four keys.
      EXPECT_EQ(to_json_value(*got).as_object().size(), 4u);
    } else {
      ASSERT_FALSE(got) << text;
      // Looks for the expected words anywhere in the message, so text around them may change.
      EXPECT_NE(got.error().text().find(error), std::string::npos) << got.error().text();
    }
  }
}

}  // namespace
}  // namespace nuvra::domain::connectors::records
