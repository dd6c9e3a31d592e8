// Reading a child process's output pipe to its end, whole or bounded.
#pragma once

#include <atomic>
#include <cstddef>
#include <optional>
#include <string>

#include "utils/error.h"

namespace nuvra::platform {

// The rest of the pipe as text, the descriptor closed afterwards. Without a descriptor, or when
// the bytes are not valid UTF-8, the empty text; a read error ends the reading and is dropped.
std::string read_pipe_to_text(std::optional<int> fd);

// At most `limit` + 1 bytes of the pipe, read to its end or until that many arrived; more than
// `limit` sets `truncated` (shared by the readers of one child). The descriptor is closed
// afterwards. Error: the system's text of a failed read.
Result<std::string> read_pipe_to_bytes(int fd, std::size_t limit, std::atomic<bool>& truncated);

}  // namespace nuvra::platform
