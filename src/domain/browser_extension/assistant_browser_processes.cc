// Finding and ending the assistant browser's processes through ps and kill.
#include "domain/browser_extension/assistant_browser_processes.h"

#include <chrono>
#include <string>

#include "platform/process.h"
#include "storage_plane/data_dir.h"
#include "utils/listing_text.h"
#include "utils/text.h"

namespace nuvra::domain::browser_extension {
namespace fs = std::filesystem;

namespace {

constexpr std::chrono::milliseconds kProcessToolTimeout{5000};

// The profile named as a whole argument: a longer folder that merely starts with the same
// text is another browser's.
bool names_profile(std::string_view args, std::string_view needle) {
  for (std::size_t at = args.find(needle); at != std::string_view::npos;
       at = args.find(needle, at + 1)) {
    const std::size_t end = at + needle.size();
    const bool starts_word = at == 0 || args[at - 1] == ' ' || args[at - 1] == '"';
    const bool ends_word = end == args.size() || args[end] == ' ' || args[end] == '"';
    if (starts_word && ends_word) return true;
  }
  return false;
}

}  // namespace

fs::path assistant_browser_profile_folder() {
  return storage_plane::data_dir() / "runtime" / "agent-browser" / "profile";
}

std::vector<std::uint32_t> assistant_browser_pids_in_listing(std::string_view listing,
                                                             const fs::path& profile) {
  const std::string needle = "--user-data-dir=" + profile.string();
  std::vector<std::uint32_t> pids;
  while (!listing.empty()) {
    const std::size_t end = listing.find('\n');
    std::string_view line = trim(listing.substr(0, end));
    listing = end == std::string_view::npos ? std::string_view() : listing.substr(end + 1);
    // "<pid> <args>": the pid is the line's first token.
    const auto pid = first_u32_token(line);
    const std::size_t space = line.find_first_of(" \t");
    if (space == std::string_view::npos) continue;
    const std::string_view args = trim(line.substr(space + 1));
    // The browser's child processes carry a "--type=" flag; only its main processes count.
    if (args.find("--type=") != std::string_view::npos) continue;
    if (pid && names_profile(args, needle)) pids.push_back(*pid);
  }
  return pids;
}

std::vector<std::uint32_t> find_assistant_browser_pids() {
  platform::SpawnRequest request{.program = "/bin/ps", .args = {"-axo", "pid=,args="}};
  auto listing = platform::run_captured(request, kProcessToolTimeout);
  if (!listing || !listing->status.success()) return {};
  return assistant_browser_pids_in_listing(listing->out, assistant_browser_profile_folder());
}

void quit_assistant_browser() {
  for (std::uint32_t pid : find_assistant_browser_pids()) {
    platform::SpawnRequest request{.program = "/bin/kill", .args = {"-TERM", std::to_string(pid)}};
    (void)platform::run_captured(request, kProcessToolTimeout);
  }
}

}  // namespace nuvra::domain::browser_extension
