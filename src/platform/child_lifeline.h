// Children that end with the process that started them, however it ends (a SIGKILL too), as
// a Windows job closed with its last handle ends its processes: a small watcher process holds
// the process groups of the children still running and ends them once this process is gone.
#pragma once

#include <sys/types.h>

namespace nuvra::platform {

// The group led by a child just started ends with this process, what the child started in it
// included. The first call starts the watcher.
void tie_child_group(pid_t group);

// The group's leader has been reaped: the group is let go once nothing is left in it, so that
// a later group of the same number is never ended in its place.
void release_child_group(pid_t group);

// Whether the group is still held, so that its end would end it (for tests).
bool child_group_tied(pid_t group);

}  // namespace nuvra::platform
