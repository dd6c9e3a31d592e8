// The process table walk of the orphan clean-up.
#include "audio_runtime/sidecar_orphans.h"

#include <algorithm>
#include <set>
#include <string>

#include "platform/process.h"
#include "utils/logging.h"

namespace nuvra::audio_runtime {

// Takes one snapshot of the process table, collects the ids in it, then asks matching processes to
// end. A match needs the script, this exact port file and a parent that is gone, so a sidecar
// still in use by a running program is left alone.
std::size_t stop_orphaned_audio_sidecars(const std::filesystem::path& port_file) {
  const std::vector<platform::ProcessTableEntry> table = platform::process_table_snapshot();
  const std::string wanted = port_file.string();
  const std::uint32_t self = platform::current_process_id();
  std::set<std::uint32_t> alive;
  for (const auto& entry : table) alive.insert(entry.pid);
  std::size_t stopped = 0;
  for (const auto& entry : table) {
    if (entry.pid == self || entry.args.size() < 2) continue;
    const bool sidecar = std::any_of(entry.args.begin(), entry.args.end(), [](std::string arg) {
      std::replace(arg.begin(), arg.end(), '\\', '/');
      return arg.ends_with("/sidecar/app.py");
    });
    bool ours = false;
    for (std::size_t i = 0; i + 1 < entry.args.size(); ++i) {
      if (entry.args[i] == "--portfile" && entry.args[i + 1] == wanted) ours = true;
    }
    // Process 1 adopts orphans on POSIX systems, so a parent id below 2 counts as gone. So does a
    // missing id, or one such as 500 that the snapshot does not list.
    const bool parent_alive =
        entry.parent_pid && *entry.parent_pid >= 2 && alive.contains(*entry.parent_pid);
    if (sidecar && ours && !parent_alive && platform::terminate_process_gracefully(entry.pid)) {
      ++stopped;
    }
  }
  if (stopped != 0) {
    log::log(log::Level::kInfo, kOrphansLogTarget,
             "[audio-runtime] stopped {} audio sidecar(s) left by an earlier run", stopped);
  }
  return stopped;
}

}  // namespace nuvra::audio_runtime
