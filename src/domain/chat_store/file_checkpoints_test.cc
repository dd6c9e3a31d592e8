// File checkpoints: the three kinds of entry, the first capture winning, the size limit, links,
// paths outside the roots, the code worktree root, and concurrent captures of one run.
#include "domain/chat_store/file_checkpoints.h"

#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/chat_store/chat_store_test_fixture.h"
#include "utils/hash.h"

namespace nuvra::domain::chat_store {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

class FileCheckpointsTest : public ChatStoreTest {
 protected:
  void SetUp() override {
    ChatStoreTest::SetUp();
    thread("t1", project_id_);
    ASSERT_TRUE(start("r1", "t1"));
    root_ = fs::canonical(workspace_);
  }
  Result<FileCheckpointManifest> capture(const fs::path& target, std::string run = "r1") {
    return record_file_checkpoint_target(c_, "t1", run, target.string());
  }
  void write(const fs::path& p, std::string_view bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
  }
  fs::path checkpoint_dir() { return file_checkpoint_paths(c_, "t1", "r1")->checkpoint_dir; }
  fs::path root_;
};

TEST_F(FileCheckpointsTest, EntryKindsAndTheFirstCaptureWins) {
  write(root_ / "src" / "a.txt", "before");
  auto first = capture(root_ / "src" / "a.txt");
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_EQ(first->files.size(), 1u);
  const FileCheckpointEntry& a = first->files[0];
  EXPECT_EQ(a.display_path, "src/a.txt");
  EXPECT_TRUE(a.existed);
  EXPECT_TRUE(a.restorable);
  EXPECT_EQ(a.snapshot, "files/" + sha256_hex_of_bytes(a.path));
  EXPECT_EQ(first->session_id, "t1");
  EXPECT_EQ(first->restored_at, std::nullopt);
  write(root_ / "src" / "a.txt", "after");
  auto second = capture(root_ / "src" / "a.txt");
  EXPECT_EQ(*second, *first);
  std::ifstream snap(checkpoint_dir() / *a.snapshot);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(snap)), {}), "before");

  // Nothing there yet, in a folder that does not exist either.
  auto created = capture(root_ / "new" / "deep" / "b.txt");
  EXPECT_FALSE(created->files.back().existed);
  EXPECT_TRUE(created->files.back().restorable);
  EXPECT_EQ(created->files.back().snapshot, std::nullopt);

  write(root_ / "limit.bin", std::string(10485760, 'x'));
  write(root_ / "over.bin", std::string(10485761, 'x'));
  fs::create_directories(root_ / "folder");
  auto sized = capture(root_ / "limit.bin");
  EXPECT_TRUE(sized->files.back().snapshot.has_value());
  auto over = capture(root_ / "over.bin");
  EXPECT_FALSE(over->files.back().restorable);
  EXPECT_EQ(over->files.back().snapshot, std::nullopt);
  EXPECT_FALSE(capture(root_ / "folder")->files.back().restorable);

  const auto manifest = read_file_checkpoint_manifest(checkpoint_dir());
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->files.size(), 5u);
  std::ifstream text(checkpoint_dir() / "manifest.json");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(text)), {}).substr(0, 21),
            "{\n  \"schemaVersion\": ");
}

TEST_F(FileCheckpointsTest, RefusalsAndTheirCodes) {
  write(temp_path() / "outside.txt", "x");
  write(root_ / "real.txt", "x");
  fs::create_symlink(root_ / "real.txt", root_ / "link.txt");
  fs::create_directory_symlink(temp_path(), root_ / "linked-dir");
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
  ASSERT_TRUE(start("r.1", "t1"));
  EXPECT_EQ(capture(root_ / "real.txt", "r.1").error().text(), "file_checkpoint_failed");
  EXPECT_EQ(capture(root_ / "real.txt", "nope").error().text(),
            "model_input_journal_failed: controlled input unavailable");
  EXPECT_FALSE(read_file_checkpoint_manifest(checkpoint_dir()));
}

TEST_F(FileCheckpointsTest, TheCodeWorktreeIsASecondRoot) {
  const fs::path tree = temp_path() / "worktree";
  write(tree / "w.txt", "w");
  ASSERT_TRUE(c_.exec(fmt::format(
      "UPDATE chat_threads SET metadata_json = '{{\"codeWorktree\":{{\"path\":\"{}\"}}}}' WHERE "
      "thread_id = 't1'",
      tree.string())));
  auto captured = capture(tree / "w.txt");
  ASSERT_TRUE(captured) << captured.error().text();
  EXPECT_EQ(captured->files.back().display_path, "w.txt");
  ASSERT_TRUE(c_.exec(
      "UPDATE chat_threads SET metadata_json = '{\"codeWorktree\":{\"path\":\"rel\"}}' WHERE "
      "thread_id = 't1'"));
  EXPECT_EQ(file_checkpoint_roots(c_, "t1", root_).size(), 1u);
  ASSERT_TRUE(c_.exec("UPDATE chat_threads SET metadata_json = 'not json' WHERE thread_id = 't1'"));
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
  EXPECT_EQ(read_file_checkpoint_manifest(checkpoint_dir())->files.size(), 8u);
}

}  // namespace
}  // namespace nuvra::domain::chat_store
