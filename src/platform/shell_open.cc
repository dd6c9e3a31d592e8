// Shell opens through xdg-open, or the shell sink under tests.
#include "platform/shell_open.h"

#include <chrono>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <system_error>
#include <thread>

#include <boost/json.hpp>

#include "platform/environment.h"
#include "platform/notification_sink.h"
#include "platform/process.h"
#include "platform/second_launch.h"
#include "platform/standin_root.h"
#include "utils/text.h"

namespace nuvra::platform {
namespace {

namespace fs = std::filesystem;

std::mutex& shell_mutex() {
  static std::mutex m;
  return m;
}

// The trimmed text of a control file, which is removed; none when there is none.
std::optional<std::string> take_control(const fs::path& file) {
  std::error_code ec;
  if (!fs::exists(file, ec)) return std::nullopt;
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  in.close();
  fs::remove(file, ec);
  return std::string(trim(text.str()));
}

// The folder, created, and the text of a refusal when "fail-next" asks for one.
Result<std::optional<std::string>> prepare_sink() {
  const fs::path dir = shell_sink_dir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(ec.message());
  return take_fail_next(dir);
}

Status record(boost::json::object line) {
  line["time"] = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  std::ofstream out(shell_sink_dir() / "opened.jsonl", std::ios::binary | std::ios::app);
  out << boost::json::serialize(line) << '\n';
  if (!out) return fail("shell_sink_write_failed");
  return ok();
}

int control_number(const std::optional<std::string>& text, int otherwise) {
  if (!text) return otherwise;
  try {
    return std::stoi(*text);
  } catch (...) {
    return otherwise;
  }
}

// The shell's answer when no program takes a link of that kind (SE_ERR_NOASSOC).
constexpr int kNoAssociation = 31;
constexpr std::string_view kProductLinkPrefix = "nuvra://";
constexpr std::chrono::milliseconds kProductLinkHandOff{1500};
// xdg-open's own codes: 2 when the file does not exist.
constexpr int kXdgOpenFileMissing = 2;
// ShellExecuteW's answer for a file that is not there (SE_ERR_FNF) and for one that opened.
constexpr int kFileNotFound = 2;
constexpr int kOpened = 42;
constexpr std::chrono::seconds kXdgOpenSettle{5};
constexpr std::chrono::milliseconds kXdgOpenPoll{20};

// Explorer's "/select,<path>" shows the folder that holds the path.
std::string file_manager_target(const std::vector<std::string>& args) {
  if (args.empty()) return {};
  constexpr std::string_view kSelect = "/select,";
  if (!args.front().starts_with(kSelect)) return args.front();
  const fs::path selected(args.front().substr(kSelect.size()));
  return selected.has_parent_path() ? selected.parent_path().string() : selected.string();
}

}  // namespace

fs::path shell_sink_dir() { return standin_root() / "shell"; }

bool desktop_sinks_enabled() { return env_text("NUVRA_STANDIN_DESKTOP_SINKS").value_or("") == "1"; }

Result<std::optional<int>> run_xdg_open(std::string_view target) {
  SpawnRequest request{.program = "xdg-open", .args = {std::string(target)}};
  request.capture_output = false;
  // What it opens is the user's now, and stays open when we end.
  request.outlives_starter = true;
  NUVRA_TRY_LET(std::unique_ptr<ChildProcess> child, spawn_process(request));
  const auto until = std::chrono::steady_clock::now() + kXdgOpenSettle;
  while (std::chrono::steady_clock::now() < until) {
    NUVRA_TRY_LET(std::optional<ExitStatus> ended, child->try_wait());
    if (ended) return ended->code ? *ended->code : 1;
    std::this_thread::sleep_for(kXdgOpenPoll);
  }
  return std::optional<int>();
}

Status open_with_default_program(std::string_view target) {
  if (!desktop_sinks_enabled()) {
    NUVRA_TRY_LET(std::optional<int> code, run_xdg_open(target));
    if (code && *code != 0) {
      return fail("no default program opened the target (xdg-open exit code {})", *code);
    }
    return ok();
  }
  std::lock_guard lock(shell_mutex());
  NUVRA_TRY_LET(std::optional<std::string> refused, prepare_sink());
  if (refused) {
    return fail(refused->empty() ? std::string("no default program for the target") : *refused);
  }
  return record(boost::json::object{{"verb", "open"}, {"target", target}});
}

Result<int> start_file_manager(const std::vector<std::string>& args) {
  if (!desktop_sinks_enabled()) {
    const std::string target = file_manager_target(args);
    if (target.empty()) return fail("the file manager was given no folder");
    NUVRA_TRY_LET(std::optional<int> code, run_xdg_open(target));
    return code.value_or(0);
  }
  std::lock_guard lock(shell_mutex());
  NUVRA_TRY_LET(std::optional<std::string> refused, prepare_sink());
  if (refused)
    return fail(refused->empty() ? std::string("file manager could not start") : *refused);
  boost::json::array list;
  for (const auto& a : args) list.emplace_back(a);
  NUVRA_TRY(record(boost::json::object{{"program", "explorer"}, {"args", std::move(list)}}));
  return control_number(take_control(shell_sink_dir() / "exit-code-next"), 0);
}

Result<int> shell_execute_open(const fs::path& path) {
  if (!desktop_sinks_enabled()) {
    // A product link reaches the running desktop through the scheme's registered handler.
    NUVRA_TRY_LET(std::optional<int> code, run_xdg_open(path.string()));
    if (!code || *code == 0) return kOpened;
    return *code == kXdgOpenFileMissing ? kFileNotFound : kNoAssociation;
  }
  std::lock_guard lock(shell_mutex());
  NUVRA_TRY_LET(std::optional<std::string> refused, prepare_sink());
  if (refused) return fail(refused->empty() ? std::string("shell could not start") : *refused);
  NUVRA_TRY(record(boost::json::object{{"verb", "open"}, {"path", path.string()}}));
  const int result = control_number(take_control(shell_sink_dir() / "result-next"), kOpened);
  if (result <= 32 || !path.string().starts_with(kProductLinkPrefix)) return result;
  // Windows starts the program registered for the scheme, which hands the link to the running
  // desktop; here the link goes to that desktop directly, and without one nothing takes it.
  const bool taken =
      hand_off_second_launch(single_instance_dir() / kSingleInstanceSocketName,
                             second_launch_line({"nuvra_desktop", path.string()}, ""),
                             std::chrono::steady_clock::now() + kProductLinkHandOff);
  return taken ? result : kNoAssociation;
}

}  // namespace nuvra::platform
