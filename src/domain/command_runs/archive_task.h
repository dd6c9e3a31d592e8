// The archive extraction that runs inside the sandbox guest: one fixed Python task, never a
// shell or anything the caller writes, given the archive, the destination and the staging
// folder the caller made. The host never extracts an archive itself.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace nuvra::domain::command_runs {

// The task's text, run with "python -I -c" in the guest's workspace.
extern const std::string_view kGuestArchiveTask;

// "/usr/bin/env" "python" "-I" "-c" <task> <archive> <destination> <staging>.
std::vector<std::string> guest_archive_task_argv(std::string_view archive_path,
                                                 std::string_view destination,
                                                 std::string_view staging);

}  // namespace nuvra::domain::command_runs
