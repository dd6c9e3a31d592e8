// The running processes of the assistant's own browser, told by the profile folder on their
// command line, and quitting them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

namespace nuvra::domain::browser_extension {

// <data dir>/runtime/agent-browser/profile
std::filesystem::path assistant_browser_profile_folder();

// The ids of the `ps -axo pid=,args=` lines whose arguments name `profile` as their
// "--user-data-dir="; a listing that cannot be made gives none.
std::vector<std::uint32_t> find_assistant_browser_pids();
std::vector<std::uint32_t> assistant_browser_pids_in_listing(std::string_view listing,
                                                             const std::filesystem::path& profile);

// Sends TERM to each of them; a process that is gone or cannot be signalled is passed over.
void quit_assistant_browser();

}  // namespace nuvra::domain::browser_extension
