// The PowerShell start stand-in: a record of each start.
#include "platform/powershell_window.h"

#include <fstream>
#include <mutex>

#include <boost/json.hpp>

#include "platform/notification_sink.h"
#include "platform/standin_root.h"
#include "utils/json_writer.h"
#include "utils/time.h"

namespace nuvra::platform {

std::filesystem::path powershell_window_dir() { return standin_root() / "powershell"; }

Status start_hidden_powershell(const std::vector<std::string>& args) {
  static std::mutex m;
  std::lock_guard lock(m);
  const std::filesystem::path dir = powershell_window_dir();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(ec.message());
  if (auto refused = take_fail_next(dir)) return fail(std::move(*refused));
  boost::json::array list;
  for (const std::string& a : args) list.emplace_back(a);
  const boost::json::object line{{"time", now_rfc3339()},
                                 {"program", "powershell"},
                                 {"noWindow", true},
                                 {"args", std::move(list)}};
  std::ofstream out(dir / "started.jsonl", std::ios::app | std::ios::binary);
  out << json::write(line) << '\n';
  out.flush();
  if (!out) return fail("write {} failed", (dir / "started.jsonl").string());
  return ok();
}

}  // namespace nuvra::platform
