#include "main/shell/scheme_handler.h"

#include <chrono>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

#include "main/shell/autostart.h"
#include "platform/environment.h"
#include "platform/executable.h"
#include "platform/known_folders.h"
#include "platform/process.h"
#include "storage/atomic_file.h"
#include "utils/text.h"

namespace nuvra::shell {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::seconds kXdgMimeTimeout{20};

Result<std::string> run_xdg_mime(std::vector<std::string> args) {
  platform::SpawnRequest request{.program = "xdg-mime", .args = std::move(args)};
  auto run = platform::run_captured(request, std::chrono::milliseconds(kXdgMimeTimeout));
  if (!run) {
    if (run.error().kind == platform::CaptureFailure::Kind::kTimedOut) {
      return fail("xdg-mime did not end within {} s", kXdgMimeTimeout.count());
    }
    return fail("xdg-mime could not start: {}", run.error().message);
  }
  if (!run->status.success()) {
    return fail("xdg-mime ended with {}: {}", platform::exit_status_text(run->status),
                trim(run->err));
  }
  return std::string(trim(run->out));
}

std::optional<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

fs::path scheme_handler_entry_path() {
  if (auto data = platform::env_text("XDG_DATA_HOME")) {
    return fs::path(*data) / "applications" / kSchemeHandlerEntryName;
  }
  fs::path home = platform::known_folders().profile().value_or(fs::path("."));
  return home / ".local" / "share" / "applications" / kSchemeHandlerEntryName;
}

std::string scheme_handler_entry_text(const fs::path& program, std::string_view scheme) {
  // Started in a session of its own, so whoever opened the link (xdg-open, and the terminal it
  // runs in) does not wait for the desktop to quit.
  return "[Desktop Entry]\nType=Application\nName=Nuvra\nExec=" +
         desktop_entry_exec("setsid", {"--fork", program.string()}, {"%u"}) +
         "\nTerminal=false\nNoDisplay=true\nMimeType=x-scheme-handler/" + std::string(scheme) +
         ";\n";
}

Status register_scheme_handler(std::string_view scheme) {
  fs::path program;
  NUVRA_TRY_ASSIGN(program, platform::current_executable_path());
  const fs::path path = scheme_handler_entry_path();
  const std::string text = scheme_handler_entry_text(program, scheme);
  const std::string type = "x-scheme-handler/" + std::string(scheme);
  if (read_text(path) == text) {
    // xdg-mime also answers with an entry that merely lists the type, so only an entry that
    // stayed as it was, once made the default, is taken as still being it.
    NUVRA_TRY_LET(std::string current, run_xdg_mime({"query", "default", type}));
    if (current == kSchemeHandlerEntryName) return ok();
  } else {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return fail("cannot create {}: {}", path.parent_path().string(), ec.message());
    NUVRA_TRY(storage::write_file_atomic(path, text));
  }
  NUVRA_TRY(run_xdg_mime({"default", std::string(kSchemeHandlerEntryName), type}));
  return ok();
}

}  // namespace nuvra::shell
