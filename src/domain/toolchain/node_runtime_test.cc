// The embedded Node runtime: its status, and imports from folders and archives, including
// refused archive entries and imports killed half way.
#include "domain/toolchain/node_runtime.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "runtime_payload/paths.h"
#include "testing/files.h"
#include "testing/test_environment.h"

namespace nuvra::domain::toolchain {
namespace {

namespace fs = std::filesystem;
namespace rp = runtime_payload;
using openclaw_install::InstallResult;

struct Entry {
  std::string name;
  std::string body;
  bool link = false;  // body is the link's target
};

// A zip or (gzip) tar archive of the entries, as libarchive writes it.
void write_archive(const fs::path& path, const std::vector<Entry>& entries, bool zip) {
  archive* a = archive_write_new();
  if (zip) {
    archive_write_set_format_zip(a);
  } else {
    archive_write_set_format_pax_restricted(a);
    archive_write_add_filter_gzip(a);
  }
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const Entry& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    if (e.link) {
      archive_entry_set_filetype(entry, AE_IFLNK);
      archive_entry_set_symlink(entry, e.body.c_str());
      archive_entry_set_perm(entry, 0777);
    } else {
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_perm(entry, 0755);
      archive_entry_set_size(entry, static_cast<la_int64_t>(e.body.size()));
    }
    archive_write_header(a, entry);
    if (!e.link) archive_write_data(a, e.body.data(), e.body.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
}

std::string fake_node(std::string_view version) {
  return "#!/bin/sh\nif [ \"$1\" = --version ]; then echo " + std::string(version) +
         "; else echo 10.9.2; fi\n";
}

std::vector<Entry> runtime_entries(std::string_view prefix, std::string_view version) {
  return {{std::string(prefix) + "node.exe", fake_node(version)},
          {std::string(prefix) + "node_modules/npm/bin/npm-cli.js", "// npm\n"}};
}

class NodeRuntimeTest : public testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    env_.set("TMPDIR", (temp_path() / "tmp").string());
    fs::create_directories(temp_path() / "tmp");
  }
  void make_runtime(const fs::path& dir, std::string_view version) {
    testing::write_file(dir / "node.exe", fake_node(version));
    fs::permissions(dir / "node.exe", fs::perms::owner_all);
    testing::write_file(dir / "node_modules/npm/bin/npm-cli.js", "// npm\n");
  }
  bool temp_is_empty() const { return fs::is_empty(temp_path() / "tmp"); }
};

TEST_F(NodeRuntimeTest, StatusWithoutNpm) {
  testing::write_file(rp::bundled_node_executable(), fake_node("v22.12.0"));
  fs::permissions(rp::bundled_node_executable(), fs::perms::owner_all);
  EmbeddedNodeRuntimeStatus s = embedded_node_runtime_status();
  EXPECT_FALSE(s.installed);
  EXPECT_EQ(s.node_version, "v22.12.0");
  EXPECT_EQ(s.npm_version, std::nullopt);
  EXPECT_EQ(s.node_path, rp::bundled_node_executable().string());
}

TEST_F(NodeRuntimeTest, AFolderWithTheRuntimeOneLevelDownReplacesTheOldOne) {
  make_runtime(rp::node_runtime_dir(), "v20.0.0");
  testing::write_file(rp::node_runtime_dir() / "old-only.txt", "x");
  const fs::path source = temp_path() / "download";
  make_runtime(source / "node-v22.12.0-win-x64", "v22.12.0");
  const auto r = import_node_runtime_from_dir(source);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, (InstallResult{true, "内置 Node Runtime 导入成功（Node: v22.12.0 / npm: 10.9.2）",
                               std::nullopt}));
  EXPECT_TRUE(fs::exists(rp::bundled_node_executable()));
  EXPECT_FALSE(fs::exists(rp::node_runtime_dir() / "old-only.txt"));
  for (const auto& e : fs::directory_iterator(rp::node_runtime_dir().parent_path())) {
    EXPECT_FALSE(e.path().filename().string().starts_with("node-runtime.import-"))
        << "staging left behind: " << e.path();
  }
}

TEST_F(NodeRuntimeTest, FolderFailures) {
  const auto missing = import_node_runtime_from_dir(temp_path() / "nowhere");
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing,
            (InstallResult{false, "导入失败：源目录不存在", (temp_path() / "nowhere").string()}));
  testing::write_file(temp_path() / "empty" / "node.exe", "");
  const auto none = import_node_runtime_from_dir(temp_path() / "empty");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(),
            "导入失败：未在目录中找到有效的 Node Runtime（node + npm-cli.js）");
}

TEST_F(NodeRuntimeTest, Archives) {
  make_runtime(rp::node_runtime_dir(), "v20.0.0");
  const struct {
    std::string file;
    std::vector<Entry> entries;
    bool zip;
    std::optional<std::string> error;  // none: imported
  } cases[] = {
      {"NODE.ZIP", runtime_entries("node-v22/", "v22.1.0"), true, std::nullopt},
      {"node.tgz", runtime_entries("", "v22.2.0"), false, std::nullopt},
      {"node.tar.gz", runtime_entries("a/b/", "v22.3.0"), false, std::nullopt},
      {"evil.zip",
       {{"node.exe", fake_node("v9")}, {"../escaped.txt", "x"}},
       true,
       "ZIP 包含非法路径"},
      {"abs.zip", {{"/tmp/abs-escaped.txt", "x"}}, true, "ZIP 包含非法路径"},
      {"link.zip", {{"node.exe", "/bin/sh", true}}, true, "ZIP 包含非法路径"},
      {"runtime.7z", {}, true, "不支持的压缩包格式，仅支持 .zip / .tar.gz / .tgz / .tar"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const fs::path path = temp_path() / "archives" / c.file;
    fs::create_directories(path.parent_path());
    write_archive(path, c.entries, c.zip);
    const auto r = import_node_runtime_from_archive(path);
    ASSERT_TRUE(r) << r.error().text();
    if (c.error) {
      EXPECT_EQ(*r, (InstallResult{false, "导入失败：解压错误", *c.error}));
    } else {
      EXPECT_TRUE(r->success) << r->message << " " << r->error.value_or("");
    }
    EXPECT_TRUE(temp_is_empty()) << "the unpack folder is removed";
    EXPECT_TRUE(fs::exists(rp::bundled_npm_cli())) << "a runtime stays in place";
  }
  EXPECT_FALSE(fs::exists(temp_path() / "escaped.txt"));
  EXPECT_FALSE(fs::exists(temp_path() / "tmp" / "escaped.txt"));
  EXPECT_FALSE(fs::exists("/tmp/abs-escaped.txt"));
}

TEST_F(NodeRuntimeTest, TarMembersStayInside) {
  std::vector<Entry> entries = runtime_entries("", "v22.4.0");
  entries.push_back({"../../tar-escaped.txt", "x"});
  const fs::path path = temp_path() / "n.tar.gz";
  write_archive(path, entries, false);
  const auto r = import_node_runtime_from_archive(path);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->success);
  EXPECT_FALSE(fs::exists(temp_path() / "tar-escaped.txt"));
  EXPECT_FALSE(fs::exists(temp_path() / "tmp" / "tar-escaped.txt"));
}

TEST_F(NodeRuntimeTest, AnArchiveWithoutARuntimeFails) {
  const fs::path path = temp_path() / "other.zip";
  write_archive(path, {{"readme.txt", "hello"}}, true);
  const auto r = import_node_runtime_from_archive(path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "导入失败：未在目录中找到有效的 Node Runtime（node + npm-cli.js）");
  EXPECT_TRUE(temp_is_empty());
}

// The runtime is copied without its links: the node and npm files it runs by are plain files
// and still work, a link inside (npm's ".bin" entries, a link out of the tree) is left out, and
// a node that is itself only a link fails the check after the copy instead of pointing the
// runtime at a file outside it.
TEST_F(NodeRuntimeTest, LinksInsideTheSourceAreLeftOut) {
  const fs::path source = temp_path() / "linked-source";
  make_runtime(source, "v22.5.0");
  testing::write_file(temp_path() / "outside" / "tool.js", "// outside\n");
  fs::create_directories(source / "node_modules" / ".bin");
  fs::create_symlink("../npm/bin/npm-cli.js", source / "node_modules" / ".bin" / "npm");
  fs::create_directory_symlink(temp_path() / "outside", source / "node_modules" / "outside");
  const auto r = import_node_runtime_from_dir(source);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, (InstallResult{true, "内置 Node Runtime 导入成功（Node: v22.5.0 / npm: 10.9.2）",
                               std::nullopt}));
  const fs::path runtime = rp::node_runtime_dir();
  EXPECT_TRUE(fs::is_directory(runtime / "node_modules" / ".bin"));
  for (const fs::path& link :
       {runtime / "node_modules" / ".bin" / "npm", runtime / "node_modules" / "outside"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(link))) << link;
  }
  EXPECT_TRUE(embedded_node_runtime_status().installed);

  const fs::path linked_node = temp_path() / "linked-node";
  testing::write_file(linked_node / "node_modules/npm/bin/npm-cli.js", "// npm\n");
  fs::create_symlink(source / "node.exe", linked_node / "node.exe");
  const auto refused = import_node_runtime_from_dir(linked_node);
  ASSERT_TRUE(refused) << refused.error().text();
  EXPECT_EQ(*refused, (InstallResult{false, "导入后校验失败", "未检测到可用的内置 node/npm"}));
  EXPECT_TRUE(embedded_node_runtime_status().installed) << "the runtime in place stays";
}

// Imports killed at arbitrary moments: a whole runtime is always in place afterwards, the old
// or the new one.
TEST_F(NodeRuntimeTest, AKilledImportLeavesAWorkingRuntime) {
  make_runtime(rp::node_runtime_dir(), "v20.0.0");
  const fs::path source = temp_path() / "source";
  make_runtime(source, "v22.12.0");
  for (int i = 0; i < 200; ++i) {
    testing::write_file(source / "node_modules" / "npm" / "lib" / fmt::format("f{}.js", i),
                        std::string(4096, 'x'));
  }
  for (int round = 0; round < 25; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (;;) (void)import_node_runtime_from_dir(source);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + (round * 7) % 40));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ASSERT_TRUE(fs::exists(rp::bundled_node_executable())) << "round " << round;
    ASSERT_TRUE(fs::exists(rp::bundled_npm_cli())) << "round " << round;
  }
  // The next import clears what the killed ones left.
  ASSERT_TRUE(import_node_runtime_from_dir(source));
  std::size_t siblings = 0;
  for (const auto& e : fs::directory_iterator(rp::node_runtime_dir().parent_path())) {
    siblings += e.path().filename().string().starts_with("node-runtime.import-") ? 1 : 0;
  }
  EXPECT_EQ(siblings, 0u);
}

}  // namespace
}  // namespace nuvra::domain::toolchain
