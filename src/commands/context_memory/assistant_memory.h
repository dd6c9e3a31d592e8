// The MEMORY.md of a personal assistant's role workspace, written from what the memory store
// holds for the role: only over a file it wrote itself or that still holds the workspace's
// default text, and only when the content changed. The file is never read back.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "domain/context_memory/memory_records.h"
#include "utils/error.h"

namespace nuvra::commands::context_memory {

namespace cm = domain::context_memory;

struct AssistantMemoryFile {
  std::filesystem::path path;
  std::string default_text;
  std::string display_name;
};

// Where a personal assistant's MEMORY.md lies: the role resolved as a personal agent, its
// project-scoped workspace file with the text the workspace starts it with, and the role's
// title. None for a role that is no personal agent or has no workspace.
class AssistantWorkspaces {
 public:
  virtual ~AssistantWorkspaces() = default;
  virtual std::optional<AssistantMemoryFile> assistant_memory_file(std::string_view role_id) const;
};
const AssistantWorkspaces& assistant_workspaces();

// "[" and "]" escaped, line feeds as blanks, trimmed.
std::string markdown_inline(std::string_view text);
Result<std::string> render_assistant_memory(const cm::ContextMemoryStore& store,
                                            std::string_view role_id,
                                            std::string_view display_name);
// Failures are logged as warnings; the caller goes on.
void write_assistant_memory_file(const cm::ContextMemoryStore& store, std::string_view role_id);

}  // namespace nuvra::commands::context_memory
