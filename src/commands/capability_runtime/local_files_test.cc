// Local file commands: path checks, what is opened or revealed (the shell stand-in's record),
// the save-as copy with its two mends, and the previews' absent results and limits.
#include "commands/capability_runtime/local_files.h"

#include <sys/resource.h>

#include <csignal>
#include <fstream>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "platform/shell_open.h"
#include "storage_plane/data_dir.h"
#include "testing/files.h"
#include "testing/test_environment.h"

namespace nuvra::commands::capability_runtime {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// Its folder is not below the data directory, so files made with put can be opened and copied but
// have no preview.
class LocalFilesTest : public testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    dir_ = temp_path() / "files";
    fs::create_directories(dir_);
  }
  fs::path put(const std::string& name, const std::string& bytes) {
    testing::write_file(dir_ / name, bytes);
    return dir_ / name;
  }
  // One JSON object per line, in the order of the calls. The time is dropped because it differs
  // from run to run. If nothing was opened there is no file to read, and the list is empty.
  std::vector<bj::value> shell_calls() {
    std::vector<bj::value> calls;
    std::ifstream in(platform::shell_sink_dir() / "opened.jsonl");
    for (std::string line; std::getline(in, line);) {
      bj::value call = bj::parse(line);
      call.as_object().erase("time");
      calls.push_back(std::move(call));
    }
    return calls;
  }
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  fs::path dir_;
};

TEST_F(LocalFilesTest, PathChecks) {
  EXPECT_EQ(open_local_path("   ").error().text(), "路径不能为空");
  EXPECT_EQ(open_local_path("rel/file.txt").error().text(), "只支持打开本地绝对路径");
  const std::string missing = (dir_ / "missing.txt").string();
  // The path is given with spaces around it, and the message shows it trimmed.
  EXPECT_EQ(open_local_path(" " + missing + " ").error().text(),
            "本地路径不存在或无法访问(" + missing + "): No such file or directory");
  // The file does not exist either, but the scheme is refused before the disk is touched.
  EXPECT_EQ(open_deliverable_file("file://" + missing).error().text(), "只能打开本机文件");
  const fs::path exe = put("tool.exe", "MZ");
  const fs::path bare = put("README", "x");
  // Neither "exe" nor an empty extension is on the list. The folder below fails earlier, at the
  // check for a regular file, and so gets another message.
  EXPECT_EQ(open_deliverable_file(exe.string()).error().text(),
            "这类文件不能直接打开: " + exe.string());
  EXPECT_EQ(open_deliverable_file(bare.string()).error().text(),
            "这类文件不能直接打开: " + bare.string());
  EXPECT_EQ(open_deliverable_file(dir_.string()).error().text(), "不是文件: " + dir_.string());
  // None of the refused paths may have reached the shell.
  EXPECT_TRUE(shell_calls().empty());
}

TEST_F(LocalFilesTest, RunnableFilesAreRevealedOthersOpened) {
  // The upper-case extensions show that both the check for runnable files and the list of
  // deliverables ignore case.
  const fs::path script = put("run.BAT", "echo");
  const fs::path doc = put("report.PDF", "%PDF");
  ASSERT_TRUE(open_local_path(script.string()));
  ASSERT_TRUE(open_deliverable_file(doc.string()));
  ASSERT_TRUE(open_local_path(dir_.string()));
  ASSERT_TRUE(reveal_local_path(doc.string()));
  ASSERT_TRUE(reveal_local_path(dir_.string()));
  const auto calls = shell_calls();
  ASSERT_EQ(calls.size(), 5u);
  // Opening the script does not run it: the file manager is started with the script selected. The
  // document and the folder are passed on by path.
  EXPECT_EQ(calls[0].at("program"), bj::value("explorer"));
  EXPECT_EQ(calls[0].at("args"), bj::array({"/select," + script.string()}));
  EXPECT_EQ(calls[1].at("path"), bj::value(doc.string()));
  EXPECT_EQ(calls[2].at("path"), bj::value(dir_.string()));
  EXPECT_EQ(calls[3].at("args"), bj::array({"/select," + doc.string()}));
  // A revealed folder is shown itself, without "/select,", while a file is selected in its parent
  // folder.
  EXPECT_EQ(calls[4].at("args"), bj::array({dir_.string()}));
}

TEST_F(LocalFilesTest, FileManagerFailuresCarryTheExitCode) {
  const fs::path doc = put("a.txt", "x");
  testing::write_file(platform::shell_sink_dir() / "exit-code-next", "1");
  EXPECT_EQ(reveal_local_path(doc.string()).error().text(),
            "在文件夹中打开失败(" + doc.string() + "): 退出码 Some(1)");
  testing::write_file(platform::shell_sink_dir() / "result-next", "2");
  EXPECT_EQ(open_local_path(doc.string()).error().text(),
            "打开文件失败(" + doc.string() + "): ShellExecuteW failed (2)");
}

TEST_F(LocalFilesTest, SaveAsCopiesAndCreatesFolders) {
  const fs::path source = put("clip.mp4", "new bytes");
  const fs::path destination = temp_path() / "out" / "deep" / "clip.mp4";
  // Neither "out" nor "deep" exists yet, so both have to be created, and the spaces around the
  // destination must be trimmed.
  ASSERT_TRUE(copy_local_file_to_path(source.string(), " " + destination.string() + " "));
  EXPECT_EQ(read(destination), "new bytes");
  // Refused before anything is written; the next check looks in the working directory, where a
  // relative path would have ended up.
  EXPECT_EQ(copy_local_file_to_path(source.string(), "out/clip.mp4").error().text(),
            "另存为目标路径必须是绝对路径");
  EXPECT_FALSE(fs::exists(fs::current_path() / "out" / "clip.mp4"));
  EXPECT_EQ(copy_local_file_to_path(dir_.string(), destination.string()).error().text(),
            "只支持另存为文件，当前路径不是文件: " + dir_.string());
}

TEST_F(LocalFilesTest, SaveAsOntoTheSourceUnderAnotherNameLeavesItWhole) {
  const fs::path source = put("keep.txt", "precious");
  fs::create_symlink(source, dir_ / "link.txt");
  // The folder has to exist, because "sub/../keep.txt" can only be resolved through a real "sub".
  fs::create_directories(dir_ / "sub");
  const std::vector<std::string> spellings = {(dir_ / "link.txt").string(),
                                              (dir_ / "sub" / ".." / "keep.txt").string()};
  for (const std::string& spelling : spellings) {
    SCOPED_TRACE(spelling);
    // The destination differs from the source as text, so only the comparison of device and inode
    // can recognise it.
    ASSERT_TRUE(copy_local_file_to_path(source.string(), spelling));
    EXPECT_EQ(read(source), "precious");
    // Now the other spelling is the source, which is resolved before it is compared.
    ASSERT_TRUE(copy_local_file_to_path(spelling, source.string()));
    EXPECT_EQ(read(source), "precious");
  }
}

TEST_F(LocalFilesTest, FailedSaveAsKeepsTheOlderDestination) {
  // 256 KiB, written before the limit is lowered, so that only the copy runs into it.
  const fs::path source = put("new.bin", std::string(256 * 1024, 'n'));
  const fs::path folder = temp_path() / "target";
  fs::create_directories(folder);
  testing::write_file(folder / "old.bin", "old and whole");
  // Writes past 16 KiB fail (EFBIG): the copy breaks off midway, as a full disk would.
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Only the soft limit is lowered. The hard one stays, so the old value can be set again without
  // privileges.
  rlimit small = saved;
  small.rlim_cur = 16 * 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The result is kept and checked only after the limit is back, so a failing assertion cannot
  // leave the later tests with the small limit.
  auto copied = copy_local_file_to_path(source.string(), (folder / "old.bin").string());
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ASSERT_FALSE(copied);
  EXPECT_TRUE(copied.error().text().starts_with("另存为失败(" + source.string() + " -> "))
      << copied.error().text();
  EXPECT_EQ(read(folder / "old.bin"), "old and whole");
  // The older destination is the only file left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1)
      << "the temporary file is removed";
}

TEST_F(LocalFilesTest, PreviewsInsideTheDataDirectory) {
  const fs::path allowed = storage_plane::data_dir() / "previews";
  fs::create_directories(allowed);
  // 300 KiB is 307200 bytes, above the 262144 allowed for text but far below the limit for HTML.
  // The same size is therefore refused here and shown for the next file, whose upper-case
  // extension must count as HTML.
  testing::write_file(allowed / "big.txt", std::string(300 * 1024, 'a'));
  testing::write_file(allowed / "big.HTML", std::string(300 * 1024, 'b'));
  // The byte 0xFF never occurs in UTF-8 and comes back as U+FFFD, the bytes EF BF BD.
  testing::write_file(allowed / "bad.txt", "ok\xff!");
  testing::write_file(allowed / "pic.png", "\x89PNG\r\n\x1a\nrest");
  // The extension names no image, so the type has to come from the first bytes.
  testing::write_file(allowed / "pic.bin", "GIF89a...");
  // 13 MiB, one more than the 12 MiB allowed for images.
  testing::write_file(allowed / "huge.png", std::string(13 * 1024 * 1024, 'p'));
  EXPECT_EQ(*read_local_text_preview((allowed / "big.txt").string()), std::nullopt);
  EXPECT_EQ(read_local_text_preview((allowed / "big.HTML").string())->value().size(), 300u * 1024);
  EXPECT_EQ(*read_local_text_preview((allowed / "bad.txt").string()), "ok\xEF\xBF\xBD!");
  EXPECT_EQ(*read_local_text_preview("relative.txt"), std::nullopt);
  EXPECT_EQ(*read_local_text_preview(put("outside.txt", "x").string()), std::nullopt);
  EXPECT_EQ(*read_local_text_preview(allowed.string()), std::nullopt);
  // The declared type is not an image type, so the extension decides.
  EXPECT_EQ(*read_local_image_preview_data_url((allowed / "pic.png").string(), "text/plain"),
            "data:image/png;base64,iVBORw0KGgpyZXN0");
  EXPECT_EQ(*read_local_image_preview_data_url((allowed / "pic.bin").string(), std::nullopt),
            "data:image/gif;base64,R0lGODlhLi4u");
  EXPECT_EQ(*read_local_image_preview_data_url((allowed / "huge.png").string(), std::nullopt),
            std::nullopt);
}

TEST(ImagePreviewMimeType, DeclaredThenByName) {
  EXPECT_EQ(image_preview_mime_type("/a/b.png", "IMAGE/PNG "), "image/png");
  EXPECT_EQ(image_preview_mime_type("/a/b.JPG", "application/octet-stream"), "image/jpeg");
  // The bare prefix is accepted as declared, although the extension would give a full type.
  EXPECT_EQ(image_preview_mime_type("/a/b.png", "image/"), "image/");
  EXPECT_EQ(image_preview_mime_type("/a/b.png", "text/plain"), "image/png");
  // HEIC files can be opened as deliverables, but the table of preview types does not have them.
  EXPECT_EQ(image_preview_mime_type("/a/b.heic", std::nullopt), std::nullopt);
  EXPECT_EQ(image_preview_mime_type("/a/b", std::nullopt), std::nullopt);
  EXPECT_EQ(image_preview_mime_type("/a/b.TIF", std::nullopt), "image/tiff");
}

TEST(SafeOutputFileName, Table) {
  struct Case {
    std::optional<std::string> requested;
    std::string fallback, expected;
  };
  // In the last row the literal is split because "\x7fc" would be read as one longer hexadecimal
  // escape. Its tab and its delete character each become a hyphen. The fallback "out" has no
  // extension to lend, so "cover" stays as it is.
  const std::vector<Case> cases = {
      {" my/clip:final .mp4 ", "x.bin", "my-clip-final-.mp4"},
      {" . - ", "out.png", "out.png"},
      {"cover", "out.png", "cover.png"},
      {"cover", "out", "cover"},
      {std::nullopt, "out.png", "out.png"},
      {"a\tb\x7f" "c.txt", "f", "a-b-c.txt"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(safe_output_file_name(c.requested, c.fallback), c.expected);
  }
}

}  // namespace
}  // namespace nuvra::commands::capability_runtime
