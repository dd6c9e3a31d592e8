/*
 * Builds the language tests that the option search runs, fills in built-in MCP market entries, and
 * keeps the cancellation flags of running commands. A command registers an id and shares the
 * returned flag with the registry; cancel sets that flag, and release drops the entry so the id
 * can be used again. The registry's methods trim the id and take its mutex.
 */
#include "domain/shared_helpers/selection_routines.h"

#include "utils/text.h"

namespace nuvra::domain::shared_helpers {

std::string lowered_language(std::string_view language) { return ascii_lowercase(language); }

LanguageTest language_equals(std::string text) {
  // The test owns its text and may outlive the caller's string. It compares exactly, so the text
  // must already be lower-case to match a lowered language.
  return [text = std::move(text)](std::string_view language) { return language == text; };
}

LanguageTest language_prefix_matches(std::string primary) {
  return [primary = std::move(primary)](std::string_view language) {
    // "zh_tw" is cut to "zh"; without a separator find_first_of returns npos and substr keeps the
    // whole text.
    return language.substr(0, language.find_first_of("-_")) == primary;
  };
}

// Matches the bare "en" only, so "en-us" is not accepted here.
bool is_english_language(std::string_view lowered_language) { return lowered_language == "en"; }

std::string modelscope_mcp_server_page(std::string_view id) {
  return std::string(NUVRA_MODELSCOPE_MCP_SERVER_PAGE) + std::string(id);
}

mcp::McpMarketServer builtin_mcp_market_server(std::string id, std::string name,
                                               std::string description,
                                               std::vector<std::string> tags,
                                               std::uint32_t view_count, std::string category) {
  mcp::McpMarketServer server;
  // Must come before the id is moved from on the next line.
  server.modelscope_url = modelscope_mcp_server_page(id);
  server.id = std::move(id);
  server.name = std::move(name);
  server.description = std::move(description);
  server.tags = std::move(tags);
  server.view_count = view_count;
  server.category = std::move(category);
  server.is_hosted = false;
  server.is_verified = false;
  server.detail_available = false;
  server.installable = true;
  return server;
}

Result<CommandCancellationRegistry::Flag> CommandCancellationRegistry::register_request(
    std::string_view request_id) {
  const std::string id(trim(request_id));
  if (id.empty()) return fail("command_request_id_required");
  auto flag = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(mutex_);
  // emplace leaves an existing entry alone, so a duplicate request cannot replace the flag that a
  // running command is watching.
  if (!flags_.emplace(id, flag).second) return fail("command_request_already_active");
  return flag;
}

bool CommandCancellationRegistry::contains(std::string_view request_id) const {
  std::lock_guard lock(mutex_);
  return flags_.contains(std::string(trim(request_id)));
}

bool CommandCancellationRegistry::cancel(std::string_view request_id) {
  std::lock_guard lock(mutex_);
  const auto it = flags_.find(std::string(trim(request_id)));
  if (it == flags_.end()) return false;
  // Only signals: the entry stays, and the id remains taken until it is released.
  it->second->store(true);
  return true;
}

void CommandCancellationRegistry::release(std::string_view request_id) {
  std::lock_guard lock(mutex_);
  // Drops the registry's share of the flag; a command still holding its own pointer can go on
  // reading it.
  flags_.erase(std::string(trim(request_id)));
}

CommandCancellationRegistry& command_cancellation_registry() {
  // Never destroyed: a run may end on another thread while the process exits.
  static auto* const registry = new CommandCancellationRegistry();
  return *registry;
}

void release_command_cancellation(std::string_view request_id) {
  command_cancellation_registry().release(request_id);
}

}  // namespace nuvra::domain::shared_helpers
