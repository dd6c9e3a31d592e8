// The shell-open sink.
#include "platform/shell_open.h"

#include <fstream>
#include <mutex>
#include <system_error>

#include <boost/json.hpp>

#include "platform/notification_sink.h"
#include "platform/standin_root.h"

namespace nuvra::platform {

namespace fs = std::filesystem;

fs::path shell_sink_dir() { return standin_root() / "shell"; }

Status open_with_default_program(std::string_view target) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  const fs::path dir = shell_sink_dir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(ec.message());
  if (std::optional<std::string> reason = take_fail_next(dir)) {
    return fail(reason->empty() ? std::string("no default program for the target") : *reason);
  }
  std::ofstream out(dir / "opened.jsonl", std::ios::binary | std::ios::app);
  out << boost::json::serialize(boost::json::object{{"verb", "open"}, {"target", target}}) << '\n';
  if (!out) return fail("shell_open_record_failed");
  return ok();
}

}  // namespace nuvra::platform
