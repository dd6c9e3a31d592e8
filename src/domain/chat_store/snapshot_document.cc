// Snapshot documents, the session index and the detail codec.
#include "domain/chat_store/snapshot_document.h"

#include <array>

#include <zlib.h>
#include <boost/json.hpp>

#include "utils/json_reader.h"

namespace nuvra::domain::chat_store {

namespace json = boost::json;

// Shrinks full session states to index entries, restores stored snapshot text to a usable
// document, and packs single states as gzip. Building an index walks the document's sessions,
// turns each into an entry with a stub of its last message, and adds the header values given by
// the caller. Loading parses the text and then stamps those header values over it, so the caller's
// values win over the stored ones. The codec works on whole buffers and knows nothing of JSON. The
// text lookups return pointers into the value passed in, which must outlive them.
const json::string* json_text_at(const json::value& v, std::string_view pointer) {
  std::error_code ec;
  const json::value* found = v.find_pointer(pointer, ec);
  return found ? found->if_string() : nullptr;
}

const json::string* session_state_id(const json::value& state) {
  return json_text_at(state, "/session/id");
}

namespace {

constexpr std::array<std::string_view, 8> kStubMembers = {
    "id", "sessionId", "turnId", "role", "sourceId", "status", "createdAt", "updatedAt"};

// Copies only the listed members that are present, then adds empty parts:
// {"id":"m1","role":"user","parts":["hi"],"extra":1} becomes {"id":"m1","role":"user","parts":[]}.
// A message that isn't an object yields just the empty parts.
json::object message_stub(const json::value& message) {
  json::object stub;
  if (const auto* m = message.if_object()) {
    for (std::string_view key : kStubMembers) {
      if (const json::value* v = m->if_contains(key)) stub[key] = *v;
    }
  }
  stub["parts"] = json::array();
  return stub;
}

// Returns null alike for a document that isn't an object, one without "sessions" and one whose
// "sessions" isn't an array, so callers need a single test.
const json::array* sessions_of(const json::value& document) {
  const auto* o = document.if_object();
  if (!o) return nullptr;
  const json::value* sessions = o->if_contains("sessions");
  return sessions ? sessions->if_array() : nullptr;
}

}  // namespace

std::optional<json::value> chat_v2_session_index_entry(const json::value& state) {
  const auto* o = state.if_object();
  if (!o) return std::nullopt;
  const json::value* session = o->if_contains("session");
  if (!session || !session->is_object()) return std::nullopt;
  json::array messages;
  // Of three messages only the third leaves a stub. Missing, empty or non-array messages give an
  // empty list, and the emptiness test must come before back(), which needs an element.
  if (const json::value* m = o->if_contains("messages"); m && m->is_array()) {
    if (!m->as_array().empty()) messages.push_back(message_stub(m->as_array().back()));
  }
  return json::value(json::object{{"session", *session},
                                  {"messages", std::move(messages)},
                                  {"supportTraces", json::array()},
                                  {"selectedContextRefs", json::array()},
                                  {"historyDetail", false}});
}

json::value build_chat_v2_snapshot_index(const json::value& document,
                                         std::string_view active_session_id, std::int64_t next_id) {
  json::array entries;
  if (const json::array* sessions = sessions_of(document)) {
    for (const json::value& state : *sessions) {
      // A state without a session object is skipped, so the index can hold fewer sessions than the
      // document.
      if (auto entry = chat_v2_session_index_entry(state)) entries.push_back(std::move(*entry));
    }
  }
  return json::object{{"schemaVersion", 1},
                      {"activeSessionId", active_session_id},
                      {"nextId", next_id},
                      {"sessions", std::move(entries)}};
}

void stamp_snapshot_document(json::object& o, std::string_view active_session_id,
                             std::int64_t next_id) {
  o["schemaVersion"] = 1;
  o["activeSessionId"] = active_session_id;
  o["nextId"] = next_id;
}

json::value normalize_loaded_snapshot_document(std::string_view stored,
                                               std::string_view active_session_id,
                                               std::int64_t next_id) {
  auto parsed = nuvra::json::parse(stored);
  json::value document = parsed ? std::move(*parsed) : json::value(json::object());
  if (!document.is_object()) document = json::object{{"sessions", json::array()}};
  // The line above has made sure of an object, which as_object needs.
  stamp_snapshot_document(document.as_object(), active_session_id, next_id);
  return document;
}

Result<std::vector<std::byte>> gzip_session_detail(std::string_view bytes) {
  z_stream z{};
  // 15 + 16: the largest window with a gzip header and trailer.
  if (int rc = deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY); rc != Z_OK) {
    return fail("压缩 chat_v2 session detail 失败: zlib error {}", rc);
  }
  // The bound depends on the stream's settings, so it is asked for after initialisation. It gives
  // enough room for a single deflate call with Z_FINISH to complete the stream.
  std::vector<std::byte> out(deflateBound(&z, static_cast<uLong>(bytes.size())));
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  const std::size_t written = z.total_out;
  deflateEnd(&z);
  // Tested after deflateEnd, so zlib's state is released on failure too.
  if (rc != Z_STREAM_END) return fail("完成 chat_v2 session detail 压缩失败: zlib error {}", rc);
  out.resize(written);
  return out;
}

Result<std::string> gunzip_session_detail(const std::vector<std::byte>& bytes) {
  z_stream z{};
  if (int rc = inflateInit2(&z, 15 + 16); rc != Z_OK) return fail("zlib error {}", rc);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  std::string out;
  std::array<char, 65536> buffer;
  int rc = Z_OK;
  // Each pass yields at most 65536 bytes: 100000 bytes of text arrive as 65536 and then 34464.
  // Output is appended before the result is judged, because the pass that reports the stream's end
  // can still deliver bytes. A full buffer may hide pending output, so used-up input counts as a
  // cut stream only when room was left over.
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buffer.data());
    z.avail_out = static_cast<uInt>(buffer.size());
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buffer.data(), buffer.size() - z.avail_out);
    // Input used up before the stream's end: a cut stream.
    if (rc == Z_OK && z.avail_in == 0 && z.avail_out != 0) rc = Z_DATA_ERROR;
  }
  // The message is taken before the stream is closed. Empty input sets none and ends in
  // Z_BUF_ERROR, which reads as "unexpected end of stream".
  const char* message = z.msg;
  inflateEnd(&z);
  if (rc != Z_STREAM_END) {
    return fail("{}",
                message ? message
                        : (rc == Z_BUF_ERROR ? "unexpected end of stream" : "invalid gzip stream"));
  }
  return out;
}

}  // namespace nuvra::domain::chat_store
