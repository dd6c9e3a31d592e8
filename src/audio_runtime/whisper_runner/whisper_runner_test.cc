// Runner verification: the binary format checks on real static ELF builds and synthetic
// PE32+/Mach-O bytes, the folder inspection and its codes, and the probe's limits.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

#include <gtest/gtest.h>

#include "audio_runtime/whisper_runner/whisper_runner.h"
#include "testing/files.h"
#include "testing/test_environment.h"
#include "utils/hash.h"

namespace nuvra::audio_runtime::whisper_runner {
namespace {

namespace fs = std::filesystem;

// Builds runner binaries and folders on disk and checks which code, if any, the runner
// verification gives for each. ELF inputs are compiled with gcc, while PE and Mach-O inputs are
// assembled byte by byte, so each header field can be set on its own. RunnerFolder copies such
// binaries into a folder, records their digests and writes them into a sentinel on request. The
// folder tests then change one thing at a time, rewrite the sentinel where the change concerns it
// and inspect again. Everything is created below temp_path(), and steps within a test share that
// state, so their order matters.
void write_file(const fs::path& path, std::string_view bytes,
                fs::perms perms = fs::perms::owner_all) {
  fs::create_directories(path.parent_path());
  // The temporary stream closes at the end of this statement, so the bytes are written before the
  // mode is set or a caller opens the file. Opening truncates, which lets tests write the same
  // path again with shorter content.
  std::ofstream(path, std::ios::binary) << bytes;
  // The mode is replaced, not added to. The default gives the owner read, write and execute and
  // everyone else nothing.
  fs::permissions(path, perms);
}

using nuvra::testing::read_file;

// Builds a C program with gcc; `flags` decide static or not.
fs::path build_program(const fs::path& dir, const std::string& name, const std::string& source,
                       const std::string& flags) {
  // The source lands beside the program as name.c, so two programs built in one folder need
  // different names.
  const fs::path c = dir / (name + ".c");
  write_file(c, source);
  const fs::path out = dir / name;
  // The flags stay outside the quotes so that one string can carry several of them, while each
  // path is quoted as a single word.
  const std::string command =
      "gcc " + flags + " -o '" + out.string() + "' '" + c.string() + "' 2>&1";
  // EXPECT is used because ASSERT macros cannot return from a function that yields a value. After
  // a failed build the test goes on, with the command in its message.
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  return out;
}

// Lends fn an open descriptor and the file's size, the two leading arguments the binary parsers
// take. The descriptor is valid only during the call, so fn must not keep it.
template <class Fn>
auto with_fd(const fs::path& path, Fn fn) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  struct stat st;
  ::fstat(fd, &st);
  // The result is held in a local so the descriptor can be closed before returning. It must
  // therefore own its data and not read from the descriptor later.
  auto result = fn(fd, static_cast<std::uint64_t>(st.st_size));
  ::close(fd);
  return result;
}

// Stores the value low byte first whatever the host's byte order, as PE, thin Mach-O and x86-64
// ELF fields expect. The buffer must already reach at + 2, since nothing here grows it.
void put16(std::string& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<char>(v & 0xff);
  b[at + 1] = static_cast<char>(v >> 8);
}
void put32(std::string& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

// A PE32+ with one section holding `imports` named import descriptors (and a delay-load one
// when asked).
std::string synthetic_pe(std::uint16_t machine, std::uint16_t magic, std::size_t imports,
                         bool delay = false, std::uint32_t delay_attributes = 1) {
  // The optional header takes 240 bytes: 112 of fixed fields plus 16 data directories of 8 bytes.
  // With pe at 128, opt is 152 and the section table starts at 392, well before the section data
  // at 1024.
  const std::size_t pe = 0x80, opt = pe + 24, optional_size = 240, sections = opt + optional_size;
  const std::size_t raw = 0x400, va = 0x1000;
  // Room is left for one descriptor more than asked; it stays all zero and ends the table. For two
  // imports the names start at 1024 + 60 + 64 = 1148.
  const std::size_t descriptors = raw, names_at = raw + 20 * (imports + 1) + 64;
  // Each name gets a 16-byte slot. The longest one used, "lib4094.dll", needs 12 bytes with its
  // terminator, and the zero fill supplies that terminator.
  std::string b(names_at + 16 * imports + 256, '\0');
  b[0] = 'M';
  b[1] = 'Z';
  put32(b, 0x3C, pe);
  std::memcpy(&b[pe], "PE\0\0", 4);
  put16(b, pe + 4, machine);
  put16(b, pe + 6, 1);
  put16(b, pe + 20, optional_size);
  put16(b, opt, magic);
  put32(b, opt + 108, 16);
  // Directory entry 1 is the import table and entry 13 below is the delay-load one. Only the
  // address half is filled in; the size half stays 0.
  put32(b, opt + 112 + 8 * 1, va);  // import table at the start of the section
  if (delay)
    put32(b, opt + 112 + 8 * 13,
          va + static_cast<std::uint32_t>(names_at - raw + 16 * imports + 64));
  put32(b, sections + 8, static_cast<std::uint32_t>(b.size()));
  put32(b, sections + 12, va);
  put32(b, sections + 16, static_cast<std::uint32_t>(b.size() - raw));
  // The section maps file offset 1024 to address 4096, so every address written here is va +
  // offset - raw. With two imports the first name, at offset 1148, gets address 4220.
  put32(b, sections + 20, raw);
  for (std::size_t i = 0; i < imports; ++i) {
    const std::size_t name = names_at + 16 * i;
    const std::string text = "lib" + std::to_string(i) + ".dll";
    std::memcpy(&b[name], text.data(), text.size());
    // The name address sits 12 bytes into a 20-byte import descriptor. The other fields stay zero.
    put32(b, descriptors + 20 * i + 12, static_cast<std::uint32_t>(va + name - raw));
  }
  // The delay-load descriptor sits 64 bytes past the last name slot and reuses the first import's
  // name. The zero bytes after it end its table.
  if (delay) {
    const std::size_t at = names_at + 16 * imports + 64;
    put32(b, at, delay_attributes);
    put32(b, at + 4, static_cast<std::uint32_t>(va + names_at - raw));
  }
  return b;
}

// A thin Mach-O 64 header with the given load commands.
std::string synthetic_macho(std::uint32_t cpu,
                            const std::vector<std::pair<std::uint32_t, std::string>>& commands) {
  std::string cmds;
  for (const auto& [cmd, name] : commands) {
    // The string follows the fixed part of its command: 12 bytes for a run-path (0x8000001C), 24
    // for a library load. Other command numbers also get 24 here.
    const std::uint32_t offset = cmd == 0x8000001C ? 12 : 24;
    std::string c(offset + name.size() + 1, '\0');
    // Commands in a 64-bit Mach-O are padded to a multiple of 8. "@loader_path/lib" needs 12 + 16
    // + 1 = 29 bytes and becomes 32, and that padded size is what the command records.
    c.resize((c.size() + 7) / 8 * 8, '\0');
    put32(c, 0, cmd);
    put32(c, 4, static_cast<std::uint32_t>(c.size()));
    put32(c, 8, offset);
    std::memcpy(&c[offset], name.data(), name.size());
    cmds += c;
  }
  std::string b(32, '\0');
  put32(b, 0, 0xFEEDFACF);
  put32(b, 4, cpu);
  put32(b, 16, static_cast<std::uint32_t>(commands.size()));
  put32(b, 20, static_cast<std::uint32_t>(cmds.size()));
  return b + cmds;
}

class WhisperRunnerTest : public testing::TestEnvironment {};

TEST_F(WhisperRunnerTest, ElfChecksOnRealBuilds) {
  const std::string main = "int main(void){return 0;}\n";
  const fs::path dir = temp_path();
  const fs::path static_elf = build_program(dir, "static", main, "-static");
  const fs::path pie = build_program(dir, "pie", main, "-static-pie");
  const fs::path dynamic = build_program(dir, "dynamic", main, "-no-pie");
  EXPECT_TRUE(with_fd(static_elf, check_static_elf));
  // A static PIE is refused too, with the bare code, while the dynamic build below also carries a
  // detail text.
  EXPECT_EQ(with_fd(pie, check_static_elf).error().text(), "runner-dependencies-unverified");
  EXPECT_EQ(with_fd(dynamic, check_static_elf).error().text(),
            "runner-dependencies-unverified: expected static ELF");
  write_file(dir / "text",
             "licence text, not a binary at all........................................");
  EXPECT_EQ(with_fd(dir / "text", check_static_elf).error().text(),
            "runner-dependencies-unverified: expected ELF64 little-endian");
  // Only the machine field at offset 18 changes, to the AArch64 number, so the file is still a
  // static ELF and the architecture alone causes the refusal.
  std::string arm = read_file(static_elf);
  put16(arm, 18, 183);
  write_file(dir / "arm", arm);
  EXPECT_EQ(with_fd(dir / "arm", check_static_elf).error().text(), "runner-architecture-mismatch");
}

TEST_F(WhisperRunnerTest, PeImportTables) {
  struct Case {
    std::string bytes;
    std::string expected;  // empty: passes
  };
  // The pair 4095 and 4096 pins the limit on import descriptors from both sides. The other
  // refusals each change one field: machine, optional header magic, or the delay-load attributes,
  // where 0 means the descriptor does not use image-relative addresses.
  const std::vector<Case> cases = {
      {synthetic_pe(0x8664, 0x20B, 2), ""},
      {synthetic_pe(0x8664, 0x20B, 4095), ""},
      {synthetic_pe(0x8664, 0x20B, 4096), "runner-dependencies-unverified"},
      {synthetic_pe(0xAA64, 0x20B, 1), "runner-architecture-mismatch"},
      {synthetic_pe(0x8664, 0x10B, 1), "runner-dependencies-unverified"},
      {synthetic_pe(0x8664, 0x20B, 1, true, 0), "runner-dependencies-unverified"},
      {"plain text file.........................................................",
       "runner-dependencies-unverified: expected PE"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    write_file(temp_path() / "pe", cases[i].bytes);
    auto parsed = with_fd(temp_path() / "pe", parse_pe_imports);
    if (cases[i].expected.empty()) {
      ASSERT_TRUE(parsed) << i << " " << parsed.error().text();
    } else {
      ASSERT_FALSE(parsed) << i;
      EXPECT_EQ(parsed.error().text(), cases[i].expected) << i;
    }
  }
  write_file(temp_path() / "pe", synthetic_pe(0x8664, 0x20B, 2, true));
  auto names = with_fd(temp_path() / "pe", parse_pe_imports);
  ASSERT_TRUE(names) << names.error().text();
  // Delay-loaded names follow the ordinary ones, and duplicates are kept: the last lib0.dll comes
  // from the delay-load descriptor.
  EXPECT_EQ(*names, (std::vector<std::string>{"lib0.dll", "lib1.dll", "lib0.dll"}));
}

TEST_F(WhisperRunnerTest, MachOLoadCommands) {
  const std::uint32_t arm = 0x0100000C, x86 = 0x01000007;
  auto parse = [&](const std::string& bytes, std::uint32_t cpu) {
    write_file(temp_path() / "macho", bytes);
    return with_fd(temp_path() / "macho", [cpu](int fd, std::uint64_t size) {
      return parse_macho_load_commands(fd, size, cpu);
    });
  };
  auto good = parse(
      synthetic_macho(arm, {{0xC, "@rpath/libwhisper.dylib"}, {0x8000001C, "@loader_path/lib"}}),
      arm);
  ASSERT_TRUE(good) << good.error().text();
  EXPECT_EQ(good->libraries, std::vector<std::string>{"@rpath/libwhisper.dylib"});
  EXPECT_EQ(good->rpaths, std::vector<std::string>{"@loader_path/lib"});
  EXPECT_EQ(parse(synthetic_macho(x86, {}), arm).error().text(), "runner-architecture-mismatch");
  std::string fat(64, '\0');
  // Written low byte first, this becomes CA FE BA BE on disk, the mark of a universal file. It is
  // refused even when the wanted CPU might be among its slices.
  put32(fat, 0, 0xBEBAFECA);
  EXPECT_EQ(parse(fat, arm).error().text(),
            "runner-dependencies-unverified: expected thin Mach-O 64");
  // Command 0x27 embeds a dyld environment variable. The system library next to it is acceptable,
  // as the run-path test shows, so this command is what causes the refusal.
  EXPECT_EQ(
      parse(synthetic_macho(arm, {{0xC, "/usr/lib/libSystem.B.dylib"}, {0x27, "DYLD=1"}}), arm)
          .error()
          .text(),
      "runner-dependencies-unverified");
  // The bytes ff and fe never occur in UTF-8, and the c3 below is a lead byte with no
  // continuation. Such names are refused in both library and run-path commands.
  EXPECT_EQ(parse(synthetic_macho(arm, {{0xC, "@rpath/lib\xff\xfe.dylib"}}), arm).error().text(),
            "runner-dependencies-unverified");
  EXPECT_EQ(parse(synthetic_macho(arm, {{0x8000001C, "@loader_path/\xc3"}}), arm).error().text(),
            "runner-dependencies-unverified");
}

// A runner folder holding a runner of `target` (a static ELF unless said otherwise) and its
// sentinel.
class RunnerFolder {
 public:
  // Starts a folder with the runner as entry 0 of the list. copy_file fails if the target exists,
  // so each instance needs a root without a whisper-cli. No sentinel exists until write_sentinel
  // is called.
  RunnerFolder(const fs::path& root, const fs::path& runner_binary,
               std::string target = "linux-x64")
      : root_(root), target_(std::move(target)) {
    fs::create_directories(root);
    fs::copy_file(runner_binary, root / "whisper-cli");
    files_.push_back({"whisper-cli", *sha256_hex_of_file((root / "whisper-cli").string())});
  }
  // Copies and records a file but leaves the sentinel as it was; call write_sentinel afterwards to
  // have it listed.
  void add(const std::string& path, const fs::path& from) {
    fs::create_directories((root_ / path).parent_path());
    fs::copy_file(from, root_ / path);
    files_.push_back({path, *sha256_hex_of_file((root_ / path).string())});
  }
  // Writes the recorded paths and digests without hashing again, so changes made through files()
  // reach the JSON as they are. The defaults have the accepted form of a source pin: 64 and 40
  // lowercase hexadecimal digits.
  void write_sentinel(std::string source_sha = std::string(64, 'a'),
                      std::string revision = std::string(40, 'b')) {
    std::string listed;
    for (const auto& [path, sha] : files_) {
      if (!listed.empty()) listed += ",";
      listed += R"({"path":")" + path + R"(","sha256":")" + sha + R"("})";
    }
    write_file(root_ / kRunnerSentinelName,
               R"({"kind":"nuvra-whisper-cpp-runner-ready","schemaVersion":1,"target":")" +
                   target_ + R"(","runner":"whisper-cli","source":{"revision":")" + revision +
                   R"(","sha256":")" + source_sha + R"("},"files":[)" + listed + "]}");
  }
  // Hands out the list itself so a test can alter an entry. The folder on disk does not follow,
  // and the sentinel changes only at the next write_sentinel.
  std::vector<std::pair<std::string, std::string>>& files() { return files_; }

 private:
  fs::path root_;
  std::string target_;
  std::vector<std::pair<std::string, std::string>> files_;
};

// Turns an inspection into one comparable string, empty when it passes. The target is fixed to
// linux-x64, so other targets call the verification directly.
std::string inspect_code(const fs::path& root) {
  auto result = verify_whisper_runner_files(root, "linux-x64");
  return result ? std::string() : result.error().text();
}

TEST_F(WhisperRunnerTest, FolderInspectionCodes) {
  const fs::path bin = build_program(
      temp_path(), "runner",
      "#include <stdio.h>\nint main(void){puts(\"usage: whisper-cli\");return 1;}\n", "-static");
  const fs::path root = temp_path() / "rt" / "bin" / "whisper-cpp";
  {
    RunnerFolder folder(root, bin);
    folder.add("lib/extra", bin);
    folder.write_sentinel();
    auto inspection = verify_whisper_runner_files(root, "linux-x64");
    ASSERT_TRUE(inspection) << inspection.error().text();
    EXPECT_EQ(inspection->files.size(), 2u);
    // One more fingerprint than listed files; the only other file in this folder is the sentinel.
    EXPECT_EQ(inspection->fingerprints.size(), 3u);
    EXPECT_TRUE(verify_whisper_runner_dir(root));
    // This resolves to the very folder that just passed, so the spelling of the path is what is
    // refused.
    EXPECT_EQ(inspect_code(root / ".." / "whisper-cpp"), "runner-root-path-invalid");
    EXPECT_EQ(verify_whisper_runner_files(root, "linux-arm64").error().text(),
              "runner-target-unsupported");
    // Wrong target in the sentinel for the one asked for.
    EXPECT_EQ(verify_whisper_runner_files(root, "windows-x64").error().text(),
              "runner-sentinel-invalid");
    // The source pin must be lowercase hexadecimal and not all zeros.
    folder.write_sentinel(std::string(64, 'A'));
    EXPECT_EQ(inspect_code(root), "runner-source-unpinned");
    folder.write_sentinel(std::string(64, 'a'), std::string(40, '0'));
    EXPECT_EQ(inspect_code(root), "runner-source-unpinned");
    // An upper-case file digest is refused even though it names the same bytes.
    auto& files = folder.files();
    // The correct digest is kept because the path cases below need it: with a matching digest,
    // only the path can be the reason for a refusal.
    const std::string digest = files[1].second;
    for (char& c : files[1].second) c = static_cast<char>(std::toupper(c));
    folder.write_sentinel();
    EXPECT_EQ(inspect_code(root), "runner-checksum-invalid");
    files[1].second = std::string(64, 'c');
    folder.write_sentinel();
    EXPECT_EQ(inspect_code(root), "runner-checksum-invalid");
    files[1] = {"lib//extra", digest};
    folder.write_sentinel();
    EXPECT_EQ(inspect_code(root), "runner-file-path-invalid");
    files[1] = {"lib/./extra", digest};
    folder.write_sentinel();
    EXPECT_EQ(inspect_code(root), "runner-file-path-invalid");
    files[1] = {"lib/missing", digest};
    folder.write_sentinel();
    EXPECT_EQ(inspect_code(root), "runner-dependency-missing-or-external");
    files[1] = {"lib/extra", digest};
    // A listed file reached through a link.
    fs::rename(root / "lib" / "extra", temp_path() / "outside");
    // The link leads to the same bytes, so the digest still matches and the link itself is what
    // gets refused.
    fs::create_symlink(temp_path() / "outside", root / "lib" / "extra");
    folder.write_sentinel();
    EXPECT_EQ(inspect_code(root), "runner-dependency-missing-or-external: runner-file-symlink");
    // Removes only the link. The real file then moves back so the later cases start from a folder
    // that passes.
    fs::remove(root / "lib" / "extra");
    fs::rename(temp_path() / "outside", root / "lib" / "extra");
    // Sentinel size limit: exactly 1 MiB is read (and then fails as JSON only after padding).
    std::string sentinel = read_file(root / kRunnerSentinelName);
    // Trailing spaces are valid JSON whitespace, so only the length changes: 1048576 bytes pass
    // and one byte more is refused.
    write_file(root / kRunnerSentinelName, sentinel + std::string(1048576 - sentinel.size(), ' '));
    EXPECT_EQ(inspect_code(root), "");
    write_file(root / kRunnerSentinelName, sentinel + std::string(1048577 - sentinel.size(), ' '));
    EXPECT_EQ(inspect_code(root), "runner-sentinel-invalid");
    write_file(root / kRunnerSentinelName, sentinel);
    // A listed text file is no binary of the target.
    write_file(temp_path() / "LICENSE",
               "MIT licence text ........................................................");
    // The digest is correct and the runner is unchanged, so this shows that the format check also
    // covers listed files other than the runner.
    folder.add("LICENSE", temp_path() / "LICENSE");
    folder.write_sentinel();
    EXPECT_EQ(inspect_code(root), "runner-dependencies-unverified: expected ELF64 little-endian");
  }
  fs::remove_all(temp_path() / "rt");
  EXPECT_EQ(inspect_code(root), "runner-missing-or-empty");
  // A link among the checked parents of bin/whisper-cpp.
  fs::create_directories(temp_path() / "real" / "whisper-cpp");
  fs::create_directories(temp_path() / "rt");
  fs::create_directory_symlink(temp_path() / "real", temp_path() / "rt" / "bin");
  // The linked folder exists but is empty, yet the link is reported rather than
  // runner-missing-or-empty.
  EXPECT_EQ(inspect_code(root), "runner-root-symlink");
}

TEST_F(WhisperRunnerTest, MachORunPaths) {
  const std::uint32_t arm = 0x0100000C;
  struct Case {
    std::string runner_rpath;
    std::string library_rpath;  // of lib/libwhisper.dylib
    bool link_frameworks;       // Frameworks in the root is a link to a folder outside
    std::string code;
  };
  // @loader_path is the folder of the file holding the run-path. "../Frameworks" therefore stays
  // inside the root when read from lib/libwhisper.dylib, but leaves it when read from the runner
  // at the top.
  const std::vector<Case> cases = {
      // A run-path that need not exist, reached from a file one level down.
      {"", "@loader_path/../Frameworks", false, ""},
      {"@loader_path/../Frameworks", "", false, "runner-rpath-escape"},
      {"@executable_path/Frameworks", "", true, "runner-rpath-escape: runner-file-symlink"},
      {"@loader_path/Frameworks", "", true, "runner-rpath-escape: runner-file-symlink"},
      {"/opt/lib", "", false, "runner-rpath-escape"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.runner_rpath + " | " + c.library_rpath);
    // Each case gets its own folder, as RunnerFolder cannot copy over existing files.
    const fs::path dir = temp_path() / ("macho" + std::to_string(n++));
    auto macho = [&](const std::string& rpath) {
      std::vector<std::pair<std::uint32_t, std::string>> commands = {
          {0xC, "/usr/lib/libSystem.B.dylib"}};
      if (!rpath.empty()) commands.push_back({0x8000001C, rpath});
      return synthetic_macho(arm, commands);
    };
    write_file(dir / "runner.bin", macho(c.runner_rpath));
    write_file(dir / "lib.bin", macho(c.library_rpath));
    const fs::path root = dir / "root";
    RunnerFolder folder(root, dir / "runner.bin", "macos-aarch64");
    folder.add("lib/libwhisper.dylib", dir / "lib.bin");
    folder.write_sentinel();
    // The link is not listed in the sentinel, so it matters only through the run-path that leads
    // to it.
    if (c.link_frameworks) {
      fs::create_directories(dir / "elsewhere");
      fs::create_directory_symlink(dir / "elsewhere", root / "Frameworks");
    }
    auto result = verify_whisper_runner_files(root, "macos-aarch64");
    EXPECT_EQ(result ? std::string() : result.error().text(), c.code);
  }
}

TEST_F(WhisperRunnerTest, FileNameCaseAndRunnerListing) {
  const fs::path bin =
      build_program(temp_path(), "runner", "int main(void){return 0;}\n", "-static");
  const fs::path root = temp_path() / "runner-root";
  RunnerFolder folder(root, bin);
  // The file on disk and the sentinel's runner field keep the lower-case name. Only the list entry
  // differs, which shows that the runner is looked up in the list with case respected.
  folder.files()[0].first = "WHISPER-CLI";
  folder.write_sentinel();
  EXPECT_EQ(inspect_code(root), "runner-file-manifest-missing");
}

TEST_F(WhisperRunnerTest, ProbeLimits) {
  const fs::path usage = build_program(
      temp_path(), "usage",
      "#include <stdio.h>\nint main(void){puts(\"Usage: whisper-cli [options]\");return 1;}\n",
      "-static");
  auto ran = probe_whisper_runner(usage, {"--help"}, temp_path(), std::chrono::seconds(10));
  ASSERT_TRUE(ran) << ran.error().text();
  // A nonzero exit is still a successful probe; the code is handed to the caller to judge.
  EXPECT_EQ(ran->exit_code, 1);
  EXPECT_EQ(ran->output, "Usage: whisper-cli [options]\n");
  const fs::path loud =
      build_program(temp_path(), "loud",
                    "#include <stdio.h>\nint main(void){for(int "
                    "i=0;i<70000;++i)fputs(\"0123456789abcdef\",stdout);return 0;}\n",
                    "-static");
  // The program prints 70000 * 16 = 1120000 bytes, which is over the output limit, and would
  // otherwise end with exit code 0.
  EXPECT_EQ(probe_whisper_runner(loud, {}, temp_path(), std::chrono::seconds(10)).error().text(),
            "runner-probe-output-limit");
  const fs::path hang = build_program(
      temp_path(), "hang", "#include <unistd.h>\nint main(void){sleep(30);return 0;}\n", "-static");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(
      probe_whisper_runner(hang, {}, temp_path(), std::chrono::milliseconds(300)).error().text(),
      "runner-probe-timeout");
  // The program sleeps for 30 seconds, so returning within 5 shows that the probe does not wait
  // for it to end by itself. The gap above the 300 ms timeout allows for slow machines.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_EQ(probe_whisper_runner(temp_path() / "absent", {}, temp_path(), std::chrono::seconds(1))
                .error()
                .text(),
            "runner-probe-spawn-failed");
}

}  // namespace
}  // namespace nuvra::audio_runtime::whisper_runner
