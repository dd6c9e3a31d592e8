// File checkpoints: the three kinds of entry, the first capture winning, the size limit, links,
// paths outside the roots, the code worktree root, and concurrent captures of one run.
#include "domain/chat_store/file_checkpoints.h"

#include <fstream>
#include <thread>

#include <fmt/format.h>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/chat_store/chat_store_test_fixture.h"
#include "utils/hash.h"

namespace nuvra::domain::chat_store {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

// Drives capture, manifest reading and restore against real files and a chat database. The fixture
// starts run r1 on thread t1 and keeps the workspace's canonical path; the fixture-based tests
// write files, capture them and then compare the manifest, the snapshots or the files on disk.
// Order matters: a run is started before it captures, and a capture comes before the edit it
// should undo. The concurrency tests open one database connection per thread, so only the locks of
// the code under test order their work.
class FileCheckpointsTest : public ChatStoreTest {
 protected:
  void SetUp() override {
    ChatStoreTest::SetUp();
    thread("t1", project_id_);
    ASSERT_TRUE(start("r1", "t1"));
    // The allowed roots are canonical, so targets are built from the same form; otherwise a link
    // in the temp path could change how they compare.
    root_ = fs::canonical(workspace_);
  }
  // Asserts nothing itself, so a test can check either the manifest or the error.
  Result<FileCheckpointManifest> capture(const fs::path& target, std::string run = "r1") {
    return record_file_checkpoint_target(c_, "t1", run, target.string());
  }
  void write(const fs::path& p, std::string_view bytes) {
    fs::create_directories(p.parent_path());
    // The stream is a temporary: it closes at the end of this statement, so the bytes are on disk
    // before a capture reads them.
    std::ofstream(p, std::ios::binary) << bytes;
  }
  // Dereferences without a check, so r1 must still be a started run with a valid session folder.
  fs::path checkpoint_dir() { return file_checkpoint_paths(c_, "t1", "r1")->checkpoint_dir; }
  fs::path root_;
};

TEST(FileCheckpointEntryForm, EveryMemberOnItsLineAndPathsEscaped) {
  FileCheckpointManifest manifest;
  manifest.session_id = "t";
  manifest.run_id = "r";
  // The raw strings hold plain backslashes and quotes. In the JSON each backslash doubles and each
  // quote gains one, so the pair \" is written as \\\".
  manifest.files.push_back({R"(C:\w\"q".txt)", R"(w\"q".txt)", false, std::nullopt, true});
  EXPECT_EQ(to_json_text(manifest, json::Style::kPretty),
            "{\n  \"schemaVersion\": 1,\n  \"sessionId\": \"t\",\n  \"runId\": \"r\",\n"
            "  \"files\": [\n    {\n      \"path\": \"C:\\\\w\\\\\\\"q\\\".txt\",\n"
            "      \"displayPath\": \"w\\\\\\\"q\\\".txt\",\n      \"existed\": false,\n"
            "      \"snapshot\": null,\n      \"restorable\": true\n    }\n  ],\n"
            "  \"restoredAt\": null\n}");
}

TEST(FileCheckpointEntryForm, AMissingSnapshotReadsAsNoneTheOtherMembersAreRequired) {
  // In the object form a member is found by name, so an absent snapshot can read as none. The
  // array form is positional and needs all five elements, so four are refused by count.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"path":"/a","displayPath":"a","existed":false,"snapshot":null,"restorable":true})",
       "read"},
      {R"({"path":"/a","displayPath":"a","existed":false,"restorable":true})", "read"},
      {R"({"path":"/a","displayPath":"a","snapshot":null,"restorable":true})",
       "missing field `existed`"},
      {R"({"path":"/a","displayPath":"a","existed":false,"snapshot":null})",
       "missing field `restorable`"},
      {R"(["/a","a",true,"s1",true])", "read"},
      {R"(["/a","a",true,"s1"])",
       "invalid length 4, expected struct FileCheckpointEntry with 5 elements"},
  };
  for (const auto& [text, outcome] : cases) {
    auto read = from_json_value<FileCheckpointEntry>(boost::json::parse(text));
    // The word "read" stands for success; any other outcome is the exact error text.
    EXPECT_EQ(read ? std::string("read") : read.error().text(), outcome) << text;
  }
}

TEST_F(FileCheckpointsTest, EntryKindsAndTheFirstCaptureWins) {
  write(root_ / "src" / "a.txt", "before");
  auto first = capture(root_ / "src" / "a.txt");
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_EQ(first->files.size(), 1u);
  const FileCheckpointEntry& a = first->files[0];
  EXPECT_EQ(a.display_path, "src/a.txt");
  EXPECT_TRUE(a.existed);
  EXPECT_TRUE(a.restorable);
  // The snapshot's name is the hash of the entry's own path, relative to the checkpoint folder, so
  // equal paths share one name.
  EXPECT_EQ(a.snapshot, "files/" + sha256_hex_of_bytes(a.path));
  EXPECT_EQ(first->session_id, "t1");
  EXPECT_EQ(first->restored_at, std::nullopt);
  write(root_ / "src" / "a.txt", "after");
  auto second = capture(root_ / "src" / "a.txt");
  // The file now holds "after", yet the manifest is unchanged and the snapshot below still reads
  // "before". A second capture that replaced it would make undo bring back the run's own edit.
  EXPECT_EQ(*second, *first);
  std::ifstream snap(checkpoint_dir() / *a.snapshot);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(snap)), {}), "before");

  // Nothing there yet, in a folder that does not exist either.
  auto created = capture(root_ / "new" / "deep" / "b.txt");
  EXPECT_FALSE(created->files.back().existed);
  // Restorable without a snapshot: undoing a creation means removing the file, which needs no
  // saved bytes.
  EXPECT_TRUE(created->files.back().restorable);
  EXPECT_EQ(created->files.back().snapshot, std::nullopt);

  // The limit is inclusive: 10485760 bytes still get a snapshot, while one byte more gives an
  // entry with no snapshot that can't be restored.
  write(root_ / "limit.bin", std::string(10485760, 'x'));
  write(root_ / "over.bin", std::string(10485761, 'x'));
  fs::create_directories(root_ / "folder");
  auto sized = capture(root_ / "limit.bin");
  EXPECT_TRUE(sized->files.back().snapshot.has_value());
  auto over = capture(root_ / "over.bin");
  EXPECT_FALSE(over->files.back().restorable);
  EXPECT_EQ(over->files.back().snapshot, std::nullopt);
  // A folder is recorded rather than refused, but marked as not restorable.
  EXPECT_FALSE(capture(root_ / "folder")->files.back().restorable);

  const auto manifest = read_file_checkpoint_manifest(checkpoint_dir());
  ASSERT_TRUE(manifest);
  // Five entries for six captures: a.txt, b.txt, limit.bin, over.bin and folder. The repeated
  // a.txt added none.
  EXPECT_EQ(manifest->files.size(), 5u);
  std::ifstream text(checkpoint_dir() / "manifest.json");
  // The first 21 characters run up to the space after the colon, which pins the indented style on
  // disk without fixing the version number.
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(text)), {}).substr(0, 21),
            "{\n  \"schemaVersion\": ");
}

TEST_F(FileCheckpointsTest, RefusalsAndTheirCodes) {
  write(temp_path() / "outside.txt", "x");
  write(root_ / "real.txt", "x");
  // Points to a file inside the project, so its refusal below comes from being a link and not from
  // where it leads.
  fs::create_symlink(root_ / "real.txt", root_ / "link.txt");
  fs::create_directory_symlink(temp_path(), root_ / "linked-dir");
  // The second target climbs out through a folder that doesn't exist: "missing/.." is the root and
  // the next ".." its parent, so dots must be resolved even where nothing is on disk. A linked
  // folder is judged by where it leads, hence the outside code.
  struct Case {
    fs::path target;
    std::string error;
  } cases[] = {
      {temp_path() / "outside.txt", "file_checkpoint_outside_project"},
      {root_ / "missing" / ".." / ".." / "escape.txt", "file_checkpoint_outside_project"},
      {root_ / "link.txt", "file_checkpoint_failed"},
      {root_ / "linked-dir" / "outside.txt", "file_checkpoint_outside_project"},
      {fs::path("relative.txt"), "file_checkpoint_failed"},
  };
  for (const Case& c : cases) EXPECT_EQ(capture(c.target).error().text(), c.error) << c.target;
  // The run is really started, so the refusal can only come from the dot in its id.
  ASSERT_TRUE(start("r.1", "t1"));
  EXPECT_EQ(capture(root_ / "real.txt", "r.1").error().text(), "file_checkpoint_failed");
  // This id passes the character check and fails later, at the session folder, whose own error
  // comes through unchanged.
  EXPECT_EQ(capture(root_ / "real.txt", "nope").error().text(),
            "model_input_journal_failed: controlled input unavailable");
  // None of the refused captures may leave a manifest behind for r1.
  EXPECT_FALSE(read_file_checkpoint_manifest(checkpoint_dir()));
}

TEST_F(FileCheckpointsTest, TheCodeWorktreeIsASecondRoot) {
  const fs::path tree = temp_path() / "worktree";
  write(tree / "w.txt", "w");
  // Doubled braces are how fmt writes a literal brace; the single pair takes the path.
  ASSERT_TRUE(c_.exec(fmt::format(
      "UPDATE chat_threads SET metadata_json = '{{\"codeWorktree\":{{\"path\":\"{}\"}}}}' WHERE "
      "thread_id = 't1'",
      tree.string())));
  auto captured = capture(tree / "w.txt");
  ASSERT_TRUE(captured) << captured.error().text();
  // The display path is relative to the root that accepted the target, so the worktree's folder
  // name is absent.
  EXPECT_EQ(captured->files.back().display_path, "w.txt");
  ASSERT_TRUE(c_.exec(
      "UPDATE chat_threads SET metadata_json = '{\"codeWorktree\":{\"path\":\"rel\"}}' WHERE "
      "thread_id = 't1'"));
  // A relative worktree path is not usable, which leaves the project root alone.
  EXPECT_EQ(file_checkpoint_roots(c_, "t1", root_).size(), 1u);
  ASSERT_TRUE(c_.exec("UPDATE chat_threads SET metadata_json = 'not json' WHERE thread_id = 't1'"));
  // Unparsable metadata costs only the worktree root; it is not an error.
  EXPECT_EQ(file_checkpoint_roots(c_, "t1", root_).size(), 1u);
}

TEST_F(FileCheckpointsTest, ConcurrentCapturesOfOneRunKeepEveryEntry) {
  for (int i = 0; i < 8; ++i) write(root_ / ("f" + std::to_string(i)), std::to_string(i));
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      auto c = storage::open_app_database();
      if (!c || !record_file_checkpoint_target(*c, "t1", "r1",
                                               (root_ / ("f" + std::to_string(i))).string())) {
        ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  // Each capture adds to the manifest already there. If two ran at once from the same old
  // manifest, the later write would drop the other's entry and the count would fall below eight.
  EXPECT_EQ(read_file_checkpoint_manifest(checkpoint_dir())->files.size(), 8u);
}

TEST_F(FileCheckpointsTest, RestoreRewindsTheRunAndItsLaterRuns) {
  for (const char* run : {"r0", "r2", "r3"}) ASSERT_TRUE(start(run, "t1"));
  const char* starts[][2] = {{"r0", "2026-01-01T09:00:00Z"},
                             {"r1", "2026-01-01T10:00:00Z"},
                             {"r2", "2026-01-01T11:00:00Z"},
                             {"r3", "2026-01-01T12:00:00Z"}};
  for (const auto& [run, at] : starts) {
    // The fixture started r1 before r0, and restore goes by start time, so the times are set by
    // hand to give the order r0, r1, r2, r3.
    ASSERT_TRUE(c_.exec(
        fmt::format("UPDATE chat_runs SET started_at = '{}' WHERE run_id = '{}'", at, run)));
  }
  const fs::path outside = temp_path() / "outside.txt";
  write(outside, "keep");
  write(root_ / "b.txt", "old");
  ASSERT_TRUE(capture(root_ / "b.txt", "r0"));
  write(root_ / "b.txt", "current");
  write(root_ / "a.txt", "v0");
  // a.txt is captured as "v0" by r1 and as "v1" by r2, so the result shows whose entry was used.
  ASSERT_TRUE(capture(root_ / "a.txt", "r1"));
  write(root_ / "a.txt", "v1");
  ASSERT_TRUE(capture(root_ / "a.txt", "r2"));
  write(root_ / "a.txt", "v2");
  ASSERT_TRUE(capture(root_ / "n" / "new.txt", "r3"));
  write(root_ / "n" / "new.txt", "made");
  write(root_ / "c.txt", "c0");
  ASSERT_TRUE(capture(root_ / "c.txt", "r3"));
  // The captured file is swapped for a link to a file outside the project; writing the snapshot
  // through it would overwrite "keep".
  fs::remove(root_ / "c.txt");
  fs::create_symlink(outside, root_ / "c.txt");

  auto rewound = restore_chat_file_checkpoints(c_, "t1", "r1");
  ASSERT_TRUE(rewound) << rewound.error().text();
  EXPECT_EQ(rewound->runs, (std::vector<std::string>{"r1", "r2", "r3"}));
  // Successes and failures are listed by display path, and c.txt failing does not stop the others.
  EXPECT_EQ(rewound->restored, (std::vector<std::string>{"a.txt", "n/new.txt"}));
  EXPECT_EQ(rewound->failed, (std::vector<std::string>{"c.txt"}));
  auto text = [](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  };
  EXPECT_EQ(text(root_ / "a.txt"), "v0");  // the earliest run's copy wins
  EXPECT_FALSE(fs::exists(root_ / "n" / "new.txt"));
  EXPECT_EQ(text(outside), "keep");             // never written through a link
  EXPECT_EQ(text(root_ / "b.txt"), "current");  // an earlier run is not touched
  for (const char* run : {"r1", "r2", "r3"}) {
    auto dir = file_checkpoint_paths(c_, "t1", run)->checkpoint_dir;
    EXPECT_TRUE(read_file_checkpoint_manifest(dir)->restored_at.has_value()) << run;
  }
  auto r0 = file_checkpoint_paths(c_, "t1", "r0")->checkpoint_dir;
  EXPECT_FALSE(read_file_checkpoint_manifest(r0)->restored_at.has_value());

  // The first rewind left a.txt at "v0". Starting from r2 makes r2's entry the earliest, so the
  // file moves to "v1": a manifest already marked as restored can be used again.
  auto later = restore_chat_file_checkpoints(c_, "t1", "r2");
  ASSERT_TRUE(later);
  EXPECT_EQ(later->runs, (std::vector<std::string>{"r2", "r3"}));
  EXPECT_EQ(text(root_ / "a.txt"), "v1");
}

TEST_F(FileCheckpointsTest, CapturesAndARestoreOfOneRunDoNotInterleave) {
  for (int i = 0; i < 8; ++i) write(root_ / ("g" + std::to_string(i)), "before");
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  // Threads 0 to 7 each capture one file and thread 8 restores. The restore may come first, when
  // r1 has no manifest yet, and must still succeed.
  for (int i = 0; i < 9; ++i) {
    threads.emplace_back([&, i] {
      auto c = storage::open_app_database();
      if (!c) {
        ++failures;
        return;
      }
      if (i == 8) {
        if (!restore_chat_file_checkpoints(*c, "t1", "r1")) ++failures;
        return;
      }
      const fs::path target = root_ / ("g" + std::to_string(i));
      if (!record_file_checkpoint_target(*c, "t1", "r1", target.string())) ++failures;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  // Every capture is whole in the manifest whether it came before or after the restore.
  auto manifest = read_file_checkpoint_manifest(checkpoint_dir());
  ASSERT_TRUE(manifest);
  // Restore rewrites the manifest to add "restoredAt". Without the shared lock it could write back
  // a list read before a capture and lose that entry.
  EXPECT_EQ(manifest->files.size(), 8u);
  for (const FileCheckpointEntry& e : manifest->files) {
    ASSERT_TRUE(e.snapshot) << e.path;
    EXPECT_TRUE(fs::exists(checkpoint_dir() / *e.snapshot)) << e.path;
  }
}

}  // namespace
}  // namespace nuvra::domain::chat_store
