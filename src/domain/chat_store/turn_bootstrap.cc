/*
 * Turns one database row into the data a desktop chat turn starts from, and loads message parts
 * that are kept in a file instead of in the row. The user message's metadata decides between the
 * two: if it names a relative path, the file under the thread's session folder replaces the inline
 * parts. Once a path is named there is no way back to the inline parts, so a bad path, a missing
 * folder or unreadable content fails the whole turn.
 */
#include "domain/chat_store/turn_bootstrap.h"

#include <filesystem>
#include <fstream>
#include <iterator>

#include <boost/json.hpp>

#include "domain/chat_store/session_projection.h"
#include "storage/rows.h"
#include "utils/json_reader.h"
#include "utils/text.h"

namespace nuvra::domain::chat_store {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// Non-empty, relative, and ordinary names only: no drive, root, "." or "..".
bool is_plain_relative(std::string_view text) {
  // Refused on every platform, because POSIX paths treat both characters as part of an ordinary
  // name: "a\..\b" would be a single part there and pass the loop below.
  if (text.empty() || text.find('\\') != std::string_view::npos ||
      text.find(':') != std::string_view::npos) {
    return false;
  }
  const fs::path path{std::string(text)};
  if (path.is_absolute() || path.has_root_name() || path.has_root_directory()) return false;
  // Checks part by part, so "a/../b" is refused even though it would stay inside the folder. A
  // trailing slash as in "parts/" yields an empty last part and is refused too.
  for (const fs::path& part : path) {
    if (part.empty() || part == "." || part == "..") return false;
  }
  return true;
}

Result<bj::value> json_column(const storage::RowReader& r, std::string_view name) {
  NUVRA_TRY_LET(std::string text, r.text(name));
  return storage::parse_json_column(std::move(text));
}

}  // namespace

Result<bj::value> load_external_chat_message_parts(storage::Connection& c,
                                                   std::string_view thread_id,
                                                   const bj::value& inline_parts,
                                                   const bj::value& metadata) {
  const bj::value* found = nullptr;
  if (metadata.is_object() || metadata.is_array()) {
    boost::system::error_code ec;
    // With an error code the lookup returns null for a path that is not there instead of throwing,
    // and the message then uses its inline parts.
    found = metadata.find_pointer("/nuvra/storageBoundary/parts/relativePath", ec);
  }
  if (found == nullptr || !found->is_string()) return inline_parts;
  // A blank string is not the same as no path: it trims to empty, fails the check below and
  // refuses the turn.
  const std::string relative(trim(found->as_string()));
  if (!is_plain_relative(relative)) return fail("外置 Chat 消息路径无效，拒绝领取该执行");
  NUVRA_TRY_LET(std::optional<fs::path> folder, session_folder_for_thread(c, thread_id));
  if (!folder) return fail("外置 Chat 消息缺少项目会话目录，拒绝领取该执行");
  // Binary mode keeps the bytes as stored, with no newline translation before the UTF-8 check.
  std::ifstream in(*folder / relative, std::ios::binary);
  if (!in) {
    return fail("读取外置 Chat 消息失败，拒绝领取该执行: {}",
                std::error_code(errno, std::generic_category()).message());
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!is_valid_utf8(text)) {
    return fail("读取外置 Chat 消息失败，拒绝领取该执行: stream did not contain valid UTF-8");
  }
  auto parsed = json::parse(text);
  if (!parsed) return fail("解析外置 Chat 消息失败，拒绝领取该执行: {}", parsed.error());
  // A file must hold a list of parts; valid JSON of another kind, such as an object, is refused.
  if (!parsed->is_array()) return fail("外置 Chat 消息格式无效，拒绝领取该执行");
  return std::move(*parsed);
}

Result<DesktopChatTurnBootstrap> read_desktop_chat_turn_bootstrap_row(const storage::Statement& row,
                                                                      storage::Connection& c,
                                                                      std::string_view claimed_at) {
  const storage::RowReader r(row);
  DesktopChatTurnBootstrap turn;
  NUVRA_TRY_LET(std::optional<std::string> meta, r.optional_text("transport_meta_json"));
  if (meta) {
    NUVRA_TRY_ASSIGN(turn.transport_meta_json, storage::parse_json_column(std::move(*meta)));
  } else {
    // A null column becomes an empty object, so the lookup of the mobile intent below simply finds
    // nothing.
    turn.transport_meta_json = bj::object();
  }
  NUVRA_TRY_ASSIGN(turn.thread_id, r.text("thread_id"));
  // The thread id and the message metadata must be read before the parts are loaded, because they
  // say which folder and which file to use.
  NUVRA_TRY_LET(bj::value parts, json_column(r, "parts_json"));
  NUVRA_TRY_ASSIGN(turn.user_message_metadata, json_column(r, "user_message_metadata_json"));
  NUVRA_TRY_ASSIGN(turn.parts, load_external_chat_message_parts(c, turn.thread_id, parts,
                                                                turn.user_message_metadata));
  // The intent id is optional: metadata that is no object, a missing key or a value that is not a
  // string leaves it unset without an error.
  if (turn.transport_meta_json.is_object()) {
    boost::system::error_code ec;
    const bj::value* intent = turn.transport_meta_json.find_pointer("/nuvra/mobileIntentId", ec);
    if (intent != nullptr && intent->is_string()) turn.mobile_intent_id = intent->as_string();
  }
  NUVRA_TRY_ASSIGN(turn.source_session_key, r.text("source_session_key"));
  NUVRA_TRY_ASSIGN(turn.user_message_id, r.text("user_message_id"));
  NUVRA_TRY_ASSIGN(turn.assistant_message_id, r.optional_text("assistant_message_id"));
  NUVRA_TRY_ASSIGN(turn.run_id, r.text("run_id"));
  NUVRA_TRY_ASSIGN(turn.source, r.text("source"));
  NUVRA_TRY_ASSIGN(turn.runtime_family, r.text("runtime_family"));
  NUVRA_TRY_ASSIGN(turn.runtime_backend, r.text("runtime_backend"));
  NUVRA_TRY_ASSIGN(turn.role_id, r.optional_text("role_id"));
  NUVRA_TRY_ASSIGN(turn.project_id, r.optional_text("project_id"));
  // The claim time comes from the caller and not from the row, and is copied because the argument
  // is only a view.
  turn.claimed_at = std::string(claimed_at);
  return turn;
}

}  // namespace nuvra::domain::chat_store
