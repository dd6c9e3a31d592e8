// Ingest cache keys, bundle paths and the governed cache round trip of a bundle.
#include "commands/video_editor/cache/ingest_cache.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/company/company_service.h"
#include "storage/atomic_file.h"
#include "testing/test_environment.h"
#include "utils/record.h"
#include "wiring/app_migrations.h"

namespace nuvra::commands::video_editor::cache {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// Exercises the ingest cache in a temporary environment: how a source and a request become a key,
// which paths count as part of a bundle, and whether a committed bundle comes back after its
// folder is deleted. The fixture adds nothing of its own to the test environment. Tests lay out
// small files under temp_path() and compare what the cache functions answer. The transcript note
// cases need no files, so they run as a plain test without the fixture.
class IngestCacheTest : public nuvra::testing::TestEnvironment {};

TEST_F(IngestCacheTest, KeysFollowTheSourceAndOnlyTheFlagsThatMatterForIt) {
  ResolvedIngestSource remote{"remote-url", "https://example.test/a.mp4", std::nullopt};
  VideoEditorIngestLocalMediaInput request;
  request.transcript_language = " en ";
  const std::string key = ingest_cache_key(remote, request).value();
  EXPECT_EQ(key.size(), 24u);
  VideoEditorIngestLocalMediaInput trimmed = request;
  // " en " and "en" must give one key, or the same request would be ingested twice for a stray
  // blank.
  trimmed.transcript_language = "en";
  EXPECT_EQ(ingest_cache_key(remote, trimmed).value(), key);
  // The proxy flag is set on a copy of the request. It must change the key of the remote source
  // here but leave the key of the local file below unchanged.
  VideoEditorIngestLocalMediaInput proxy = request;
  proxy.generate_proxy = true;
  EXPECT_NE(ingest_cache_key(remote, proxy).value(), key);

  const fs::path file = temp_path() / "clip.mp4";
  // The unnamed stream is destroyed at the end of the statement, so the three bytes are on disk
  // before the key is taken.
  std::ofstream(file) << "abc";
  ResolvedIngestSource local{"local-file", file.string(), file};
  const std::string local_key = ingest_cache_key(local, request).value();
  EXPECT_EQ(ingest_cache_key(local, proxy).value(), local_key);
  // Growing from 3 to 4 bytes keeps the check independent of how finely the file system records
  // times.
  std::ofstream(file, std::ios::app) << "d";  // the size changes
  EXPECT_NE(ingest_cache_key(local, request).value(), local_key);
  // Only local_path changes and the source text still names clip.mp4, so the failure shows that
  // the key depends on the file at local_path.
  local.local_path = temp_path() / "gone.mp4";
  EXPECT_FALSE(ingest_cache_key(local, request));
}

TEST_F(IngestCacheTest, BundlePathsAndTheEntryKeys) {
  EXPECT_EQ(project_bundle_dir(" p"), project_bundle_dir("p"));
  // A missing marker file becomes an empty string through value_or, so it fails as a size of 0
  // instead of reading an empty optional.
  EXPECT_EQ(storage::read_file_if_exists(video_ingest_derivatives_root() / ".nuvra-bundles")->value_or("").size(),
            49u);
  EXPECT_EQ(hashed_temp_cache_path("video-preview", "p ").parent_path().filename(),
            "video-preview");
  EXPECT_EQ(ingest_cache_file_key("k", "a\\b.png"), "ingest:k:a/b.png");

  const fs::path dir = temp_path() / "entry";
  // Doubled braces are literal braces to fmt, and {0} is the entry folder. The list holds one good
  // path, one that climbs out with "..", one absolute path elsewhere and one with a "." component;
  // only the good one may be collected. cacheDir is the folder itself and yields no relative path.
  bj::value v = bj::parse(fmt::format(
      R"({{"cacheDir":"{0}","poster":"{0}/poster.jpg","list":["{0}/strip/1.jpg","{0}/../x.jpg",
          "/etc/passwd","{0}/./p.jpg"]}})",
      dir.string()));
  std::set<std::string> paths;
  collect_bundle_relative_paths(v, dir, paths);
  EXPECT_EQ(paths, (std::set<std::string>{"poster.jpg", "strip/1.jpg"}));
}

TEST_F(IngestCacheTest, ABundleCommittedIsRestoredWholeOrNotAtAll) {
  ASSERT_TRUE(wiring::register_all_app_migrations());
  auto project = domain::company::resolve_request_project_id(std::nullopt);
  ASSERT_TRUE(project) << project.error().text();
  const fs::path dir = temp_path() / "bundle";
  fs::create_directories(dir / "strip");
  std::ofstream(dir / "poster.jpg") << "poster";
  std::ofstream(dir / "strip" / "1.jpg") << "frame";
  VideoEditorIngestResult result;
  result.cache_dir = dir.string();
  result.poster_path = (dir / "poster.jpg").string();
  result.diagnostics = {"made"};
  ASSERT_TRUE(storage::write_file_atomic(dir / "manifest.json", to_json_text(result)));
  // All files are present in the folder at this point, so the miss proves that a restore is
  // answered from the cache and not from what lies on disk.
  EXPECT_FALSE(restore_ingest_bundle_from_cache(*project, "k1", dir));  // nothing stored yet
  commit_ingest_bundle_to_cache(*project, "k1", dir);

  // With the folder gone, the poster read below can only have come from the stored bundle.
  fs::remove_all(dir);
  auto restored = restore_ingest_bundle_from_cache(*project, "k1", dir);
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->diagnostics.back(), "video ingest restored from governed encrypted cache");
  EXPECT_EQ(storage::read_file_if_exists(dir / "poster.jpg")->value_or(""), "poster");
  // The key and the folder are the ones that just worked; only the project differs, so entries are
  // separate for each project.
  EXPECT_FALSE(restore_ingest_bundle_from_cache("no-such-project", "k1", dir));
}

TEST_F(IngestCacheTest, FilesBelowAFolderAreListedThroughEveryReadableSubfolder) {
  const fs::path dir = temp_path() / "entry";
  fs::create_directories(dir / "strip" / "deeper");
  fs::create_directories(dir / "empty");
  std::ofstream(dir / "poster.jpg") << "p";
  std::ofstream(dir / "strip" / "1.jpg") << "1";
  std::ofstream(dir / "strip" / "deeper" / "2.jpg") << "2";
  // A link back up the tree is not followed, a link to a file counts, a pipe is passed over.
  fs::create_directory_symlink(dir, dir / "strip" / "loop");
  fs::create_symlink(dir / "poster.jpg", dir / "poster-link.jpg");
  // Opening a pipe for reading can block until a writer appears, which is why a listing meant for
  // reading files must leave it out.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  std::vector<std::string> listed;
  for (const fs::path& p : list_files_recursive(dir)) {
    listed.push_back(p.lexically_relative(dir).generic_string());
  }
  // Directory iteration has no defined order, so the list is sorted first. "poster-link.jpg"
  // precedes "poster.jpg" because '-' sorts before '.'.
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{"poster-link.jpg", "poster.jpg", "strip/1.jpg",
                                              "strip/deeper/2.jpg"}));
  // A folder that does not exist gives an empty list, not an exception.
  EXPECT_TRUE(list_files_recursive(temp_path() / "none").empty());
}

TEST(TranscriptSourceNotes, OnlyWarningsNamingASourceExactlyCount) {
  // The two Whisper rows differ only in their capitals, which pins the match as case-sensitive.
  const std::pair<const char*, bool> cases[] = {
      {"YouTube captions were not available for this video", true},
      {"fell back after YouTube ASR timed out", true},
      {"remote media captions: none", true},
      {"remote media ASR failed", true},
      {"audio.transcribe connection refused", true},
      {"Whisper ASR could not load its model", true},
      {"whisper asr could not load its model", false},
      {"local audio ASR unavailable", true},
      {"source intelligence index is stale", false},
      {"", false},
  };
  for (const auto& [warning, counts] : cases) EXPECT_EQ(is_transcript_source_note(warning), counts) << warning;
}

}  // namespace
}  // namespace nuvra::commands::video_editor::cache
