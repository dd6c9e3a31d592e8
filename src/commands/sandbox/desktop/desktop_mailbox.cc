// Request numbers come from one process-wide counter seeded from the clock, so two host
// processes that used the same mailbox one after the other do not reuse a name.
#include "commands/sandbox/desktop/desktop_mailbox.h"
#include "commands/sandbox/desktop/desktop_bridge.h"
#include "commands/sandbox/desktop/desktop_session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "domain/shared_helpers/sandbox_desktop_storage.h"
#include "storage_plane/roots.h"
#include "utils/image_codec/rgba_codec.h"
#include "utils/json_writer.h"

namespace nuvra::commands::sandbox {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
namespace sh = domain::shared_helpers;

// Upper bound in bytes for a marker file such as ended.json or ready.json. A larger one makes the
// bounded read fail, and the marker then counts as absent.
constexpr std::size_t kStateFileLimit = 4096;
constexpr std::size_t kRequestLimit = 65536;
constexpr std::size_t kAnswerLimit = 65536;
// 16 << 20 is 16,777,216 bytes. The whole frame is held in memory between the read and the copy,
// so this also bounds what one exchange can allocate for it.
constexpr std::size_t kFrameLimit = 16u << 20;
constexpr std::size_t kKeptFrames = 20;
constexpr std::uint64_t kDefaultWaitMs = 30000;
// Pause between two looks at the mailbox, so an answer is noticed up to about 40 ms after it
// appears. Each turn reads the answer file and the state markers again.
constexpr auto kPoll = std::chrono::milliseconds(40);

constexpr std::string_view kOps[] = {"screenshot", "move", "click", "drag", "scroll",
                                     "type",       "key",  "run",   "stop"};

// The desktop's own codes: at most 40 of a to z and "_".
bool short_code(std::string_view text) {
  return text.size() <= 40 &&
         std::ranges::all_of(text, [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; });
}

// True for an empty text as well, so callers have to fix the length themselves, as recovered_dir
// does with its size check.
bool digits(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// "Work/Recovered/" or "Recovered/" and a stamp like 2026-01-31_235959.
bool recovered_dir(std::string_view dir) {
  std::string_view stamp;
  if (dir.starts_with("Work/Recovered/")) {
    stamp = dir.substr(15);
  } else if (dir.starts_with("Recovered/")) {
    stamp = dir.substr(10);
  } else {
    return false;
  }
  // The size test comes first so that the fixed positions below exist: 4 + 1 + 2 + 1 + 2 + 1 + 6 =
  // 17 characters. Only the shape is checked, not whether month or hour are real, but that already
  // rules out further slashes and dots in the accepted text.
  return stamp.size() == 17 && digits(stamp.substr(0, 4)) && stamp[4] == '-' &&
         digits(stamp.substr(5, 2)) && stamp[7] == '-' && digits(stamp.substr(8, 2)) &&
         stamp[10] == '_' && digits(stamp.substr(11, 6));
}

// Boost.JSON stores a parsed integer as int64 when it fits and as uint64 only above that, so both
// kinds are tested. With max 8192, 8192 is returned, while 8193, -1, 5.0 and a missing value all
// give nullopt.
std::optional<std::uint64_t> bounded_count(const bj::value* v, std::uint64_t max) {
  if (!v) return std::nullopt;
  if (v->is_uint64() && v->get_uint64() <= max) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0 && static_cast<std::uint64_t>(v->get_int64()) <= max) {
    return static_cast<std::uint64_t>(v->get_int64());
  }
  return std::nullopt;
}

// All or nothing: a folder of the wrong shape or a missing or oversized count drops the whole
// record, so a caller never sees a folder without its counts.
std::optional<SandboxDesktopRecovered> read_recovered(const bj::object& ended) {
  const bj::value* r = ended.if_contains("recovered");
  if (!r || !r->is_object()) return std::nullopt;
  const bj::object& o = r->get_object();
  const bj::value* dir = o.if_contains("dir");
  if (!dir || !dir->is_string() || !recovered_dir(dir->get_string())) return std::nullopt;
  auto files = bounded_count(o.if_contains("files"), 1000000);
  auto skipped = bounded_count(o.if_contains("skipped"), 1000000);
  if (!files || !skipped) return std::nullopt;
  return SandboxDesktopRecovered{
      .dir = std::string(dir->get_string()), .files = *files, .skipped = *skipped};
}

std::atomic<std::uint64_t>& request_counter() {
  static std::atomic<std::uint64_t> counter = [] {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    if (ms <= 0) return std::uint64_t{100};
    // Each millisecond of clock time is worth 100 numbers. A start at 1,700,000,000,000 ms gives
    // 170,000,000,000,000, and a process started one second later begins 100,000 higher. The
    // modulo keeps the seed below 10^15, far from overflow.
    return 100 * (static_cast<std::uint64_t>(ms) % std::uint64_t{10000000000000});
  }();
  return counter;
}

bool write_request(const sh::SandboxMailbox& mailbox, const std::string& name,
                   std::string_view text) {
  return write_mailbox_file_whole(mailbox.folders.last(), name, text);
}

// Moves the frame out of the mailbox into the host's own runtime folder and fills in its path and
// size. Problems come back as a value with ok false and an error code, so the desktop may have
// carried out the request even though the caller gets no picture.
Result<SandboxDesktopExchangeResult> frame_result(const sh::SandboxMailbox& mailbox,
                                                  std::string_view session,
                                                  const std::string& frame_name,
                                                  SandboxDesktopExchangeResult out) {
  auto failed = [](std::string code) {
    return SandboxDesktopExchangeResult{.ok = false, .error = std::move(code)};
  };
  auto bytes = sh::read_regular_file_bounded(mailbox.path / frame_name, kFrameLimit);
  // Removed before the bytes are judged, so a frame that is too large or not a PNG does not stay
  // behind in the mailbox either.
  sh::remove_file_no_follow(mailbox.path / frame_name);
  if (!bytes) return failed("sandbox_desktop_frame_invalid");
  auto size = domain::shared_helpers::png_dimensions(*bytes);
  if (!size) return failed("sandbox_desktop_frame_invalid");
  const fs::path dir = sandbox_desktop_runtime_dir(session);
  std::error_code ec;
  fs::create_directories(dir, ec);
  // symlink_status looks at the entry itself, so a link standing where the folder should be is
  // refused even if it points to a directory.
  if (ec || fs::symlink_status(dir, ec).type() != fs::file_type::directory) {
    return failed("sandbox_desktop_frame_unavailable");
  }
  const fs::path copy = dir / frame_name;
  const std::string temporary = (dir / (frame_name + ".part")).string();
  // The "x" mode makes fopen fail if the temporary name already exists, so nothing present is
  // overwritten or written through.
  std::FILE* f = std::fopen(temporary.c_str(), "wbx");
  if (!f) return failed("sandbox_desktop_frame_unavailable");
  const bool written = std::fwrite(bytes->data(), 1, bytes->size(), f) == bytes->size();
  // fclose stands first so that the file is closed even after a short write. Its result counts
  // because buffered bytes may reach the disk only then. The rename comes last, so the final name
  // appears only with complete content.
  if (std::fclose(f) != 0 || !written || std::rename(temporary.c_str(), copy.c_str()) != 0) {
    std::remove(temporary.c_str());
    return failed("sandbox_desktop_frame_unavailable");
  }
  // Runs after the rename so that the new frame is counted among those kept.
  prune_frames_folder(dir);
  out.frame_path = copy.string();
  out.width = size->width;
  out.height = size->height;
  return out;
}

// Turns the answer text into a result. Text that is not a JSON object, or whose id is not n, is
// reported as invalid; a proper answer without ok set to true is a refusal by the desktop and
// carries its error code.
Result<SandboxDesktopExchangeResult> read_answer(const sh::SandboxMailbox& mailbox,
                                                 std::string_view session, std::uint64_t n,
                                                 std::string_view text) {
  const SandboxDesktopExchangeResult invalid{.ok = false,
                                             .error = "sandbox_desktop_answer_invalid"};
  boost::system::error_code ec;
  bj::value v = bj::parse(text, ec);
  if (ec || !v.is_object()) return invalid;
  const bj::object& answer = v.get_object();
  const bj::value* id = answer.if_contains("id");
  const bool id_matches = id && ((id->is_uint64() && id->get_uint64() == n) ||
                                 (id->is_int64() && id->get_int64() >= 0 &&
                                  static_cast<std::uint64_t>(id->get_int64()) == n));
  if (!id_matches) return invalid;
  const bj::value* ok = answer.if_contains("ok");
  if (!ok || !ok->is_bool() || !ok->get_bool()) {
    const bj::value* error = answer.if_contains("error");
    std::string code = "failed";
    // The desktop's code is passed on only if it has the short form; anything else, such as a
    // sentence with spaces, becomes "failed".
    if (error && error->is_string() && short_code(error->get_string())) {
      code = std::string(error->get_string());
    }
    return SandboxDesktopExchangeResult{.ok = false, .error = std::move(code)};
  }
  SandboxDesktopExchangeResult out{.ok = true};
  // A pid that is no integer or lies outside 32 bits is skipped and leaves the field unset by this
  // code; it does not spoil the rest of the answer.
  if (const bj::value* pid = answer.if_contains("pid")) {
    if (pid->is_uint64() && pid->get_uint64() <= UINT32_MAX) {
      out.pid = static_cast<std::uint32_t>(pid->get_uint64());
    } else if (pid->is_int64() && pid->get_int64() >= 0 && pid->get_int64() <= UINT32_MAX) {
      out.pid = static_cast<std::uint32_t>(pid->get_int64());
    }
  }
  const bj::value* frame = answer.if_contains("frame");
  if (!frame || frame->is_null()) return out;
  // The file name is built here from n, and the answer must repeat it exactly. For n =
  // 170000000000000 that is frame-170000000000000.png, so an answer cannot make the host read or
  // delete another file.
  const std::string expected = "frame-" + desktop_request_number_text(n) + ".png";
  if (!frame->is_string() || frame->get_string() != expected) return invalid;
  return frame_result(mailbox, session, expected, std::move(out));
}

// Guards the table returned by bridges(). Every access has to hold it for as long as the reference
// or an iterator into the table is in use.
std::mutex& bridges_mutex() {
  static std::mutex m;
  return m;
}
// One entry per mailbox id. std::less<> lets find take a string_view without building a string
// first.
std::map<std::string, SandboxDesktopBridge, std::less<>>& bridges() {
  static std::map<std::string, SandboxDesktopBridge, std::less<>> table;
  return table;
}

}  // namespace

// Writes to name.part and then renames within the same folder, so a reader polling for the final
// name never sees half a file. dir is an open folder descriptor, so the path to the folder is not
// walked again. An existing file under the final name is replaced.
bool write_mailbox_file_whole(int dir, const std::string& name, std::string_view text) {
  const std::string part = name + ".part";
  const int fd =
      ::openat(dir, part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    // write may take only part of the bytes, which the loop continues from. An error other than
    // EINTR, or no progress, ends it, and the length check below then reports failure.
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  const bool closed = ::close(fd) == 0;
  if (written != text.size() || !closed || ::renameat(dir, part.c_str(), dir, name.c_str()) != 0) {
    (void)::unlinkat(dir, part.c_str(), 0);
    return false;
  }
  return true;
}

// Keeps the 20 newest regular files and removes the rest. Links and subfolders are neither counted
// nor removed, and a file that cannot be removed is passed over.
void prune_frames_folder(const fs::path& folder) {
  struct Entry {
    fs::file_time_type time;
    fs::path path;
  };
  std::error_code ec;
  std::vector<Entry> files;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    std::error_code kind_ec;
    if (fs::symlink_status(entry.path(), kind_ec).type() != fs::file_type::regular) continue;
    std::error_code time_ec;
    auto time = fs::last_write_time(entry.path(), time_ec);
    // An unreadable time counts as the start of 1970.
    if (time_ec) time = fs::file_time_type::clock::from_sys(std::chrono::system_clock::time_point{});
    files.push_back(Entry{time, entry.path()});
  }
  if (ec || files.size() <= kKeptFrames) return;
  // Oldest first, with the path deciding between equal times so that the order does not depend on
  // how the directory was listed.
  std::ranges::stable_sort(files, [](const Entry& a, const Entry& b) {
    return a.time != b.time ? a.time < b.time : a.path < b.path;
  });
  // With 23 files, i runs over 0, 1 and 2, the three oldest. Adding on the left avoids an unsigned
  // subtraction that could wrap.
  for (std::size_t i = 0; i + kKeptFrames < files.size(); ++i) {
    std::error_code rm_ec;
    fs::remove(files[i].path, rm_ec);
  }
}

// The bridge is told to stop before its folder goes away, though nothing here waits for it to
// finish. The runtime folder with the copied frames is removed even when no mailbox path could be
// obtained.
void discard_desktop_files(std::string_view workspace_root, std::string_view desktop_session) {
  stop_sandbox_desktop_bridge(desktop_session);
  // The id names folders; one from outside the rule could point anywhere.
  if (!sh::valid_desktop_mailbox_id(desktop_session)) return;
  if (auto mailbox = sh::sandbox_desktop_mailbox_path(workspace_root, desktop_session)) {
    remove_sandbox_desktop_mailbox(mailbox->path);
  }
  std::error_code ec;
  fs::remove_all(sandbox_desktop_runtime_dir(desktop_session), ec);
}

fs::path sandbox_desktop_runtime_dir(std::string_view mailbox_id) {
  return storage_plane::runtime_state_dir() / "vm-desktop" / std::string(mailbox_id);
}

std::string desktop_request_number_text(std::uint64_t n) {
  return std::to_string(n);
}

// A missing file, one over the limit and broken JSON all give nullopt. Valid JSON of any kind is
// returned, so callers must check for an object themselves.
std::optional<bj::value> read_session_marker_json(const fs::path& folder,
                                                  std::string_view name) {
  auto text = sh::read_regular_file_bounded(folder / name, kStateFileLimit);
  if (!text) return std::nullopt;
  boost::system::error_code ec;
  bj::value v = bj::parse(*text, ec);
  if (ec) return std::nullopt;
  return v;
}

SandboxDesktopStateView read_sandbox_desktop_state(const fs::path& mailbox) {
  // ended.json is looked at first and wins over a ready.json that is still present, since a
  // desktop that has ended does not become ready again by its old marker.
  if (auto ended = read_session_marker_json(mailbox, "ended.json")) {
    SandboxDesktopStateView view{.state = "ended"};
    const bj::object empty;
    // Any valid JSON in ended.json means the end, even an array. It is then treated as an object
    // without members, which gives the reason "ended" and no recovered record.
    const bj::object& marker = ended->is_object() ? ended->get_object() : empty;
    const bj::value* reason = marker.if_contains("reason");
    view.reason = reason && reason->is_string() && short_code(reason->get_string())
                      ? std::string(reason->get_string())
                      : std::string("ended");
    view.recovered = read_recovered(marker);
    return view;
  }
  if (auto marker = read_session_marker_json(mailbox, "ready.json"); marker && marker->is_object()) {
    const bj::object* ready = &marker->get_object();
    auto width = bounded_count(ready->if_contains("width"), 8192);
    auto height = bounded_count(ready->if_contains("height"), 8192);
    // Both sides must lie in 1 to 8192. A marker with width 0 or without a height falls through to
    // the default view, as if the desktop had not reported ready.
    if (width && height && *width >= 1 && *height >= 1) {
      return SandboxDesktopStateView{.state = "ready",
                                     .width = static_cast<std::uint32_t>(*width),
                                     .height = static_cast<std::uint32_t>(*height)};
    }
  }
  return SandboxDesktopStateView{};
}

// Returns the serialized request, which is exactly the text later written to the mailbox, so the
// size limit applies to the real file content.
Result<std::string> validate_desktop_request(const bj::value& request) {
  const auto invalid = [] { return fail("sandbox_desktop_request_invalid"); };
  if (!request.is_object()) return invalid();
  const bj::object& o = request.get_object();
  const bj::value* op = o.if_contains("op");
  if (!op || !op->is_string() || std::ranges::find(kOps, op->get_string()) == std::end(kOps)) {
    return invalid();
  }
  // The number of a request is chosen by the exchange and travels in the file name, so a caller
  // may not bring an id of its own.
  if (o.contains("id")) return invalid();
  std::string text = json::write(request);
  if (text.size() > kRequestLimit) return invalid();
  return text;
}

// Writes one request file and polls for the answer file with the same number, blocking the calling
// thread meanwhile. A bad request or an unusable mailbox is a failed Result; an ended desktop, a
// timeout or a refusal is a value with ok false.
Result<SandboxDesktopExchangeResult> exchange_sandbox_desktop_request(
    const SandboxDesktopExchangeInput& input) {
  NUVRA_TRY_LET(std::string text, validate_desktop_request(input.request));
  NUVRA_TRY_LET(sh::SandboxMailbox mailbox,
                sh::sandbox_desktop_mailbox_path(input.workspace_root, input.session));
  const auto ended = [] {
    return SandboxDesktopExchangeResult{.ok = false, .error = "sandbox_desktop_ended"};
  };
  if (read_sandbox_desktop_state(mailbox.path).state == "ended") return ended();
  // An exchange is activity of the open desktop it speaks to.
  touch_desktop_session(input.session);
  // fetch_add hands each concurrent caller its own number, so their request, answer and frame
  // files do not collide.
  const std::uint64_t n = request_counter().fetch_add(1);
  const std::string digits = desktop_request_number_text(n);
  const std::string request_name = "req-" + digits + ".json";
  if (!write_request(mailbox, request_name, text)) return fail("sandbox_desktop_mailbox_invalid");

  const std::uint64_t wait_ms =
      std::clamp<std::uint64_t>(input.timeout_ms.value_or(kDefaultWaitMs), 1000, 120000);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  const fs::path answer_path = mailbox.path / ("res-" + digits + ".json");
  for (;;) {
    // An answer file that breaks the rules (a link, another hard link, too large) reads as no
    // answer yet and is never followed.
    if (auto answer = sh::read_regular_file_bounded(answer_path, kAnswerLimit)) {
      // The text is already in memory, so the file is consumed here whether or not read_answer
      // accepts it.
      sh::remove_file_no_follow(answer_path);
      return read_answer(mailbox, input.session, n, *answer);
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      // Withdraws the request so that a desktop that has not picked it up yet does not carry it
      // out after the caller was told of the timeout.
      sh::remove_file_no_follow(mailbox.path / request_name);
      return SandboxDesktopExchangeResult{.ok = false, .error = "sandbox_desktop_timeout"};
    }
    // Tested after the answer, so an answer written just before the desktop ended is still
    // delivered.
    if (read_sandbox_desktop_state(mailbox.path).state == "ended") return ended();
    std::this_thread::sleep_for(kPoll);
  }
}

void remove_sandbox_desktop_mailbox(const fs::path& mailbox) {
  // Refuses a bare name without a folder and the root, whose parent is itself, before anything is
  // deleted recursively.
  if (!mailbox.has_parent_path() || mailbox.parent_path() == mailbox) return;
  // The chain is checked first so that a link planted on the way is never followed.
  auto held = sh::validate_sandbox_storage_folder(mailbox);
  if (!held) return;
  std::error_code ec;
  fs::remove_all(mailbox, ec);
}

// Registers a new bridge for the id and starts it. A bridge already registered under that id is
// told to stop, and its entry is overwritten.
void start_sandbox_desktop_bridge(const fs::path& mailbox, std::string_view mailbox_id,
                                  std::string_view manager_base_url) {
  auto control = std::make_shared<VmBridgeControl>();
  {
    std::lock_guard lock(bridges_mutex());
    auto& table = bridges();
    if (auto it = table.find(mailbox_id); it != table.end() && it->second.control) {
      // replaced is set before stop and tells the old bridge that a successor took over;
      // stop_sandbox_desktop_bridge sets stop alone.
      it->second.control->replaced = true;
      it->second.control->stop = true;
    }
    table.insert_or_assign(std::string(mailbox_id),
                           SandboxDesktopBridge{mailbox, std::string(manager_base_url), control});
  }
  // Called after the lock is dropped, because std::mutex is not recursive and a release from
  // within this call would otherwise block on it. The table entry exists before the bridge runs.
  start_vm_browser_bridge(mailbox, std::string(manager_base_url), std::string(mailbox_id),
                          control);
}

void stop_sandbox_desktop_bridge(std::string_view mailbox_id) {
  std::lock_guard lock(bridges_mutex());
  auto& table = bridges();
  if (auto it = table.find(mailbox_id); it != table.end()) {
    if (it->second.control) it->second.control->stop = true;
    table.erase(it);
  }
}

// Meant for a bridge that is finishing. The entry goes only if it still holds this very control,
// so an old bridge that ends late does not remove the entry of its replacement.
void release_sandbox_desktop_bridge(std::string_view mailbox_id,
                                    const std::shared_ptr<VmBridgeControl>& control) {
  std::lock_guard lock(bridges_mutex());
  auto& table = bridges();
  if (auto it = table.find(mailbox_id); it != table.end() && it->second.control == control) {
    table.erase(it);
  }
}

// Returns a copy, so the caller can use it after the lock is gone, even if the entry is erased
// meanwhile.
std::optional<SandboxDesktopBridge> sandbox_desktop_bridge(std::string_view mailbox_id) {
  std::lock_guard lock(bridges_mutex());
  auto& table = bridges();
  auto it = table.find(mailbox_id);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

}  // namespace nuvra::commands::sandbox
