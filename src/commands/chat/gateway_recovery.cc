// Reading the gateway's session indexes and transcripts.
#include "commands/chat/gateway_recovery.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <system_error>

#include <fmt/core.h>
#include <boost/json/object.hpp>

#include "invoke/handler_frame.h"
#include "storage/app_database.h"
#include "storage/atomic_file.h"
#include "tool_launch/openclaw.h"
#include "utils/json_reader.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::commands::chat {

namespace fs = std::filesystem;
namespace bj = boost::json;
namespace cs = domain::chat_store;

namespace {

constexpr int kParentSteps = 80;

const bj::string* text_at(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  return v == nullptr ? nullptr : v->if_string();
}

const bj::object* object_at(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  return v == nullptr ? nullptr : v->if_object();
}

// A single, plain folder name: the key's agent part becomes one path component, so a part
// holding a separator, "." or ".." would read an index outside the agent folders.
bool plain_component(std::string_view part) {
  return !part.empty() && part != "." && part != ".." &&
         part.find_first_of("/\\") == std::string_view::npos &&
         part.find('\0') == std::string_view::npos;
}

std::vector<fs::path> candidate_indexes(const fs::path& state_dir, std::string_view key) {
  std::vector<fs::path> out;
  auto add = [&](fs::path p) {
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(std::move(p));
  };
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t colon = key.find(':', start);
    parts.push_back(key.substr(start, colon == std::string_view::npos ? colon : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (parts.size() > 2 && parts[0] == "agent" && !is_blank(parts[1])) {
    const std::string_view agent = trim(parts[1]);
    if (plain_component(agent)) {
      add(state_dir / "agents" / fs::path(std::string(agent)) / "sessions" / "sessions.json");
    }
  }
  std::error_code ec;
  fs::directory_iterator it(state_dir / "agents", ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    add(it->path() / "sessions" / "sessions.json");
  }
  return out;
}

std::optional<std::string> read_all(const fs::path& path) {
  auto text = storage::read_file_if_exists(path);
  if (!text || !*text) return std::nullopt;
  return std::move(**text);
}

}  // namespace

bool is_allowed_openclaw_session_file(const fs::path& state_dir, const fs::path& path) {
  if (path.extension() != ".jsonl") return false;
  std::error_code ec;
  const fs::path root = fs::weakly_canonical(state_dir, ec);
  if (ec) return false;
  const fs::path file = fs::weakly_canonical(path, ec);
  if (ec || !fs::is_regular_file(file, ec)) return false;
  auto r = root.begin();
  auto f = file.begin();
  for (; r != root.end(); ++r, ++f) {
    if (r->empty() && std::next(r) == root.end()) break;  // a trailing separator
    if (f == file.end() || *r != *f) return false;
  }
  return f != file.end();
}

fs::path find_openclaw_session_transcript(const fs::path& state_dir, std::string_view session_key) {
  const std::string key(trim(session_key));
  for (const fs::path& index : candidate_indexes(state_dir, key)) {
    auto text = read_all(index);
    if (!text) continue;
    auto doc = json::parse(*text);
    if (!doc || !doc->is_object()) continue;
    const bj::object* entry = object_at(doc->as_object(), key);
    if (entry == nullptr) continue;
    if (const bj::string* file = text_at(*entry, "sessionFile")) {
      fs::path path(std::string(file->begin(), file->end()));
      if (path.is_relative()) path = state_dir / path;
      if (is_allowed_openclaw_session_file(state_dir, path)) return path;
    }
    if (const bj::string* id = text_at(*entry, "sessionId")) {
      const fs::path path = index.parent_path() / (std::string(id->begin(), id->end()) + ".jsonl");
      if (is_allowed_openclaw_session_file(state_dir, path)) return path;
    }
  }
  return {};
}

Result<std::vector<cs::RecoveredTranscriptEntry>> read_openclaw_transcript(
    const fs::path& transcript) {
  std::FILE* file = std::fopen(transcript.c_str(), "rb");
  if (file == nullptr) {
    return fail("Failed to open OpenClaw session {}: {}", transcript.string(),
                std::strerror(errno));
  }
  std::vector<bj::object> kept;
  std::string line;
  char buffer[8192];
  auto keep_line = [&] {
    if (!is_blank(line)) {
      if (auto v = json::parse(line); v && v->is_object())
        kept.push_back(std::move(v->as_object()));
    }
    line.clear();
  };
  while (true) {
    const std::size_t n = std::fread(buffer, 1, sizeof buffer, file);
    for (std::size_t i = 0; i < n; ++i) {
      if (buffer[i] == '\n') {
        keep_line();
      } else {
        line.push_back(buffer[i]);
      }
    }
    if (n < sizeof buffer) {
      const bool failed = std::ferror(file) != 0;
      const int error = errno;
      std::fclose(file);
      if (failed) {
        return fail("Failed to read OpenClaw session {}: {}", transcript.string(),
                    std::strerror(error));
      }
      break;
    }
  }
  keep_line();

  std::map<std::string, const bj::object*> by_id;
  for (const bj::object& entry : kept) {
    if (const bj::string* id = text_at(entry, "id")) by_id[std::string(*id)] = &entry;
  }
  auto message_role = [](const bj::object& entry) -> std::string_view {
    const bj::string* type = text_at(entry, "type");
    const bj::object* message = object_at(entry, "message");
    if (type == nullptr || *type != "message" || message == nullptr) return {};
    const bj::string* role = text_at(*message, "role");
    return role == nullptr ? std::string_view() : std::string_view(*role);
  };

  std::vector<cs::RecoveredTranscriptEntry> out;
  for (const bj::object& entry : kept) {
    if (message_role(entry) != "assistant") continue;
    const bj::object& message = entry.at("message").as_object();
    std::string text;
    bool tool_call = false;
    if (const bj::value* content = message.if_contains("content"); content && content->is_array()) {
      for (const bj::value& item : content->as_array()) {
        const bj::object* o = item.if_object();
        if (o == nullptr) continue;
        const bj::string* type = text_at(*o, "type");
        if (type != nullptr && *type == "toolCall") tool_call = true;
        const bj::string* t = text_at(*o, "text");
        if (type != nullptr && *type == "text" && t != nullptr) {
          if (!text.empty()) text += '\n';
          text.append(t->data(), t->size());
        }
      }
    }
    const std::string_view trimmed = trim(text);
    if (tool_call || trimmed.empty()) continue;
    cs::RecoveredTranscriptEntry r;
    if (const bj::string* id = text_at(entry, "id")) r.id = std::string(*id);
    r.text = std::string(trimmed);
    const bj::string* at = text_at(entry, "timestamp");
    r.created_at = at != nullptr ? std::string(*at) : format_rfc3339(now());
    if (const bj::value* usage = message.if_contains("usage")) r.usage = *usage;
    r.session_file = transcript.string();
    // The user message this reply answers: the nearest user ancestor within 80 steps.
    const bj::object* step = &entry;
    for (int i = 0; i < kParentSteps; ++i) {
      const bj::string* parent = text_at(*step, "parentId");
      if (parent == nullptr) break;
      auto found = by_id.find(std::string(*parent));
      if (found == by_id.end()) break;
      step = found->second;
      if (message_role(*step) == "user") {
        if (const bj::string* t = text_at(*step, "timestamp")) {
          r.parent_user_created_at = std::string(*t);
        }
        break;
      }
    }
    out.push_back(std::move(r));
  }
  return out;
}

Status register_gateway_recovery_commands(invoke::CommandTable& table) {
  return invoke::add_sync_command(
      table, "recover_openclaw_session_history",
      [](std::string session_key) -> Result<cs::RecoveredChatHistoryResult> {
        const std::string key(trim(session_key));
        if (key.empty()) return fail("chat source_session_key cannot be empty");
        const fs::path state_dir = tool_launch::openclaw_state_dir();
        const fs::path transcript = find_openclaw_session_transcript(state_dir, key);
        if (transcript.empty()) return cs::RecoveredChatHistoryResult{key, 0, 0, {}};
        NUVRA_TRY_LET(auto entries, read_openclaw_transcript(transcript));
        NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
        return cs::apply_recovered_chat_history(c, key, entries);
      },
      invoke::json_arg<std::string>("sourceSessionKey"));
}

}  // namespace nuvra::commands::chat
