// The VM tool cache registry and its caches over real folders: registration, the 500-entry
// cap, the order of the list, folders that are links, and the clear that never follows a link.
#include "domain/sandbox/tool_caches.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <gtest/gtest.h>

#include "testing/files.h"
#include "testing/test_environment.h"

namespace nuvra::sandbox {
namespace {

namespace fs = std::filesystem;
using nuvra::testing::read_file;
using nuvra::testing::write_file;

class ToolCachesTest : public nuvra::testing::TestEnvironment {
 protected:
  fs::path registry() const { return temp_path() / "state" / "sandbox-tool-caches.json"; }
  // Makes a cache holding one file of the given length and registers its root, so calls to this
  // also set the registry order.
  std::string project(const std::string& name, std::size_t bytes) {
    const fs::path root = temp_path() / "projects" / name;
    write_file(root / ".nuvra" / "vm-cache" / "npm" / "blob", std::string(bytes, 'x'));
    register_tool_cache_root(registry(), root.string());
    return root.string();
  }
  // Neither this folder nor data() exists until a test writes below it, which is the state in
  // which no command is running.
  fs::path storage() const { return temp_path() / "storage"; }
  fs::path data() const { return temp_path() / "data"; }
};

TEST_F(ToolCachesTest, RegistrationKeepsEachFolderOnceAndTheNewest500) {
  // Broken JSON reads as an empty list, and the next registration replaces the file.
  write_file(registry(), "{not json");
  EXPECT_TRUE(load_tool_cache_roots(registry()).empty());
  register_tool_cache_root(registry(), "/p/one");
  register_tool_cache_root(registry(), "/p/one");
  // The whole text is compared, so the second registration added nothing and the layout is fixed:
  // two-space indents and no newline at the end.
  EXPECT_EQ(read_file(registry()), "{\n  \"roots\": [\n    \"/p/one\"\n  ]\n}");
  // Together with "/p/one" this makes 501 roots, one above the cap, so the oldest falls out and
  // "/p/0" becomes the first.
  for (int i = 0; i < 500; ++i) register_tool_cache_root(registry(), "/p/" + std::to_string(i));
  const auto roots = load_tool_cache_roots(registry());
  ASSERT_EQ(roots.size(), 500u);
  EXPECT_EQ(roots.front(), "/p/0");
  EXPECT_EQ(roots.back(), "/p/499");
  // The temporary files of the atomic writes are gone after some 500 saves; only the registry and
  // its lock file remain.
  EXPECT_EQ(nuvra::testing::names_in(registry().parent_path()),
            (std::set<std::string>{"sandbox-tool-caches.json", "sandbox-tool-caches.json.lock"}));
}

TEST_F(ToolCachesTest, ListingOrdersBySizeThenFolderAndDropsLinkedFolders) {
  // "b" is registered before "a", so the listing can put "a" first only by comparing names.
  const std::string b = project("b", 10);
  const std::string a = project("a", 10);
  const std::string big = project("big", 50);
  const fs::path linked = temp_path() / "projects" / "linked";
  fs::create_directories(linked);
  // The cache below this link is real, but the ".nuvra" level is not a real folder, so the root is
  // dropped from the list.
  fs::create_directory_symlink(temp_path() / "projects" / "a" / ".nuvra", linked / ".nuvra");
  register_tool_cache_root(registry(), linked.string());
  // A link inside a cache counts as itself, not as what it points to.
  write_file(temp_path() / "huge" / "f", std::string(100000, 'h'));
  fs::create_directory_symlink(temp_path() / "huge", fs::path(big) / ".nuvra" / "vm-cache" / "h");
  const auto listed = list_tool_caches(registry());
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].root, big);
  // The size is 50 plus the length of the link's target path. Following the link would have added
  // 100000.
  EXPECT_GT(listed[0].bytes, 50u);
  EXPECT_LT(listed[0].bytes, 1000u);
  // Equal sizes: the folders in ascending order.
  EXPECT_EQ(listed[1], (SandboxToolCache{a, 10}));
  EXPECT_EQ(listed[2], (SandboxToolCache{b, 10}));
  // The saved registry keeps the order of registration; sorting touches only the returned list.
  EXPECT_EQ(load_tool_cache_roots(registry()), (std::vector<std::string>{b, a, big}));
}

TEST_F(ToolCachesTest, ClearRefusesUnknownFoldersAndRunningCommandsAndKeepsLinkTargets) {
  const std::string a = project("a", 10);
  write_file(temp_path() / "outside" / "keep", "keep");
  fs::create_directory_symlink(temp_path() / "outside", fs::path(a) / ".nuvra" / "vm-cache" / "out");
  // Differs from the registered root in letter case alone, which is enough to be unknown.
  const fs::path upper = fs::path(a).parent_path() / "A";
  EXPECT_EQ(clear_tool_cache(registry(), upper.string(), storage(), data()).error().text(),
            "[sandbox_tool_cache_unknown] That folder has no VM tool cache.");
  // One entry in the runs folder means busy; what it contains does not matter.
  write_file(storage() / "runtime" / "sandbox-vm" / "runs" / "run-1" / "x", "");
  EXPECT_EQ(clear_tool_cache(registry(), a, storage(), data()).error().text(),
            "[sandbox_storage_busy] A command is running in the VM.");
  // Removed so that the next refusal can come only from the vm-egress folder.
  fs::remove_all(storage());
  write_file(data() / "runtime" / "vm-egress" / "e", "");
  EXPECT_EQ(clear_tool_cache(registry(), a, storage(), data()).error().text(),
            "[sandbox_storage_busy] A command is running in the VM.");
  // Both refusals came before any deletion.
  EXPECT_TRUE(fs::exists(fs::path(a) / ".nuvra" / "vm-cache" / "npm" / "blob"));
  fs::remove_all(data());
  auto freed = clear_tool_cache(registry(), a, storage(), data());
  ASSERT_TRUE(freed.has_value()) << freed.error().text();
  // At least 10, not exactly, because the link adds the length of its target path.
  EXPECT_GE(*freed, 10u);
  EXPECT_FALSE(fs::exists(fs::path(a) / ".nuvra" / "vm-cache"));
  EXPECT_EQ(read_file(temp_path() / "outside" / "keep"), "keep");
  // Already gone: 0 bytes; the next list drops the root.
  EXPECT_EQ(clear_tool_cache(registry(), a, storage(), data()), 0u);
  EXPECT_TRUE(list_tool_caches(registry()).empty());
  EXPECT_TRUE(load_tool_cache_roots(registry()).empty());
}

TEST_F(ToolCachesTest, TheVmShellScriptPointsEveryToolAtTheModesFolder) {
  const ToolCacheMode run = tool_cache_mode(false, "request-7");
  // The key depends on the text alone, so separate calls for one request find the same folder.
  EXPECT_EQ(run, tool_cache_mode(false, "request-7"));
  EXPECT_NE(run.run_key, tool_cache_mode(false, "request-8").run_key);
  EXPECT_EQ(run.run_key.size(), 16u);
  EXPECT_EQ(tool_cache_dir(run), ".nuvra/vm-cache-runs/" + run.run_key);
  EXPECT_EQ(tool_cache_mode(true, "x").kind, ToolCacheMode::Kind::kProject);

  const std::string project = vm_shell_script({ToolCacheMode::Kind::kProject, {}}, "npm test");
  // Pins the start of the export line: the sandbox marks come first, then the table's first
  // variable.
  EXPECT_TRUE(project.starts_with(
      "export NUVRA_SANDBOX=1 NUVRA_SANDBOX_POLICY='chat-shell-v1' NUVRA_SANDBOX_VERSION='0.1.0' "
      "npm_config_cache='/workspace/.nuvra/vm-cache/npm' XDG_DATA_HOME="))
      << project;
  // Pins the end of the line and shows that the command follows on its own line, unchanged.
  EXPECT_TRUE(project.ends_with(" GOMODCACHE='/workspace/.nuvra/vm-cache/go/pkg/mod' "
                                "GOCACHE='/workspace/.nuvra/vm-cache/go-build'\nnpm test"))
      << project;
  // A machine's script has no cache variables at all.
  EXPECT_EQ(vm_shell_script({ToolCacheMode::Kind::kMachine, {}}, "ls"),
            "export NUVRA_SANDBOX=1 NUVRA_SANDBOX_POLICY='chat-shell-v1' "
            "NUVRA_SANDBOX_VERSION='0.1.0'\nls");
}

TEST_F(ToolCachesTest, CacheFoldersAreMadeOnlyThroughRealFolders) {
  const fs::path ws = temp_path() / "ws";
  fs::create_directories(ws);
  const ToolCacheMode a = tool_cache_mode(false, "a");
  const ToolCacheMode b = tool_cache_mode(false, "b");
  ASSERT_TRUE(prepare_tool_cache_dirs(a, ws).has_value());
  ASSERT_TRUE(prepare_tool_cache_dirs(b, ws).has_value());
  // Puts content in the folder, so the cleanup has to delete a tree and not just an empty folder.
  write_file(ws / tool_cache_dir(a) / "npm" / "blob", "x");
  cleanup_run_tool_cache(a, ws);
  EXPECT_FALSE(fs::exists(ws / tool_cache_dir(a)));
  EXPECT_TRUE(fs::exists(ws / ".nuvra" / "vm-cache-runs"));  // b's folder is still inside
  // A run folder swapped for a link is not followed.
  const fs::path outside = temp_path() / "outside";
  write_file(outside / "keep", "1");
  // This plain remove works because b's folder is still empty.
  fs::remove(ws / tool_cache_dir(b));
  fs::create_directory_symlink(outside, ws / tool_cache_dir(b));
  cleanup_run_tool_cache(b, ws);
  EXPECT_TRUE(fs::exists(outside / "keep"));
  // The workspace does not exist, so success shows that the machine mode returns before it touches
  // the disk.
  EXPECT_TRUE(prepare_tool_cache_dirs({ToolCacheMode::Kind::kMachine, {}}, temp_path() / "none")
                  .has_value());
  EXPECT_FALSE(fs::exists(temp_path() / "none"));

  // Two kinds of wrong ".nuvra" are tried, a regular file and a link to a real folder, and both
  // must be refused.
  for (const bool link : {false, true}) {
    const fs::path other = temp_path() / (link ? "linked" : "filed");
    fs::create_directories(other);
    if (link)
      fs::create_directory_symlink(outside, other / ".nuvra");
    else
      write_file(other / ".nuvra", "a file");
    EXPECT_EQ(prepare_tool_cache_dirs(a, other).error().text(), "sandbox_tool_cache_invalid");
  }
}

TEST_F(ToolCachesTest, TheProjectCacheIsHiddenFromGitOnce) {
  const fs::path repo = temp_path() / "repo";
  fs::create_directories(repo / ".git" / "info");
  // Written without a final newline, so the append has to add one before its comment line.
  write_file(repo / ".git" / "info" / "exclude", "*.log");
  const fs::path ws = repo / "app";
  fs::create_directories(ws);
  const ToolCacheMode project{ToolCacheMode::Kind::kProject, {}};
  ASSERT_TRUE(prepare_tool_cache_dirs(project, ws).has_value());
  // The second call finds the line already present and leaves the file as it is.
  ASSERT_TRUE(prepare_tool_cache_dirs(project, ws).has_value());
  // The pattern starts with "app/" because the exclude file is read relative to the repository,
  // not the workspace.
  EXPECT_EQ(read_file(repo / ".git" / "info" / "exclude"),
            "*.log\n# Nuvra Sandbox tool caches\napp/.nuvra/vm-cache/\n");
  EXPECT_TRUE(fs::is_directory(ws / ".nuvra" / "vm-cache"));
}

// Sets or clears a file's immutable flag; false where the file system or the caller's rights
// do not allow it.
bool set_immutable(const fs::path& file, bool on) {
  // Read-only is enough, since the flags are changed by ioctl and not by writing.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  // The present flags are read first so that only the immutable bit changes and the others are
  // written back as they were.
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (done) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return done;
}

// A cache that cannot be deleted (here a file even root may not unlink) answers with the
// system's own error text; the root stays registered.
TEST_F(ToolCachesTest, AFailedDeleteAnswersTheSystemError) {
  const std::string a = project("a", 10);
  const fs::path pinned = fs::path(a) / ".nuvra" / "vm-cache" / "npm" / "blob";
  // Skipped where the flag cannot be set, since the delete would then succeed and there would be
  // no error to check.
  if (!set_immutable(pinned, true)) GTEST_SKIP() << "no immutable files here";
  auto refused = clear_tool_cache(registry(), a, storage(), data());
  // Cleared before the assertions on the result: a failed ASSERT leaves the test at once, and a
  // file still immutable could not be removed with the temporary folder.
  const bool released = set_immutable(pinned, false);
  ASSERT_TRUE(released);
  ASSERT_FALSE(refused.has_value());
  // unlink on an immutable file gives EPERM, whose text must reach the caller instead of the name
  // of an error kind.
  EXPECT_EQ(refused.error().text(),
            "[sandbox_storage_write_failed] " +
                std::error_code(EPERM, std::system_category()).message());
  EXPECT_EQ(load_tool_cache_roots(registry()), std::vector<std::string>{a});
}

}  // namespace
}  // namespace nuvra::sandbox
