// Tests for atomic file writes: replacement, clean-up on failure, the ".previous" swap, writers
// killed mid-write, path segments and temp operation manifests.
#include "storage/atomic_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "testing/files.h"
#include "testing/test_environment.h"

namespace nuvra::storage {
namespace {

namespace fs = std::filesystem;

using testing::names_in;
using testing::read_file_if_present;
using testing::write_file;

// Several tests compare the complete listing of dir_ with the expected names, so a stray temporary
// or backup file fails them even when the target's content is right.
class AtomicFileTest : public ::testing::Test {
 protected:
  // Only joins the path and creates nothing, so tests can also use it to name files and folders
  // that must be absent.
  fs::path file(std::string_view name) const { return dir_.path() / std::string(name); }
  testing::TempDir dir_;
};

TEST_F(AtomicFileTest, WritesNewAndReplacesExistingLeavingNothingElse) {
  const fs::path target = file("doc.json");
  // The order matters: the first round creates the file, the second replaces it with nothing and
  // the third replaces an empty file. Empty content must still leave a file, because an absent one
  // reads as no value, which does not equal "".
  for (std::string_view content :
       {std::string_view("{\"a\":1}"), std::string_view(""), std::string_view("{\"a\":2}")}) {
    ASSERT_TRUE(write_file_atomic(target, content));
    EXPECT_EQ(read_file_if_present(target), std::string(content));
    EXPECT_EQ(names_in(dir_.path()), std::set<std::string>{"doc.json"});
  }
}

TEST_F(AtomicFileTest, CreateOnceKeepsWhatIsThereAndLeavesNoTemporaryFile) {
  const fs::path target = file("AGENTS.md");
  // The result has two layers. An error means the call failed, while a value says whether this
  // call made the file (true) or found one already there (false). Finding one is not an error, and
  // "second" is then dropped.
  auto created = create_file_once(target, "first");
  ASSERT_TRUE(created) << created.error().text();
  EXPECT_TRUE(*created);
  auto again = create_file_once(target, "second");
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_FALSE(*again);
  EXPECT_EQ(read_file_if_present(target), "first");
  EXPECT_EQ(names_in(dir_.path()), std::set<std::string>{"AGENTS.md"});
  // The parent folder is not created on demand, and the error text is the system's message with no
  // prefix.
  auto missing_folder = create_file_once(file("absent") / "x.md", "x");
  ASSERT_FALSE(missing_folder);
  EXPECT_EQ(missing_folder.error().text(), "No such file or directory");
}

// Processes racing for one file: exactly one creates it, every other sees it whole.
TEST_F(AtomicFileTest, CreateOnceRacedByProcessesHasOneWinner) {
  const fs::path target = file("MEMORY.md");
  // At 64 KiB the content is big enough that a reader could catch it half written if the file
  // appeared under its final name too early.
  const std::string content(64 * 1024, 'm');
  constexpr int kChildren = 6;
  std::vector<pid_t> children;
  for (int i = 0; i < kChildren; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child reports through its exit code: 0 created the file, 1 lost and read the full
      // content, 2 got an error, 3 read something else. It leaves with _exit so that it never
      // returns into the test framework or runs the fixture's destructors on the folder the parent
      // still uses.
      auto created = create_file_once(target, content);
      if (!created) ::_exit(2);
      if (!*created && read_file_if_present(target) != content) ::_exit(3);
      ::_exit(*created ? 0 : 1);
    }
    children.push_back(pid);
  }
  int winners = 0;
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    // Codes 0 and 1 are the two good outcomes, so one bound rejects both 2 and 3. The sum of the
    // zeros is then the number of winners, which must be 1 of 6.
    ASSERT_LE(WEXITSTATUS(status), 1) << "a loser failed or saw a partial file";
    winners += WEXITSTATUS(status) == 0;
  }
  EXPECT_EQ(winners, 1);
  EXPECT_EQ(read_file_if_present(target), content);
  EXPECT_EQ(names_in(dir_.path()), std::set<std::string>{"MEMORY.md"});
}

TEST_F(AtomicFileTest, FailedWriteLeavesTargetAndNoTemporaryFile) {
  struct Case {
    const char* name;
    fs::path target;
    const char* contains;
  };
  // The nested folder lets the last check of the test see that a failed replacement kept what the
  // target folder held.
  fs::create_directories(file("a-folder") / "inside");
  // The two cases fail at different stages. Without a parent folder the temporary file cannot be
  // written at all; with a folder as target the failure comes at the replacement, when there is
  // already a temporary file to remove.
  const std::vector<Case> cases = {
      {"missing folder", file("missing") / "doc.json", "write temporary file"},
      {"target is a folder", file("a-folder"), "replace"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::set<std::string> before = names_in(dir_.path());
    Status s = write_file_atomic(c.target, "new");
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().text().find(c.contains), std::string::npos) << s.error().text();
    EXPECT_EQ(names_in(dir_.path()), before);
  }
  EXPECT_TRUE(fs::is_directory(file("a-folder") / "inside"));
}

TEST_F(AtomicFileTest, FilesOfOneFolderAreReplacedInTurnAndStopAtAFailure) {
  write_file(file("b.json"), "old b");
  write_file(file("d.json"), "old d");
  // A folder cannot be replaced by a file, so the third of the four entries fails and splits the
  // list into files before and after the failure.
  fs::create_directories(file("c.json") / "inside");
  const FolderFile files[] = {
      {"a.json", "new a"}, {"b.json", "new b"}, {"c.json", "new c"}, {"d.json", "new d"}};
  Status s = write_files_atomic(dir_.path(), files);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().text().find("replace"), std::string::npos) << s.error().text();
  // There is no rollback: a.json and b.json keep their new content although the call as a whole
  // failed, and d.json after the failing entry is never reached. The c.json in the listing below
  // is still the folder.
  EXPECT_EQ(read_file_if_present(file("a.json")), "new a");
  EXPECT_EQ(read_file_if_present(file("b.json")), "new b");
  EXPECT_EQ(read_file_if_present(file("d.json")), "old d");
  EXPECT_EQ(names_in(dir_.path()), (std::set<std::string>{"a.json", "b.json", "c.json", "d.json"}));
  // With the obstacle gone the same list can simply be written again, including the entries that
  // had already succeeded.
  fs::remove_all(file("c.json"));
  ASSERT_TRUE(write_files_atomic(dir_.path(), files));
  EXPECT_EQ(read_file_if_present(file("c.json")), "new c");
  EXPECT_EQ(read_file_if_present(file("d.json")), "new d");
}

TEST_F(AtomicFileTest, FilesOfSeveralFoldersAreFlushedTogetherAndReplacedInOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> targets;  // relative to the test folder
    std::optional<std::size_t> failing;
    const char* contains;
    // The content each target holds afterwards: "new" the written bytes, "old" what was there.
    std::vector<std::string> after;
  };
  // The two failing cases show the two phases. If a temporary file cannot be made, even the
  // earlier s/a.json stays "old". If a replacement fails, all temporaries were already written, so
  // s/a.json is "new", r/dir stays a folder and s/c.json stays "old". An empty entry in "after"
  // means that the target's content is not checked.
  const std::vector<Case> cases = {
      {"two folders",
       {"s/a.json", "r/b.json", "s/c.json"},
       std::nullopt,
       "",
       {"new", "new", "new"}},
      {"one file", {"r/b.json"}, std::nullopt, "", {"new"}},
      // Nothing is renamed before every file is written and flushed.
      {"a temporary file cannot be made",
       {"s/a.json", "missing/b.json", "r/b.json"},
       1,
       "missing/.b.json.tmp-",
       {"old", "", "old"}},
      {"a target is a folder", {"s/a.json", "r/dir", "s/c.json"}, 1, "replace", {"new", "", "old"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    for (const char* folder : {"s", "r"}) fs::create_directories(dir.path() / folder);
    fs::create_directories(dir.path() / "r" / "dir" / "inside");
    std::vector<std::string> bytes;
    std::vector<PlacedFile> files;
    for (std::size_t i = 0; i < c.targets.size(); ++i) {
      const fs::path target = dir.path() / c.targets[i];
      // Gives an old version only to targets that can have one: missing/b.json has no parent
      // folder and r/dir already exists as a folder, so both are left alone.
      if (fs::is_directory(target.parent_path()) && !fs::exists(target)) write_file(target, "old");
      // Contents differ in name and length, so swapped bytes would show. For r/b.json at index 1
      // the text is 17 characters plus 5000 of padding, 5017 bytes in all.
      bytes.push_back("bytes of " + c.targets[i] + std::string(i * 5000, 'x'));
    }
    // A second loop, because "bytes" must be complete before entries are built from it: a later
    // push_back may reallocate the vector and invalidate views into its strings.
    for (std::size_t i = 0; i < c.targets.size(); ++i) {
      files.push_back({dir.path() / c.targets[i], bytes[i]});
    }
    // No case has more than three targets, so 99 cannot be a real index and a match below proves
    // that the call itself set the value.
    std::size_t failed = 99;
    Status s = write_files_atomic_together(files, &failed);
    if (c.failing) {
      ASSERT_FALSE(s);
      EXPECT_EQ(failed, *c.failing);
      EXPECT_NE(s.error().text().find(c.contains), std::string::npos) << s.error().text();
    } else {
      ASSERT_TRUE(s) << s.error().text();
    }
    for (std::size_t i = 0; i < c.targets.size(); ++i) {
      SCOPED_TRACE(c.targets[i]);
      const fs::path target = dir.path() / c.targets[i];
      if (c.after[i] == "new") {
        EXPECT_EQ(read_file_if_present(target), std::optional<std::string>(bytes[i]));
      } else if (c.after[i] == "old") {
        EXPECT_EQ(read_file_if_present(target), std::optional<std::string>("old"));
      }
    }
    // No temporary file is left behind, whatever happened.
    for (const char* folder : {"s", "r"}) {
      for (const std::string& name : names_in(dir.path() / folder)) {
        // The expected error text above shows that temporary names start with a dot, as in
        // ".b.json.tmp-". No target here does, so a dotted name can only be a left-over.
        EXPECT_FALSE(name.starts_with(".")) << folder << "/" << name;
      }
    }
  }
}

TEST_F(AtomicFileTest, ReplaceWithBackupSwapsAndCleansUp) {
  struct Case {
    const char* name;
    std::optional<std::string> destination;
    std::optional<std::string> stale_previous;
  };
  // All four starting states must end alike: the destination holds "new", and neither the ".tmp"
  // source nor a ".previous" file remains, whether or not one was there before.
  const std::vector<Case> cases = {
      {"no destination yet", std::nullopt, std::nullopt},
      {"existing destination", "old", std::nullopt},
      {"left-over previous from an interrupted write", "old", "older"},
      {"only a left-over previous", std::nullopt, "older"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const fs::path dest = dir.path() / "active.json";
    const fs::path tmp = dir.path() / "active.json.tmp";
    if (c.destination) write_file(dest, *c.destination);
    if (c.stale_previous) write_file(dir.path() / "active.json.previous", *c.stale_previous);
    write_file(tmp, "new");
    ASSERT_TRUE(replace_file_with_backup(tmp, dest));
    EXPECT_EQ(read_file_if_present(dest), "new");
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"active.json"});
  }
}

TEST_F(AtomicFileTest, ReplaceWithBackupRestoresTheDestinationWhenTheSwapFails) {
  const fs::path dest = file("active.json");
  write_file(dest, "old");
  // The replacement file was never made, so the swap cannot finish. The old document must be back
  // under its own name, with no ".previous" left beside it.
  Status s = replace_file_with_backup(file("missing.tmp"), dest);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "No such file or directory");  // the system's message alone
  EXPECT_EQ(read_file_if_present(dest), "old");
  EXPECT_EQ(names_in(dir_.path()), std::set<std::string>{"active.json"});
}

TEST_F(AtomicFileTest, LeftOverBackupIsTheLastCopyWhenTheDestinationIsMissing) {
  // An earlier write died between its renames: only ".previous" holds the document. A later
  // write that fails must not take that copy with it.
  const fs::path dest = file("active.json");
  write_file(file("active.json.previous"), "last good");
  // The failed call also repairs the folder: the backup ends up under the destination's name, so
  // the listing shows active.json and no ".previous".
  ASSERT_FALSE(replace_file_with_backup(file("missing.tmp"), dest));
  EXPECT_EQ(read_file_if_present(dest), "last good");
  EXPECT_EQ(names_in(dir_.path()), std::set<std::string>{"active.json"});
}

TEST_F(AtomicFileTest, TmpAndPreviousOverwritesLeftOvers) {
  const fs::path dest = file("storage-policy.json");
  write_file(dest, "old");
  // This left-over is 36 bytes and the new document 26, so writing over it without truncating
  // would leave ten stale bytes at the end.
  write_file(file("storage-policy.json.tmp"), "a much longer half-written left-over");
  write_file(file("storage-policy.json.previous"), "older");
  ASSERT_TRUE(write_via_tmp_and_previous(dest, "{\"cacheBudget\":\"balanced\"}"));
  EXPECT_EQ(read_file_if_present(dest), "{\"cacheBudget\":\"balanced\"}");
  EXPECT_EQ(names_in(dir_.path()), std::set<std::string>{"storage-policy.json"});
}

TEST_F(AtomicFileTest, TmpAndPreviousReportsTheSystemMessage) {
  Status s = write_via_tmp_and_previous(file("missing") / "x.json", "{}");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "No such file or directory");
}

// Distinct lengths and fills, so a torn or truncated file matches neither.
const std::string kInitial(100000, '0');
const std::string kVersionA(200000, 'A');
const std::string kVersionB(300001, 'B');

enum class Writer { kAtomic, kTmpAndPrevious };

// Runs in a forked child until it is killed. Alternating A and B makes successive writes differ in
// both length and fill. A failed write ends the child with code 3, which the parent can tell from
// death by signal.
[[noreturn]] void write_forever(Writer writer, const fs::path& target) {
  for (int i = 0;; ++i) {
    const std::string& content = i % 2 == 0 ? kVersionA : kVersionB;
    Status s = writer == Writer::kAtomic ? write_file_atomic(target, content)
                                         : write_via_tmp_and_previous(target, content);
    if (!s) _exit(3);
  }
}

// A missing file counts as not whole, since an empty optional equals none of the three strings.
bool whole_version(const std::optional<std::string>& content) {
  return content == kInitial || content == kVersionA || content == kVersionB;
}

// A killed writer's temporary file stays; a later process given the same id (ids are reused)
// meets it under the name it would take next. Here this process plays both: files where its
// next temporary names would go are passed over and left as they are.
TEST_F(AtomicFileTest, ALeftTemporaryOfTheSameProcessIdIsPassedOver) {
  const fs::path target = file("doc.json");
  // Asks for a temporary name only to learn the naming scheme: the digits after the last dash are
  // a counter, and everything before them is kept as the prefix for the planted files.
  const std::string probe = unused_temporary_beside(target).filename().string();
  const std::size_t dash = probe.rfind('-');
  ASSERT_NE(dash, std::string::npos) << probe;
  // If the probe ends in "-7", the files planted below end in 8, 9 and 10, so the next write has
  // to skip three taken names in a row.
  const std::uint64_t next = std::stoull(probe.substr(dash + 1)) + 1;
  std::vector<fs::path> left;
  for (std::uint64_t n = next; n < next + 3; ++n) {
    left.push_back(dir_.path() / (probe.substr(0, dash + 1) + std::to_string(n)));
    write_file(left.back(), "left by a killed writer");
  }
  struct Case {
    const char* name;
    std::function<Status()> write;
  };
  const Case cases[] = {
      {"temporary file and rename", [&] { return write_file_atomic(target, "one"); }},
      {"several files together",
       [&] {
         const PlacedFile files[] = {{target, "two"}};
         return write_files_atomic_together(files);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.write());
  }
  EXPECT_EQ(read_file_if_present(target), "two");
  // Reading the planted files back shows that they were neither overwritten nor deleted on the way
  // to a free name.
  for (const fs::path& p : left) EXPECT_EQ(read_file_if_present(p), "left by a killed writer");
}

TEST_F(AtomicFileTest, WriterKilledAtRandomMomentsNeverLeavesATornFile) {
  struct Case {
    const char* name;
    Writer writer;
  };
  const std::vector<Case> cases = {{"temporary file and rename", Writer::kAtomic},
                                   {"tmp and previous swap", Writer::kTmpAndPrevious}};
  // The fixed seed repeats the same sequence of delays on every run, though the exact point at
  // which a writer dies still depends on scheduling.
  std::mt19937 random(20240611);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const fs::path target = dir.path() / "doc.json";
    const fs::path previous = dir.path() / "doc.json.previous";
    // A child may be killed before its first write completes, so the starting content has to be
    // one of the versions that whole_version accepts.
    write_file(target, kInitial);
    // The folder is kept between rounds, so each new writer starts from whatever the previous
    // killed one left there.
    for (int round = 0; round < 150; ++round) {
      SCOPED_TRACE(round);
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) write_forever(c.writer, target);
      // Waits between 0 and 3999 microseconds, so kills can land before, during and between
      // writes.
      usleep(static_cast<useconds_t>(random() % 4000));
      ASSERT_EQ(kill(pid, SIGKILL), 0);
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      // A child that has exited but is not yet waited for can still be signalled, so the kill
      // above succeeds either way. Only the status shows that the writer was still running and had
      // not stopped on a failed write.
      ASSERT_TRUE(WIFSIGNALED(status)) << "writer failed on its own, status " << status;

      std::optional<std::string> now = read_file_if_present(target);
      // Only the swap with ".previous" may leave the target absent for a moment. For the plain
      // rename an absent target takes the other branch and fails as a torn file of 0 bytes.
      if (c.writer == Writer::kTmpAndPrevious && !now) {
        // Killed between the two renames: the old content waits in ".previous".
        ASSERT_TRUE(whole_version(read_file_if_present(previous)));
      } else {
        ASSERT_TRUE(whole_version(now)) << "torn file of " << (now ? now->size() : 0) << " bytes";
      }
    }
    // The next write after a crash cleans up what the killed writer left behind.
    ASSERT_TRUE(c.writer == Writer::kAtomic ? write_file_atomic(target, kVersionA)
                                            : write_via_tmp_and_previous(target, kVersionA));
    EXPECT_EQ(read_file_if_present(target), kVersionA);
    // The swap uses fixed ".tmp" and ".previous" names, so one later write clears them.
    // Temporaries of the other writer carry a name of their own and stay after a kill, so the
    // listing is not checked for it.
    if (c.writer == Writer::kTmpAndPrevious) {
      EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"doc.json"});
    }
  }
}

TEST(PathSegmentTest, RefusesSegmentsThatLeaveTheFolder) {
  struct Case {
    std::string value;
    bool valid;
  };
  // Blanks inside a name and a leading dot are allowed. Names that are blank throughout or are
  // dots once trimmed, such as " .. ", are refused, and so is either kind of slash anywhere.
  const std::vector<Case> cases = {
      {"runtime-payload", true},
      {"install-1718000000000", true},
      {"a b", true},
      {".hidden", true},
      {"", false},
      {"   ", false},
      {"\t\n", false},
      {".", false},
      {"..", false},
      {" .. ", false},
      {"a/b", false},
      {"a\\b", false},
      {"/", false},
      {"../x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("[" + c.value + "]");
    // The second argument names the value in the error text, which does not repeat the refused
    // segment itself.
    Status s = validate_path_segment(c.value, "temp owner");
    EXPECT_EQ(bool(s), c.valid);
    if (!s) {
      EXPECT_EQ(s.error().text(), "invalid temp owner path segment");
    }
  }
}

TEST_F(AtomicFileTest, TempOperationManifestHasTheFixedFormat) {
  // None of these three folders exists yet; writing the manifest has to create the whole chain.
  const fs::path root = file("temp") / "runtime-payload" / "install-1";
  auto created = parse_rfc3339("2025-03-07T09:41:05.120Z");
  ASSERT_TRUE(created);
  ASSERT_TRUE(write_temp_operation_manifest(root, "runtime-payload", "install-1", *created));
  // The text is compared byte for byte: two-space indentation, this key order, milliseconds kept
  // as ".120" with the final zero, and no newline after the closing brace.
  EXPECT_EQ(read_file_if_present(root / "manifest.json"),
            "{\n"
            "  \"schemaVersion\": 1,\n"
            "  \"owner\": \"runtime-payload\",\n"
            "  \"operationId\": \"install-1\",\n"
            "  \"createdAt\": \"2025-03-07T09:41:05.120Z\"\n"
            "}");
  EXPECT_EQ(names_in(root), std::set<std::string>{"manifest.json"});
}

TEST_F(AtomicFileTest, TempOperationManifestErrors) {
  write_file(file("blocker"), "x");
  struct Case {
    const char* name;
    fs::path root;
    std::string owner;
    std::string id;
    std::string error_prefix;
  };
  // The first two roots could be created, so only the segment checks can refuse them, and they
  // must run before any folder is made. The third has valid segments but lies below a regular
  // file.
  const std::vector<Case> cases = {
      {"owner", file("ok"), "../up", "id", "invalid temp owner path segment"},
      {"operation id", file("ok"), "owner", " ", "invalid temp operation id path segment"},
      {"root under a file", file("blocker") / "op", "owner", "id",
       "create temp operation root failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status s = write_temp_operation_manifest(c.root, c.owner, c.id, now());
    ASSERT_FALSE(s);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test;
    // the text after the prefix is left open.
    EXPECT_EQ(s.error().text().rfind(c.error_prefix, 0), 0u) << s.error().text();
  }
  EXPECT_FALSE(fs::exists(file("ok"))) << "a refused manifest must create nothing";
}

// Secret files and the folders that hold them are the user's alone, also when an older
// version left them readable by others.
class SecretFileTest : public testing::TestEnvironment {};

TEST_F(SecretFileTest, NewAndWiderFilesAndFoldersEndUserOnly) {
  const fs::path folder = data_dir() / "state" / "runtime";
  const fs::path target = folder / "doc.json";
  struct Case {
    std::string name;
    bool existed;
    bool above_only;  // the folders above left readable, the file's own folder still missing
  } cases[] = {{"fresh", false, false},
               {"left readable", true, false},
               {"new folder under readable ones", false, true}};
  for (const Case& c : cases) {
    // Each case starts without the data directory, so the "fresh" case also covers creating that
    // folder itself.
    fs::remove_all(data_dir());
    if (c.above_only) {
      fs::create_directories(folder.parent_path());
      // The mode is set explicitly because the one given at creation depends on the process's
      // umask. Both folders above the missing one must be narrowed, not just the new one.
      for (const fs::path& p : {data_dir(), folder.parent_path()}) {
        fs::permissions(p, fs::perms(0755), fs::perm_options::replace);
      }
    }
    if (c.existed) {
      write_file(target, "{\"old\":true}");
      for (const fs::path& p : {data_dir(), data_dir() / "state", folder}) {
        fs::permissions(p, fs::perms(0755), fs::perm_options::replace);
      }
      fs::permissions(target, fs::perms(0644), fs::perm_options::replace);
    }
    ASSERT_TRUE(write_secret_file_atomic(target, "{\"key\":\"sk-1\"}")) << c.name;
    EXPECT_EQ(read_file_if_present(target), "{\"key\":\"sk-1\"}") << c.name;
    EXPECT_EQ(testing::permissions_of(target), "0600") << c.name;
    // Checks the full chain from the data directory down to the file's own folder, since a
    // readable folder at any of these levels breaks the rule.
    for (const fs::path& p : {data_dir(), data_dir() / "state", folder}) {
      EXPECT_EQ(testing::permissions_of(p), "0700") << c.name << " " << p;
    }
    EXPECT_EQ(names_in(folder), std::set<std::string>{"doc.json"}) << c.name;
  }
}

TEST_F(SecretFileTest, OnlyFoldersOfTheDataDirectoryAreNarrowed) {
  // Outside the data directory only the named folder is the caller's to narrow.
  const fs::path outside = temp_path() / "shared" / "store";
  fs::create_directories(outside);
  fs::permissions(temp_path() / "shared", fs::perms(0755), fs::perm_options::replace);
  fs::permissions(outside, fs::perms(0755), fs::perm_options::replace);
  // The folder itself goes from 0755 to 0700 while its parent "shared" keeps 0755.
  ASSERT_TRUE(ensure_private_data_folder(outside));
  EXPECT_EQ(testing::permissions_of(outside), "0700");
  EXPECT_EQ(testing::permissions_of(temp_path() / "shared"), "0755");

  // Owner bits are left as they were; only group and others lose access.
  const fs::path inside = data_dir() / "secrets";
  fs::create_directories(inside);
  fs::permissions(inside, fs::perms(0555), fs::perm_options::replace);
  ASSERT_TRUE(ensure_private_data_folder(inside));
  // 0555 without the group and other bits is 0500: the missing owner write bit is not added, so
  // the result is not simply set to 0700.
  EXPECT_EQ(testing::permissions_of(inside), "0500");
  fs::permissions(inside, fs::perms(0700), fs::perm_options::replace);

  // A file where the folder should be is an error, not a folder.
  write_file(data_dir() / "state", "not a folder");
  // The error has to come from the folder step, before any file is written, because "state" is a
  // regular file here.
  auto refused = write_secret_file_atomic(data_dir() / "state" / "x.json", "{}");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("create private folder"), std::string::npos)
      << refused.error().text();
}

}  // namespace
}  // namespace nuvra::storage
