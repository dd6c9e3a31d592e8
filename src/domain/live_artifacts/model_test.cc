// The record's shape, the vocabularies, the identifier rule, payload limits and the file
// operations.
#include "domain/live_artifacts/model.h"

#include <gtest/gtest.h>

#include <string>

#include <boost/json.hpp>

#include "domain/live_artifacts/payload.h"
#include "testing/files.h"
#include "testing/test_environment.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"

namespace nuvra::domain::live_artifacts {
namespace {

namespace bj = boost::json;

// Pins the record's JSON shape, the text parsers, the payload limits and the file operations to
// exact results, so a reworded error message fails here just as changed behaviour does. Small
// helpers first flatten a result into plain text, "ok" with or without the value on success and
// the error's words on failure, which lets one string comparison cover both outcomes. Payload
// trees are built in memory, several of them right at a limit and then one step past it. The file
// tests work on real files below temp_path() and read back what was written.
std::string outcome(const Result<std::string>& r) { return r ? "ok:" + *r : r.error().text(); }

// The 200-byte value ending in "/" breaks two rules at once and must report its length, which
// fixes the order of the checks. Length is taken after trimming and 128 bytes still pass. Dots are
// allowed inside a name, as in "v1.2_x-y", yet "." and ".." alone are refused because they name
// folders.
TEST(LiveArtifactIdentifier, JudgesLengthBeforeCharacters) {
  struct Case {
    std::string value;
    std::string expected;
  } cases[] = {
      {std::string(128, 'a'), "ok:" + std::string(128, 'a')},
      {std::string(129, 'a'), "artifactId is too long"},
      {std::string(199, 'a') + "/", "artifactId is too long"},
      {"  live-1  ", "ok:live-1"},
      {"a b", "artifactId contains unsupported path characters"},
      {"a/b", "artifactId contains unsupported path characters"},
      {"a\\b", "artifactId contains unsupported path characters"},
      {"caf\xc3\xa9", "artifactId contains unsupported path characters"},
      {"   ", "artifactId cannot be empty"},
      {"", "artifactId cannot be empty"},
      {".", "artifactId contains unsupported path characters"},
      {"..", "artifactId contains unsupported path characters"},
      {"v1.2_x-y", "ok:v1.2_x-y"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(validate_artifact_identifier(c.value, "artifactId")), c.expected) << c.value;
  }
}

// Input is trimmed before it is compared, and the message quotes the trimmed text, so " x " is
// reported as "x". Case is significant: "markdown" is accepted and "Markdown" is not. Only the
// document format has a default for absent or blank input.
TEST(LiveArtifactVocabulary, TrimsAndRefusesOtherCase) {
  EXPECT_EQ(outcome(parse_live_artifact_document_format(std::nullopt)), "ok:html_template_v1");
  EXPECT_EQ(outcome(parse_live_artifact_document_format("   ")), "ok:html_template_v1");
  EXPECT_EQ(outcome(parse_live_artifact_document_format(" markdown ")), "ok:markdown");
  EXPECT_EQ(outcome(parse_live_artifact_document_format("Markdown")),
            "Unsupported live artifact document format: Markdown");
  EXPECT_EQ(outcome(parse_live_artifact_kind("Live_document")),
            "Unsupported live artifact kind: Live_document");
  EXPECT_EQ(outcome(parse_live_artifact_kind("live_doc")),
            "Unsupported live artifact kind: live_doc");
  EXPECT_EQ(outcome(parse_live_artifact_status(" archived ")), "ok:archived");
  EXPECT_EQ(outcome(parse_live_artifact_refresh_status(" x ")),
            "Unsupported live artifact refresh status: x");
  EXPECT_EQ(outcome(parse_live_artifact_source_type("ftp")),
            "Unsupported live artifact source type: ftp");
}

TEST(LiveArtifactRecordForm, WritesTwentyKeysInOrderWithNulls) {
  LiveArtifactRecord r;
  r.artifact_id = "a";
  r.workspace_id = "local";
  r.kind = "live_table";
  r.title = "T";
  r.status = "ready";
  r.refresh_status = "idle";
  // A default boost::json::value is null, so the empty object is set here to get {} in the output.
  r.manifest_summary_json = bj::object();
  r.created_at = r.updated_at = "2025-01-01T00:00:00+00:00";
  // Unset optionals are written as null rather than left out, so readers can count on all twenty
  // keys. The order is that of the field list in NUVRA_RECORD; moving a field there changes this
  // text.
  EXPECT_EQ(to_json_text(r),
            R"({"schemaVersion":1,"artifactId":"a","workspaceId":"local","projectId":null,)"
            R"("sessionId":null,"runId":null,"turnId":null,"kind":"live_table","title":"T",)"
            R"("status":"ready","refreshStatus":"idle","previewPath":null,"manifestPath":null,)"
            R"("manifestSummaryJson":{},"originDeviceId":null,"originDeviceLabel":null,)"
            R"("createdAt":"2025-01-01T00:00:00+00:00","updatedAt":"2025-01-01T00:00:00+00:00",)"
            R"("lastRefreshedAt":null,"archivedAt":null})");
}

// The fraction grows in groups of three digits and keeps its trailing zeros within a group: 250 ms
// gives ".250", 1 microsecond needs six digits and 7 ns needs nine. A whole second has no fraction
// and no dot.
TEST(LiveArtifactTimestamp, FewestExactFractionDigits) {
  using namespace std::chrono;
  const Timestamp base = sys_days{year{2025} / 3 / 1} + hours(8) + minutes(15) + seconds(30);
  EXPECT_EQ(live_artifact_timestamp(base), "2025-03-01T08:15:30+00:00");
  EXPECT_EQ(live_artifact_timestamp(base + milliseconds(250)), "2025-03-01T08:15:30.250+00:00");
  EXPECT_EQ(live_artifact_timestamp(base + microseconds(1)), "2025-03-01T08:15:30.000001+00:00");
  EXPECT_EQ(live_artifact_timestamp(base + nanoseconds(7)), "2025-03-01T08:15:30.000000007+00:00");
}

// The name is the root of the path in messages, so a fault inside member "x" is reported at
// "dataJson.x".
std::string check(const bj::value& v, std::string_view name = "dataJson") {
  Status s = validate_live_artifact_payload(v, name);
  return s ? "ok" : s.error().text();
}

// Wraps the innermost value in one-element arrays, so it ends up at index path [0] repeated
// `levels` times; zero levels return it unchanged.
bj::value nested_arrays(int levels, bj::value innermost) {
  bj::value v = std::move(innermost);
  for (int i = 0; i < levels; ++i) v = bj::array{std::move(v)};
  return v;
}

TEST(LiveArtifactPayload, LimitsAndTheirMessages) {
  EXPECT_EQ(check(bj::object{{"items", bj::array{1, 2}}}), "ok");
  // The message names the path of the object holding the key, and gives the key itself in its
  // original spelling.
  EXPECT_EQ(check(bj::object{{"api_token", 1}}),
            "dataJson contains forbidden data key 'api_token'");
  EXPECT_EQ(check(bj::object{{"x", bj::object{{"Set-Cookie", 1}}}}),
            "dataJson.x contains forbidden data key 'Set-Cookie'");
  // "tokensUsed" and "secretary" show that some words are refused wherever they occur in a key,
  // while "BODY" here against "bodyText" below shows that others must be the whole key. Case and
  // separators do not help a key through, as "pass_word" shows.
  for (const char* refused : {"tokensUsed", "secretary", "rawResponse", "raw_response", "BODY",
                              "Authorization", "pass_word"}) {
    EXPECT_TRUE(is_forbidden_payload_key(refused)) << refused;
  }
  EXPECT_TRUE(is_forbidden_payload_key("passWord"));
  for (const char* kept : {"bodyText", "rawData", "header", "title"}) {
    EXPECT_FALSE(is_forbidden_payload_key(kept)) << kept;
  }
  // The literal is split because a hex escape takes in all hex digits that follow it, and the "B"
  // and "E" of the next piece are hex digits.
  EXPECT_TRUE(
      is_forbidden_payload_key("\xc3\x9c"
                               "BERTOKEN"));  // Unicode letters lower-cased

  // The third string is one byte over the limit, and the message locates it by its zero-based
  // index, rows[2]. Exactly 262144 bytes pass, also when the string is the root value itself.
  bj::array rows{"a", "b", std::string(262145, 'x')};
  EXPECT_EQ(check(bj::object{{"rows", rows}}),
            "dataJson.rows[2] string is too large: 262145 bytes exceeds 262144");
  EXPECT_EQ(check(bj::value(std::string(262144, 'x'))), "ok");

  bj::array five_thousand(5000, 1);
  EXPECT_EQ(check(five_thousand), "ok");
  five_thousand.push_back(1);
  EXPECT_EQ(check(five_thousand), "dataJson has too many array items: 5001 exceeds 5000");
  bj::object wide;
  for (int i = 0; i < 5000; ++i) wide["k" + std::to_string(i)] = 1;
  // This key is both the 5001st and a forbidden one. The expected message is about the count, so
  // the number of keys is judged before their names.
  wide["token"] = 1;
  EXPECT_EQ(check(wide), "dataJson has too many object keys: 5001 exceeds 5000");

  // Sixteen wrappers put the empty array at depth 16, which is still allowed. Giving that array
  // one element puts the number at depth 17, hence the seventeen indexes in the message.
  EXPECT_EQ(check(nested_arrays(16, bj::array())), "ok");
  EXPECT_EQ(check(nested_arrays(16, bj::array{1})),
            "dataJson[0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0] exceeds max depth 16");

  // Members are judged in ascending order and depth first: a fault inside "a" comes first.
  EXPECT_EQ(check(bj::object{{"token", 1}, {"a", bj::object{{"secret", 2}}}}),
            "dataJson.a contains forbidden data key 'secret'");
}

TEST(LiveArtifactPayload, TheWholeSizeIsJudgedBeforeTheWalk) {
  // {"s":"…"} is 8 bytes around the string; strings of 262,144 bytes each keep the walk happy.
  bj::array parts;
  std::size_t size = 2;  // []
  // Each string costs its 262144 bytes, two quotes and a comma, 262147 in all. The loop stops
  // after 19 strings, leaving room for one last string that is itself below the single-string
  // limit.
  while (size < kMaxPayloadBytes - 300000) {
    parts.emplace_back(std::string(262144, 'x'));
    size += 262144 + 2 + 1;
  }
  // The 3 stands for the last string's quotes and the comma before it. The 19 strings serialize to
  // 4980794 bytes, so the rest is 5242880 - 4980797 = 262083 and the array lands exactly on the
  // limit.
  const std::size_t rest = kMaxPayloadBytes - (json::write(parts).size() + 3);
  parts.emplace_back(std::string(rest, 'y'));
  ASSERT_EQ(json::write(parts).size(), kMaxPayloadBytes);
  EXPECT_EQ(check(parts, "versionMetadataJson"), "ok");
  // One more byte makes 262084, still fine for a single string, so only the total size can be what
  // is refused.
  parts.back() = std::string(rest + 1, 'y');
  EXPECT_EQ(check(parts, "versionMetadataJson"),
            "versionMetadataJson is too large: 5242881 bytes exceeds 5242880 bytes");
}

TEST(LiveArtifactIds, GeneratedIdentifiersAreVersionFourUuids) {
  const std::string id = new_live_artifact_id();
  // "live-" is 5 characters and a UUID in text form is 36, which makes 41.
  ASSERT_EQ(id.size(), 41u);
  EXPECT_EQ(id.substr(0, 5), "live-");
  // The version digit follows two groups of 8 and 4 digits and two hyphens, so it is at index 14
  // of the UUID.
  EXPECT_EQ(id[5 + 14], '4');
  EXPECT_NE(id, new_live_artifact_id());
  EXPECT_EQ(json::write(default_live_artifact_actions()),
            R"({"download":true,"preview":true,"refresh":true,"reuse":true,"reveal":true})");
}

class LiveArtifactFilesTest : public nuvra::testing::TestEnvironment {};

TEST_F(LiveArtifactFilesTest, JsonFilesArePrettyWithOneLineFeedAndNoTemporaryLeft) {
  // The test does not create "a" and "b" itself, so the first write has to make the missing parent
  // folders.
  const auto path = temp_path() / "a" / "b" / "state.json";
  ASSERT_TRUE(write_live_artifact_json(path, bj::object{{"b", 1}, {"a", bj::array()}}));
  ASSERT_TRUE(write_live_artifact_json(path, bj::object{{"z", bj::object()}, {"a", 2}}));
  // Nothing of the first write remains, so a write replaces the whole file. Keys come out sorted
  // although "z" was inserted first, and an empty object stays on one line.
  EXPECT_EQ(nuvra::testing::read_file(path), "{\n  \"a\": 2,\n  \"z\": {}\n}\n");
  EXPECT_FALSE(std::filesystem::exists(path.parent_path() / "state.json.tmp"));
  // A crash after the temporary write leaves the old file and a stale temporary.
  nuvra::testing::write_file(path.parent_path() / "state.json.tmp", "{\"half");
  // The leftover must neither block the next write nor leak its half-written text into the result.
  ASSERT_TRUE(write_live_artifact_json(path, bj::object{{"c", 3}}));
  EXPECT_EQ(nuvra::testing::read_file(path), "{\n  \"c\": 3\n}\n");
}

TEST_F(LiveArtifactFilesTest, ReadErrorsNameTheFile) {
  const auto missing = temp_path() / "missing.json";
  auto r = read_live_artifact_json_file(missing);
  ASSERT_FALSE(r);
  // rfind with position 0 tests for a prefix. The rest of the message is the cause, which the test
  // leaves open.
  EXPECT_EQ(r.error().text().rfind("read live artifact file " + missing.string() + " failed: ", 0),
            0u);
  nuvra::testing::write_file(temp_path() / "bad.json", "{oops");
  auto p = read_live_artifact_json_file(temp_path() / "bad.json");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().text().rfind("parse live artifact file ", 0), 0u) << p.error().text();
  // A lone 0xE9 byte is "é" in Latin-1 but an unfinished sequence in UTF-8, so the text reader has
  // to refuse the file.
  nuvra::testing::write_file(temp_path() / "latin.txt", "caf\xe9");
  EXPECT_FALSE(read_live_artifact_text_file(temp_path() / "latin.txt"));
}

TEST_F(LiveArtifactFilesTest, DirectorySizeCountsLinksByTheirOwnSize) {
  const auto dir = temp_path() / "tree";
  // A missing folder is an error, whereas an existing empty one has size 0.
  EXPECT_FALSE(directory_size_bytes(dir));
  std::filesystem::create_directories(dir / "sub");
  EXPECT_EQ(*directory_size_bytes(dir), 0u);
  nuvra::testing::write_file(dir / "a", "12345");
  nuvra::testing::write_file(dir / "sub" / "b", "123");
  nuvra::testing::write_file(temp_path() / "big", std::string(1000, 'x'));
  std::filesystem::create_symlink(temp_path() / "big", dir / "link");
  // A symbolic link's own size is the length of the path it stores. Following the link would add
  // the 1000 bytes of "big" to the 5 + 3 bytes of the real files.
  const auto link_size = std::filesystem::read_symlink(dir / "link").string().size();
  EXPECT_EQ(*directory_size_bytes(dir), 8u + link_size);
  EXPECT_EQ(sorted_object_keys(bj::object{{"b", 1}, {"a", 2}}),
            (std::vector<std::string>{"a", "b"}));
  // A value that is not an object has no keys and gives an empty list, not an error.
  EXPECT_TRUE(sorted_object_keys(bj::array{1, 2}).empty());
}

}  // namespace
}  // namespace nuvra::domain::live_artifacts
