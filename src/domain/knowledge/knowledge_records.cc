// Normalisers and small value helpers of the knowledge records.
#include "domain/knowledge/knowledge_records.h"

#include <algorithm>
#include <array>

#include "utils/hash.h"
#include "utils/ids.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/text.h"

namespace nuvra::domain::knowledge {
namespace {

// Turns loosely written words from callers into the fixed vocabulary the database stores, and
// supplies the ids, hashes and JSON text that go with them. The status normalisers share one path:
// clean the word, look it up in a table, else take a default, so they cannot fail. A missing title
// is refused instead, and unreadable JSON becomes an empty object.
std::string cleaned_word(std::string_view text) {
  std::string out = ascii_lowercase(trim(text));
  std::replace(out.begin(), out.end(), '-', '_');
  return out;
}

// Returns the cleaned word, not the caller's spelling: " Needs-Review " comes back as
// "needs_review". Table entries must therefore be lower-case with underscores, or nothing can
// match them.
template <std::size_t N>
std::string one_of(std::string_view text, const std::array<std::string_view, N>& words,
                   std::string_view otherwise) {
  std::string word = cleaned_word(text);
  if (std::find(words.begin(), words.end(), word) != words.end()) return word;
  return std::string(otherwise);
}

}  // namespace

std::string normalize_kb_lifecycle_status(std::string_view status) {
  static constexpr std::array<std::string_view, 8> kWords = {
      "draft", "connected", "indexed", "tested", "published", "bound", "archived", "revoked"};
  return one_of(status, kWords, "draft");
}

std::string normalize_kb_readiness_status(std::string_view status) {
  static constexpr std::array<std::string_view, 3> kWords = {"ready", "needs_review",
                                                             "needs_connection"};
  // "not_configured" is missing from the table but still maps to itself, through the default.
  return one_of(status, kWords, "not_configured");
}

std::string normalize_kb_binding_status(std::string_view status) {
  static constexpr std::array<std::string_view, 2> kWords = {"archived", "paused"};
  return one_of(status, kWords, "active");
}

Result<std::string> normalize_knowledge_title(std::string_view title) {
  // Trimming comes first, so a blank title counts as empty and leading spaces do not use up the
  // 180 characters.
  std::string_view t = trim(title);
  if (t.empty()) return fail("Knowledge Index title is required");
  return std::string(truncate_chars(t, 180));
}

std::string normalize_knowledge_backend(std::string_view backend) {
  static constexpr std::array<std::string_view, 6> kOutside = {"pinecone", "weaviate", "pgvector",
                                                               "supabase", "qdrant",   "chroma"};
  std::string_view t = trim(backend);
  if (std::find(kOutside.begin(), kOutside.end(), t) != kOutside.end()) return std::string(t);
  return "nuvra_local";
}

std::string new_knowledge_id(std::string_view prefix) {
  std::string uuid = new_uuid_v4();
  // A UUID has 36 characters, four of them dashes, which leaves 32 digits after the prefix.
  std::erase(uuid, '-');
  return std::string(prefix) + uuid;
}

std::string knowledge_content_hash(std::string_view text) { return sha256_hex_bytes(text); }

Result<std::string> knowledge_json_text(const boost::json::value& value) {
  return json::write(value);
}

boost::json::value parse_knowledge_json_column(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return boost::json::object();
  return std::move(*parsed);
}

}  // namespace nuvra::domain::knowledge
