// The guest's archive task run here by the host's Python against archives made for each case:
// what it extracts and with which modes, and the refusals that leave nothing written.
#include "domain/command_runs/archive_task.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "domain/command_runs/local_process_runner.h"
#include "testing/test_environment.h"

namespace nuvra::domain::command_runs {
namespace {
namespace fs = std::filesystem;

// Drives the guest's extraction program through python3 in a temporary workspace and compares its
// exit code, its output and the files it leaves. make() writes sample archives with a Python
// script; extract() prepares the staging folder and runs the task, while the argument test calls
// python() directly so that it can pass malformed lists. The child processes run in ws_, so a
// relative name in a script, an argument or a check means the same place. The value below has the
// shape the task accepts: a fixed prefix and 32 lowercase hex digits.
constexpr std::string_view kStaging = ".nuvra-archive-v1-0123456789abcdef0123456789abcdef";

class ArchiveTaskTest : public testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    ws_ = temp_path() / "ws";
    fs::create_directories(ws_);
  }
  // Runs python3 in the workspace; "python" is the guest's name for it.
  CommandRunOutcome python(std::vector<std::string> args) {
    AgentCommandProcessRequest request;
    request.program = "/usr/bin/env";
    // The list from guest_archive_task_argv starts with /usr/bin/env itself, so env runs a second
    // env, which runs python3. An argument is renamed only when it equals "python" exactly; the
    // task text is one long argument and passes through unchanged.
    for (auto& a : args) request.args.push_back(a == "python" ? "python3" : a);
    request.cwd = ws_.string();
    request.label = "archive task";
    request.timeout_ms = 60'000;
    request.output_budget = 1 << 20;
    auto ran = spawn_agent_command_process(request, nullptr, nullptr,
                                           std::chrono::steady_clock::now());
    // A process that could not be run is reported here and a default outcome returned, so callers
    // can compare fields without first testing for a missing result.
    EXPECT_TRUE(ran) << ran.error().text();
    return ran ? *ran : CommandRunOutcome{};
  }
  // Runs the script after a shared prelude. tar_file takes the size from the data, then lets
  // keyword arguments such as type or linkname overwrite header fields, which is how link and
  // device entries are built without real ones on disk. A failed assertion here returns from
  // make() alone, not from the test that called it.
  void make(const std::string& script) {
    auto made = python({"python", "-c",
                        "import io, os, stat, tarfile, zipfile\n"
                        "def tar_file(t, name, data=b'', **kw):\n"
                        "    i = tarfile.TarInfo(name); i.size = len(data)\n"
                        "    for k, v in kw.items(): setattr(i, k, v)\n"
                        "    t.addfile(i, io.BytesIO(data))\n" +
                            script});
    ASSERT_EQ(made.exit_code, 0) << made.stderr_bytes;
  }
  CommandRunOutcome extract(const std::string& archive, const std::string& destination,
                            std::string_view staging = kStaging) {
    // The caller makes the staging folder beside the destination.
    const fs::path beside = (ws_ / destination).parent_path() / staging;
    // create_directory makes one level only, so the destination's parent must already exist: for
    // "build/out" the staging folder goes inside build, which the test creates first.
    fs::create_directory(beside);
    // The mode a new folder gets depends on the umask, and the task refuses a staging folder its
    // group may read, so 0700 is set explicitly.
    fs::permissions(beside, fs::perms::owner_all, fs::perm_options::replace);
    return python(guest_archive_task_argv(archive, destination, staging));
  }
  // lstat describes the entry itself, not the target of a link. If it fails, the zeroed struct
  // yields mode 0, which matches neither 0700 nor 0600.
  static unsigned mode_of(const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
  }
  fs::path ws_;
};

TEST_F(ArchiveTaskTest, ExtractsZipAndTarIntoPrivateFilesAndPublishesOnce) {
  // The last tar name has a final part of 150 characters, more than the 100-byte name field of a
  // tar header holds, so tarfile needs an extension header for it. The task has to accept that
  // use, although a later case expects a foreign key in a pax header to be refused.
  make("with zipfile.ZipFile('in.zip', 'w', zipfile.ZIP_DEFLATED) as z:\n"
       "    z.writestr('a.txt', 'hello'); z.writestr('dir/', ''); z.writestr('dir/b.bin', 'x' * 100000)\n"
       "with tarfile.open('in.tar.gz', 'w:gz') as t:\n"
       "    tar_file(t, 'deep/er/c.txt', b'tar data')\n"
       "    tar_file(t, 'p/' + 'n' * 150, b'pax')\n");
  fs::create_directory(ws_ / "build");
  auto zip = extract("in.zip", "build/out");
  EXPECT_EQ(zip.exit_code, 0) << zip.stderr_bytes;
  // The report is compared byte for byte, including Python's JSON spacing. The folder entry
  // counts, giving 3 entries; the bytes are 5 for hello, 0 for dir/ and 100000 for b.bin.
  EXPECT_EQ(zip.stdout_bytes,
            "{\"schemaVersion\": 1, \"kind\": \"archive.extract\", \"status\": \"completed\", "
            "\"destination\": \"build/out\", \"entryCount\": 3, \"uncompressedBytes\": 100005}\n");
  EXPECT_EQ(mode_of(ws_ / "build/out"), 0700u);
  EXPECT_EQ(mode_of(ws_ / "build/out/dir"), 0700u);
  EXPECT_EQ(mode_of(ws_ / "build/out/a.txt"), 0600u);
  EXPECT_EQ(fs::file_size(ws_ / "build/out/dir/b.bin"), 100000u);
  EXPECT_FALSE(fs::exists(ws_ / "build" / kStaging));

  auto tar = extract("in.tar.gz", "tarred");
  EXPECT_EQ(tar.exit_code, 0) << tar.stderr_bytes;
  std::ifstream in(ws_ / "tarred/deep/er/c.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "tar data");
  EXPECT_TRUE(fs::exists(ws_ / "tarred/p" / std::string(150, 'n')));
  EXPECT_FALSE(fs::exists(ws_ / kStaging));
}

TEST_F(ArchiveTaskTest, HostileArchivesAreRefusedBeforeAnythingIsPublished) {
  struct Case {
    std::string name;
    std::string archive;
    std::string script;
    std::string code;
  };
  // Backslashes are doubled so that Python, not C++, reads the escapes. A Unix mode sits in the
  // upper 16 bits of a zip entry's external_attr, hence the shift for the link. The encrypted case
  // sets bit 0 of the flags, 8 bytes into the central directory header, without encrypting
  // anything. Where ok.txt comes before the bad entry, the case shows that a good earlier entry is
  // not published either.
  const std::vector<Case> cases = {
      {"names equal once case is folded", "a.zip",
       "with zipfile.ZipFile('a.zip', 'w') as z:\n"
       "    z.writestr('Docs/a.txt', '1'); z.writestr('docs/A.txt', '2')\n",
       "archive_entry_collision"},
      {"composed and decomposed spellings", "b.zip",
       "with zipfile.ZipFile('b.zip', 'w') as z:\n"
       "    z.writestr('\\u00e9.txt', '1'); z.writestr('e\\u0301.txt', '2')\n",
       "archive_entry_collision"},
      {"a file where a folder is implied", "c.zip",
       "with zipfile.ZipFile('c.zip', 'w') as z:\n"
       "    z.writestr('a', '1'); z.writestr('a/b', '2')\n",
       "archive_entry_collision"},
      {"a parent step", "d.zip",
       "with zipfile.ZipFile('d.zip', 'w') as z:\n    z.writestr('ok.txt', '1'); z.writestr('../evil', '2')\n",
       "archive_entry_path_denied"},
      {"an absolute name", "e.tar",
       "with tarfile.open('e.tar', 'w') as t:\n    tar_file(t, '/etc/evil', b'x')\n",
       "archive_entry_path_denied"},
      {"a link in a zip", "f.zip",
       "i = zipfile.ZipInfo('l'); i.external_attr = (stat.S_IFLNK | 0o777) << 16\n"
       "with zipfile.ZipFile('f.zip', 'w') as z:\n    z.writestr(i, '/etc/passwd')\n",
       "archive_entry_type_denied"},
      {"bzip2 compression", "g.zip",
       "with zipfile.ZipFile('g.zip', 'w', zipfile.ZIP_BZIP2) as z:\n    z.writestr('a', 'b' * 50)\n",
       "archive_compression_denied"},
      {"bytes after the end record", "h.zip",
       "with zipfile.ZipFile('h.zip', 'w') as z:\n    z.writestr('a', 'b')\n"
       "open('h.zip', 'ab').write(b'trailing')\n",
       "archive_invalid"},
      {"an encrypted entry", "i.zip",
       "with zipfile.ZipFile('i.zip', 'w') as z:\n    z.writestr('a', 'b')\n"
       "d = bytearray(open('i.zip', 'rb').read()); c = d.rfind(b'PK\\x01\\x02'); d[c + 8] |= 1\n"
       "open('i.zip', 'wb').write(d)\n",
       "archive_encrypted_denied"},
      {"a symbolic link in a tar", "j.tar",
       "with tarfile.open('j.tar', 'w') as t:\n"
       "    tar_file(t, 'ok.txt', b'1'); tar_file(t, 'l', type=tarfile.SYMTYPE, linkname='/etc/passwd')\n",
       "archive_entry_type_denied"},
      {"a device in a tar", "k.tgz",
       "with tarfile.open('k.tgz', 'w:gz') as t:\n    tar_file(t, 'dev', type=tarfile.CHRTYPE)\n",
       "archive_entry_type_denied"},
      {"an extended header with a foreign key", "l.tar",
       "with tarfile.open('l.tar', 'w', format=tarfile.PAX_FORMAT) as t:\n"
       "    tar_file(t, 'a', b'1', pax_headers={'SCHILY.xattr.x': 'y'})\n",
       "archive_entry_type_denied"},
      {"data after the end blocks", "m.tar",
       "with tarfile.open('m.tar', 'w') as t:\n    tar_file(t, 'a', b'1')\n"
       "open('m.tar', 'ab').write(b'junk')\n",
       "archive_invalid"},
  };
  // The cases share one workspace and one destination, so each must clean up for the next: a
  // leftover "out" or a staging folder with content would be refused for that reason instead of
  // the one under test.
  for (const auto& c : cases) {
    make(c.script);
    auto ran = extract(c.archive, "out");
    EXPECT_EQ(ran.exit_code, 1) << c.name;
    EXPECT_EQ(ran.stderr_bytes, c.code + "\n") << c.name;
    EXPECT_EQ(ran.stdout_bytes, "") << c.name;
    EXPECT_FALSE(fs::exists(ws_ / "out")) << c.name;
    // The staging folder the task was handed is gone with whatever it had begun to write.
    EXPECT_FALSE(fs::exists(ws_ / kStaging)) << c.name;
  }
}

TEST_F(ArchiveTaskTest, ArgumentsTheSourceAndTheStagingFolderAreChecked) {
  make("with zipfile.ZipFile('in.zip', 'w') as z:\n    z.writestr('a', 'b')\n");
  // The link leads to a valid archive, so a refusal can only come from its being a link.
  fs::create_symlink(ws_ / "in.zip", ws_ / "link.zip");
  ASSERT_EQ(::mkfifo((ws_ / "pipe.zip").c_str(), 0600), 0);
  fs::create_directory(ws_ / "taken");
  struct Case {
    std::vector<std::string> args;
    std::string code;
  };
  // Leaves the trailing arguments to the caller, so a case can give too few, too many or badly
  // formed ones.
  const auto task = [](std::vector<std::string> tail) {
    std::vector<std::string> args{"python", "-I", "-c", std::string(kGuestArchiveTask)};
    args.insert(args.end(), tail.begin(), tail.end());
    return args;
  };
  const std::string staging(kStaging);
  // Exactly three arguments are expected after the task text. Neither "build" nor "in.rar" is
  // created by this test, yet both must be refused for their format, while a missing parent folder
  // is a path error.
  const std::vector<Case> cases = {
      {task({"in.zip", "out"}), "archive_arguments_invalid"},
      {task({"in.zip", "out", staging, "extra"}), "archive_arguments_invalid"},
      {task({"/in.zip", "out", staging}), "archive_workspace_path_denied"},
      {task({"in.zip", "a//out", staging}), "archive_workspace_path_denied"},
      {task({"in.zip", "./out", staging}), "archive_workspace_path_denied"},
      {task({"in.zip", "out", ".nuvra-archive-v1-0123"}), "archive_staging_invalid"},
      {task({"in.zip", "out", ".nuvra-archive-v1-0123456789ABCDEF0123456789abcdef"}),
       "archive_staging_invalid"},
      {task({"in.zip", "taken", staging}), "archive_destination_exists"},
      {task({"link.zip", "out", staging}), "archive_source_type_denied"},
      {task({"pipe.zip", "out", staging}), "archive_source_type_denied"},
      {task({"build", "out", staging}), "archive_format_not_supported"},
      {task({"missing/in.zip", "out", staging}), "archive_workspace_path_denied"},
      {task({"in.rar", "out", staging}), "archive_format_not_supported"},
  };
  // The staging folder is made again on each pass because a refusal may have removed it;
  // create_directory does nothing when it is still there.
  for (const auto& c : cases) {
    fs::create_directory(ws_ / kStaging);
    fs::permissions(ws_ / kStaging, fs::perms::owner_all, fs::perm_options::replace);
    auto ran = python(c.args);
    EXPECT_EQ(ran.stderr_bytes, c.code + "\n") << c.args.back();
    EXPECT_FALSE(fs::exists(ws_ / "out"));
  }

  // A staging folder that others may read, or that already holds something, is not the
  // caller's fresh one: it is refused and left exactly as it was.
  fs::permissions(ws_ / kStaging, fs::perms::owner_all | fs::perms::group_read,
                  fs::perm_options::replace);
  // Changing the mode just above throws if the folder is missing, so this step relies on the last
  // table case having left the staging folder in place.
  auto open_to_group = python(task({"in.zip", "out", staging}));
  EXPECT_EQ(open_to_group.stderr_bytes, "archive_staging_invalid\n");
  // The private mode is restored so that the file put inside is the only reason left to refuse.
  fs::permissions(ws_ / kStaging, fs::perms::owner_all, fs::perm_options::replace);
  std::ofstream(ws_ / kStaging / "earlier") << "kept";
  auto not_empty = python(task({"in.zip", "out", staging}));
  EXPECT_EQ(not_empty.stderr_bytes, "archive_staging_invalid\n");
  EXPECT_TRUE(fs::exists(ws_ / kStaging / "earlier"));
  EXPECT_FALSE(fs::exists(ws_ / "out"));
}

}  // namespace
}  // namespace nuvra::domain::command_runs
