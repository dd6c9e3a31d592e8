/*
 * Turns the captures of one playtest into numbered PNG files in a chat run's folder and answers
 * their paths. Each picture is decoded to pixels and encoded again, so the disk holds the
 * decoder's picture and not the bytes that were sent. Nothing is created until the sheet and the
 * frames have all decoded; then a mutex and after it a lock file are held while the next number is
 * counted and the files are written. Errors that arrive with a "visual_compare" code are respelled
 * on the way out.
 */
#include "commands/page_playtest/page_playtest.h"

#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <system_error>

#include "commands/page_playtest/image_intake.h"
#include "commands/page_playtest/page_embed.h"
#include "invoke/handler_frame.h"
#include "storage/file_lock.h"
#include "utils/text.h"

namespace nuvra::commands::page_playtest {

namespace fs = std::filesystem;

namespace {

// "visual_compare..." failures reported in this command's own family of codes.
Error rename_visual_compare_error(const Error& error) {
  std::string text = error.text();
  // The new name has 13 characters and the old one 14, so the search resumes right behind the
  // inserted text: "visual_compare_x" becomes "page_playtest_x".
  for (std::size_t at = text.find("visual_compare"); at != std::string::npos;
       at = text.find("visual_compare", at + 13)) {
    text.replace(at, 14, "page_playtest");
  }
  return Error(text);
}

Result<RgbaImage> decode_capture(std::string_view data_url) {
  auto bytes = decode_image_data_url(data_url);
  if (!bytes) return fail(rename_visual_compare_error(bytes.error()));
  return decode_checked_image(*bytes, "page_playtest_image_unreadable");
}

// Written only where nothing is yet: a capture never replaces another.
Status write_new_file(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return fail("page_playtest_write_failed");
  std::size_t written = 0;
  // write() may take only part of the buffer, so the loop goes on from what was accepted. An
  // interrupted call is repeated; a result of 0 counts as failure, since it would otherwise loop
  // forever.
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return fail("page_playtest_write_failed");
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) return fail("page_playtest_write_failed");
  return ok();
}

// Captures of one run in this process, one at a time.
std::mutex& run_mutex(const fs::path& folder) {
  static std::mutex guard;
  // Entries are never erased, which keeps the returned reference valid after guard is released.
  // guard covers the lookup alone, so captures of different runs don't wait for each other's
  // files.
  static std::map<fs::path, std::unique_ptr<std::mutex>> mutexes;
  std::lock_guard lock(guard);
  auto& slot = mutexes[folder];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

}  // namespace

std::size_t count_playtest_sheets(const fs::path& folder) {
  std::size_t count = 0;
  std::error_code ec;
  // With the error_code form a folder that can't be opened gives an empty range, so the count is 0
  // and not an exception.
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (char_count(name) > 9 && name.ends_with("-sheet.png")) ++count;
  }
  return count;
}

// The checks run from cheap to costly, and a failed one returns before the folder is made. Once
// writing has begun, a failure returns at once and leaves the files already written.
Result<PagePlaytestSaveOutput> save_page_playtest(const PagePlaytestSaveInput& input) {
  if (input.frame_data_urls.empty() || input.frame_data_urls.size() > 8) {
    return fail("page_playtest_frames_invalid");
  }
  const std::string session(trim(input.session_id));
  const std::string run(trim(input.run_id));
  auto location = resolve_analysis_run_location(session, run);
  if (!location || !location->analysis_path.has_parent_path() ||
      !location->analysis_path.parent_path().has_parent_path()) {
    return fail("page_playtest_chat_unavailable");
  }
  const fs::path run_folder = location->analysis_path.parent_path().parent_path();
  RgbaImage sheet;
  NUVRA_TRY_ASSIGN(sheet, decode_capture(input.sheet_data_url));
  std::vector<RgbaImage> frames;
  for (const std::string& url : input.frame_data_urls) {
    RgbaImage frame;
    NUVRA_TRY_ASSIGN(frame, decode_capture(url));
    frames.push_back(std::move(frame));
  }
  // The trimmed run id becomes a folder name below, so it has to pass this check before the path
  // is built.
  if (Status id = validate_visual_compare_run_id(run); !id) {
    return fail(rename_visual_compare_error(id.error()));
  }
  const fs::path folder = run_folder / "playtest" / run;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail("page_playtest_write_failed");
  if (Status links = ensure_no_link_below_root(location->session_root, folder); !links) {
    return fail(rename_visual_compare_error(links.error()));
  }
  // Numbering and writing are one step per run, across processes too.
  std::lock_guard in_process(run_mutex(folder));
  // The mutex comes first, so threads of this process queue there without using up the 30 seconds,
  // which count only against other holders of the file. Both locks are locals and last until the
  // function returns.
  auto lock = storage::lock_file(folder / ".playtest.lock", std::chrono::seconds(30));
  if (!lock || !*lock) return fail("page_playtest_write_failed");
  // Only sheets are counted, so the number depends on earlier sheets staying in the folder. With
  // 19 present this is number 20 and allowed; with 20 it is 21 and refused before any picture is
  // written.
  const std::size_t number = count_playtest_sheets(folder) + 1;
  if (number > kPlaytestLimit) return fail("page_playtest_limit_reached");
  PagePlaytestSaveOutput out;
  out.playtest = static_cast<std::uint32_t>(number);
  const std::string stem = fmt::format("playtest-{:02}", number);
  const fs::path sheet_path = folder / (stem + "-sheet.png");
  auto sheet_png = encode_png(sheet);
  if (!sheet_png) return fail("page_playtest_write_failed");
  // The sheet goes first because it is what claims the number. If a frame fails afterwards, the
  // next capture counts this sheet and moves on, instead of meeting leftover frames under its own
  // name.
  NUVRA_TRY(write_new_file(sheet_path, *sheet_png));
  out.sheet_path = sheet_path.string();
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const fs::path frame_path = folder / fmt::format("{}-frame-{}.png", stem, i + 1);
    auto png = encode_png(frames[i]);
    if (!png) return fail("page_playtest_write_failed");
    NUVRA_TRY(write_new_file(frame_path, *png));
    out.frame_paths.push_back(frame_path.string());
  }
  return out;
}

Status register_page_playtest_commands(invoke::CommandTable& table) {
  NUVRA_TRY(register_page_embed_commands(table));
  return invoke::add_blocking_command(
      table, "page_playtest_save", "page_playtest.save",
      [](PagePlaytestSaveInput input) { return save_page_playtest(input); },
      invoke::json_arg<PagePlaytestSaveInput>("input"));
}

invoke::CommandFamily page_playtest_command_family() {
  return invoke::CommandFamily{
      .name = "page_playtest",
      .register_commands = register_page_playtest_commands,
      .states = {},
  };
}

}  // namespace nuvra::commands::page_playtest
