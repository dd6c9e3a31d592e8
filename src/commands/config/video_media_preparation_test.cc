// The video ingest cache through the commands: cache keys, the subtitle choice rewritten, the
// relink scan's matches by name, size and digest, the clean-up plan's ages and references, and
// a clean-up that goes key by key and stops at a refused key.
#include "commands/config/video_media_preparation.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include <boost/json.hpp>

#include "testing/commands/command_cases.h"
#include "testing/files.h"
#include "testing/record_cases.h"
#include "utils/hash.h"
#include "utils/json_reader.h"

namespace nuvra::commands::config {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

// Parent folders are made first because an output stream does not create them. The stream is a
// temporary, so it is flushed and closed when the statement ends, before a command can read the
// file.
void write(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Sets the access and the modification time to `by` before now, in whole seconds. Call it after
// the last write into a folder, since adding a file brings the folder's modification time back to
// the present. A failed ASSERT leaves this helper but not the calling test.
void age(const fs::path& path, std::chrono::hours by) {
  const auto when = std::chrono::system_clock::now() - by;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch());
  timespec times[2] = {{secs.count(), 0}, {secs.count(), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Drives the commands by name with JSON text and reads their answers back as JSON. Cache entries
// are mostly written straight under root(), so a test decides which folders the commands find
// there.
class VideoMediaPreparationTest : public testing::CommandTest {
 protected:
  fs::path root() { return video_ingest_cache_root(); }
  testing::CommandOutcome run(const std::string& command, bj::object input) {
    return call(command, bj::serialize(bj::object{{"input", input}}));
  }
  // A failed command is recorded with its text but does not stop the test. Null comes back then,
  // and a later at() on it throws, which ends the test at that point.
  bj::value ok(const std::string& command, bj::object input) {
    testing::CommandOutcome out = run(command, std::move(input));
    EXPECT_TRUE(out.ok) << command << ": " << out.json;
    return out.ok ? *json::parse(out.json) : bj::value();
  }
};

TEST_F(VideoMediaPreparationTest, CacheKeysAreOneFolderBelowTheRoot) {
  EXPECT_EQ(root(), standin_root() / "LocalAppData" / "Nuvra" / "video-ingest");
  EXPECT_EQ(*resolve_video_ingest_cache_entry("  clip-1 "), root() / "clip-1");
  // Two blanks are an empty key once trimmed, and " ../x" is refused for its slash although it is
  // not exactly "..". Together the cases keep an entry's path directly below the root.
  for (const char* bad : {"", "  ", ".", "..", "a/b", "a\\b", " ../x"}) {
    auto entry = resolve_video_ingest_cache_entry(bad);
    ASSERT_FALSE(entry) << bad;
    EXPECT_EQ(entry.error().text(), "Invalid video ingest cache key.");
  }
}

TEST_F(VideoMediaPreparationTest, TheSubtitleChoiceIsRewrittenEachTime) {
  const bj::value first = ok("video_media_select_subtitle_track",
                             {{"cacheKey", " clip-1 "}, {"trackId", "en"}});
  // The answer repeats the key as sent, spaces included, while the folder is named by the trimmed
  // key. The second call, with "clip-1", therefore rewrites the same file.
  EXPECT_EQ(first.at("cacheKey"), " clip-1 ");
  const fs::path file = root() / "clip-1" / "subtitle-selection.json";
  EXPECT_EQ(first.at("selectionPath").as_string(), file.string());
  ok("video_media_select_subtitle_track", {{"cacheKey", "clip-1"}, {"trackId", "zh-Hans"}});
  const std::string stored = testing::read_file(file);
  // The time in the middle differs from run to run, so the text is checked from both ends. That
  // still fixes the member order, the two-space indent and the lack of a final newline.
  EXPECT_TRUE(stored.starts_with("{\n  \"schemaVersion\": 1,\n  \"selectedAt\": \"")) << stored;
  EXPECT_TRUE(stored.ends_with("\",\n  \"trackId\": \"zh-Hans\"\n}")) << stored;
  EXPECT_EQ(run("video_media_select_subtitle_track", {{"cacheKey", "clip-1"}, {"trackId", "  "}})
                .error(),
            "Subtitle track id is empty.");
  // Both arguments are bad here and the key's error is the one reported, so the key is checked
  // before the track id.
  EXPECT_EQ(run("video_media_select_subtitle_track", {{"cacheKey", ".."}, {"trackId", "  "}})
                .error(),
            "Invalid video ingest cache key.");
}

TEST_F(VideoMediaPreparationTest, RelinkMatchesByNameAndSizeOrByDigest) {
  const fs::path dir = temp_path() / "moved";
  // The name matches apart from its case, and the length is 10. The next file has the name but
  // only 5 bytes, and other.bin has these same 10 bytes under another name.
  write(dir / "a" / "Clip.MP4", "0123456789");
  write(dir / "b" / "c" / "clip.mp4", "short");
  write(dir / "other.bin", "0123456789");
  write(dir / "same-content.dat", "01234567890");  // neither name nor size: never hashed
  const std::string digest = sha256_hex_of_bytes(std::string_view("0123456789"));
  auto scan = [&](bj::object extra) {
    bj::object input{{"directory", dir.string()}, {"filename", " clip.mp4 "}};
    for (auto& [k, v] : extra) input[k] = v;
    return ok("video_media_scan_relink_directory", input);
  };
  EXPECT_EQ(scan({}), bj::array()) << "a name alone is not enough";
  // Name and size agree, but no digest was asked for, so the match needs review and its
  // contentHash is null. b/c/clip.mp4 drops out because its 5 bytes are not 10.
  EXPECT_EQ(scan({{"sizeBytes", 10}}),
            (bj::array{bj::object{{"path", (dir / "a" / "Clip.MP4").string()},
                                  {"sizeBytes", 10},
                                  {"contentHash", nullptr},
                                  {"confidence", "review"},
                                  {"reason", "basename-and-size"}}}));
  // The digest brings in other.bin, whose name does not match, and raises Clip.MP4 from "review"
  // to "exact". The indexes below rely on a/Clip.MP4 being listed before other.bin.
  const bj::value hashed = scan({{"sizeBytes", 10}, {"contentHash", digest}});
  ASSERT_EQ(hashed.as_array().size(), 2u) << hashed;
  EXPECT_EQ(hashed.at(0).at("path").as_string(), (dir / "a" / "Clip.MP4").string());
  EXPECT_EQ(hashed.at(1).at("path").as_string(), (dir / "other.bin").string());
  for (const bj::value& c : hashed.as_array()) {
    EXPECT_EQ(c.at("confidence"), "exact");
    EXPECT_EQ(c.at("contentHash").as_string(), digest);
  }
  // The expected digest is read as the name is: trimmed and lower-cased.
  std::string upper = digest;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(scan({{"sizeBytes", 10}, {"contentHash", " " + upper + " "}}), hashed);
  // Another digest: the name and size match stays for review.
  const bj::value review =
      scan({{"sizeBytes", 10}, {"contentHash", sha256_hex_of_bytes(std::string_view("x"))}});
  // other.bin now matches neither by name nor by digest and is gone. The contentHash of the
  // remaining match is the one computed from the file, not the one sent in.
  ASSERT_EQ(review.as_array().size(), 1u) << review;
  EXPECT_EQ(review.at(0).at("confidence"), "review");
  EXPECT_EQ(review.at(0).at("contentHash").as_string(), digest);
  // A folder that does not exist is an error, so a caller can tell it from a search that found
  // nothing.
  EXPECT_EQ(run("video_media_scan_relink_directory",
                {{"directory", (dir / "nope").string()}, {"filename", "x"}})
                .error(),
            "Relink directory is unavailable.");
}

TEST_F(VideoMediaPreparationTest, ThePlanMarksOldUnreferencedEntriesOnly) {
  // This must run before the first write below, while the root does not exist yet.
  EXPECT_EQ(ok("video_media_plan_cache_cleanup", {{"referencedCacheKeys", bj::array()}})
                .at("entries"),
            bj::array())
      << "no cache root is an empty plan";
  write(root() / "old" / "media.mp4", "1234");
  write(root() / "old-kept" / "media.mp4", "123456");
  write(root() / "new" / "media.mp4", "12");
  // Entries are folders, so this file must not be listed: the plan below has three entries, not
  // four.
  write(root() / "stray.txt", "a file at the root");
  // 40 days are 3,456,000 seconds, past the default limit of 2,592,000. Just the folder's times
  // are set back while media.mp4 inside stays new, so the test also shows that the age is taken
  // from the folder.
  age(root() / "old", std::chrono::hours(24 * 40));
  age(root() / "old-kept", std::chrono::hours(24 * 40));
  const bj::value plan =
      ok("video_media_plan_cache_cleanup", {{"referencedCacheKeys", bj::array{"old-kept"}}});
  EXPECT_EQ(plan.at("cacheRoot").as_string(), root().string());
  const bj::array& entries = plan.at("entries").as_array();
  // The indexes below depend on the entries being in key order: new, old, old-kept.
  ASSERT_EQ(entries.size(), 3u) << plan;
  EXPECT_EQ(entries[0].at("cacheKey"), "new");
  EXPECT_EQ(entries[0].at("cleanupCandidate"), false);
  EXPECT_EQ(entries[1].at("cacheKey"), "old");
  EXPECT_EQ(entries[1].at("cleanupCandidate"), true);
  EXPECT_EQ(entries[1].at("sizeBytes"), 4);
  EXPECT_EQ(entries[2].at("referenced"), true);
  EXPECT_EQ(entries[2].at("cleanupCandidate"), false);
  // The sum covers the clean-up candidates alone: 4 bytes from old, not the 12 of all three
  // entries.
  EXPECT_EQ(plan.at("cleanupBytes"), 4);
  // With a limit of 0 days even the folder just written is old enough, giving 4 + 2 = 6 bytes. The
  // reference still protects old-kept, whatever its age.
  const bj::value any_age = ok("video_media_plan_cache_cleanup",
                               {{"referencedCacheKeys", bj::array{"old-kept"}},
                                {"maxUnusedAgeDays", 0}});
  EXPECT_EQ(any_age.at("cleanupBytes"), 6) << "the new entry too";
  // A day count too large to hold in seconds is the longest age, not a wrapped short one.
  const bj::value forever = ok("video_media_plan_cache_cleanup",
                               {{"referencedCacheKeys", bj::array()},
                                {"maxUnusedAgeDays", 213'503'982'334'602ull}});
  // 213,503,982,334,602 days times 86,400 is 61,184 more than 2^64. A wrapped product would be a
  // limit of about 17 hours, and both 40-day-old folders would count, for 10 bytes instead of 0.
  EXPECT_EQ(forever.at("cleanupBytes"), 0) << forever;
}

TEST_F(VideoMediaPreparationTest, ACleanupGoesKeyByKeyAndStopsAtARefusedOne) {
  write(root() / "a" / "media.mp4", "1234");
  write(root() / "b" / "media.mp4", "123");
  write(root() / "c" / "media.mp4", "12");
  EXPECT_EQ(run("video_media_execute_cache_cleanup",
                {{"cacheKeys", bj::array{"a"}}, {"referencedCacheKeys", bj::array()},
                 {"confirmed", false}})
                .error(),
            "Cache cleanup requires explicit confirmation.");
  EXPECT_TRUE(fs::exists(root() / "a")) << "an unconfirmed clean-up removes nothing";
  // The keys before the refused one are removed, the ones after it stay.
  EXPECT_EQ(run("video_media_execute_cache_cleanup",
                {{"cacheKeys", bj::array{"a", "b", "c"}}, {"referencedCacheKeys", bj::array{"b"}},
                 {"confirmed", true}})
                .error(),
            "Video media cache is still referenced and cannot be removed: b");
  EXPECT_FALSE(fs::exists(root() / "a"));
  EXPECT_TRUE(fs::exists(root() / "b"));
  EXPECT_TRUE(fs::exists(root() / "c"));
  // b is no longer referenced, so it is removed before ".." stops the run, and c is never reached.
  // The caller receives just the error text, which does not say that b has gone.
  EXPECT_EQ(run("video_media_execute_cache_cleanup",
                {{"cacheKeys", bj::array{"b", "..", "c"}}, {"referencedCacheKeys", bj::array()},
                 {"confirmed", true}})
                .error(),
            "Invalid video ingest cache key.");
  EXPECT_FALSE(fs::exists(root() / "b"));
  EXPECT_TRUE(fs::exists(root() / "c"));
  write(root() / "a" / "media.mp4", "1234");
  write(root() / "b" / "media.mp4", "123");
  const bj::value done = ok("video_media_execute_cache_cleanup",
                            {{"cacheKeys", bj::array{"gone", "a", "b"}},
                             {"referencedCacheKeys", bj::array()},
                             {"confirmed", true}});
  // "gone" has no folder, so it is skipped and left out of the list without failing the run. The
  // bytes are 4 + 3 = 7.
  EXPECT_EQ(done.at("removedCacheKeys"), (bj::array{"a", "b"}));
  EXPECT_EQ(done.at("reclaimedBytes"), 7);
  EXPECT_FALSE(fs::exists(root() / "a"));
  EXPECT_FALSE(fs::exists(root() / "b"));
}

// The three arguments skip keys they do not know; the referenced keys default to none and
// refuse null; integers and the confirmation take their exact JSON types only.
TEST(VideoMediaCacheRecords, ArgumentsReadAsTheInterfaceSendsThem) {
  // A record is also read from an array, with its fields in declaration order. [["k"],7] fills
  // both fields, and a third element is refused.
  nuvra::testing::expect_record_cases<VideoMediaCachePlanInput>({
      {"{}", ""},
      {R"({"maxUnusedAgeDays":null,"extra":[1]})", ""},
      {R"([["k"],7])", ""},
      {R"({"referencedCacheKeys":null})", "invalid type: null, expected a sequence"},
      {R"({"maxUnusedAgeDays":7.5})", "invalid type: floating point `7.5`, expected u64"},
      {R"({"maxUnusedAgeDays":-1})", "invalid value: integer `-1`, expected u64"},
      {R"([["k"],7,1])", "invalid length 3, expected fewer elements in array",
       "trailing characters"},
  });
  // The referenced keys may be left out of an object but not out of an array: in [["a"],true] the
  // boolean lands in their place and is refused as not being a sequence.
  nuvra::testing::expect_record_cases<VideoMediaCacheCleanupInput>({
      {R"({"cacheKeys":["a"],"confirmed":false,"extra":1})", ""},
      {R"([["a"],[],true])", ""},
      {R"([["a"],true])", "invalid type: boolean `true`, expected a sequence"},
      {R"({"cacheKeys":["a"]})", "missing field `confirmed`"},
      {R"({"cacheKeys":["a"],"confirmed":"true"})",
       "invalid type: string \"true\", expected a boolean"},
  });
  // In the array form the optional fields need their places too: two nulls are accepted, while
  // three elements are refused as too short.
  nuvra::testing::expect_record_cases<VideoMissingMediaScanInput>({
      {R"({"directory":"/d","filename":"a.mp4","extra":{}})", ""},
      {R"(["/d","a.mp4",null,null])", ""},
      {R"(["/d","a.mp4",null])",
       "invalid length 3, expected struct VideoMissingMediaScanInput with 4 elements"},
      {R"({"directory":"/d","filename":"a.mp4","sizeBytes":"1024"})",
       "invalid type: string \"1024\", expected u64"},
  });
  auto plan = from_json_text<VideoMediaCachePlanInput>("{}");
  ASSERT_TRUE(plan) << plan.error().text();
  EXPECT_TRUE(plan->referenced_cache_keys.empty());
  EXPECT_FALSE(plan->max_unused_age_days);
  // An absent digest is written as null instead of being dropped, and the members keep the
  // record's order.
  EXPECT_EQ(to_json_text(VideoMissingMediaCandidate{"/d/a.mp4", 4, std::nullopt, "review",
                                                    "basename-and-size"}),
            R"({"path":"/d/a.mp4","sizeBytes":4,"contentHash":null,"confidence":"review",)"
            R"("reason":"basename-and-size"})");
}

}  // namespace
}  // namespace nuvra::commands::config
