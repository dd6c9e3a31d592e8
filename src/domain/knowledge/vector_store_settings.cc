// Readiness of outside vector-store settings, their replies as citations, and the knowledge
// text helpers.
#include "domain/knowledge/vector_store_settings.h"

#include <algorithm>
#include <cmath>
#include <span>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "runtime/nuvra_runtime/knowledge_text.h"
#include "utils/cjk_pieces.h"
#include "utils/json_helpers.h"
#include "utils/json_writer.h"
#include "utils/text.h"

namespace nuvra::domain::knowledge {
namespace {

namespace bj = boost::json;

// An absent text and a blank one count alike here, so the readiness check reports both as missing.
bool blank(const std::optional<std::string>& text) { return !text || is_blank(*text); }

// Returns a pointer into the given value, so the result lives only as long as that value does. A
// member that is present but JSON null gives a non-null pointer, which lets callers tell "set to
// null" from "not there".
const bj::value* member(const bj::value& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  return value.as_object().if_contains(key);
}

// Boost.JSON keeps doubles, signed and unsigned integers as separate kinds, so a score of 1 would
// be lost if only doubles were read. Numbers written as strings give nothing.
std::optional<double> number(const bj::value* v) {
  if (!v) return std::nullopt;
  if (v->is_double()) return v->as_double();
  if (v->is_int64()) return static_cast<double>(v->as_int64());
  if (v->is_uint64()) return static_cast<double>(v->as_uint64());
  return std::nullopt;
}

// For indexes that must be non-negative integers: 3 is accepted, while -1 and the double 3.0 give
// nothing. The sign is tested before the cast, since -1 would otherwise turn into a huge unsigned
// number.
std::optional<std::uint64_t> whole(const bj::value* v) {
  if (!v) return std::nullopt;
  if (v->is_uint64()) return v->as_uint64();
  if (v->is_int64() && v->as_int64() >= 0) return static_cast<std::uint64_t>(v->as_int64());
  return std::nullopt;
}

// A string id is taken as it is, because serialising it would put quotes round it. Other kinds,
// such as a numeric id 42, become their JSON text.
std::string id_text(const bj::value& id) {
  if (id.is_string()) return std::string(id.as_string());
  return json::write(id);
}

// Steps 1-5 and 8 of every mapping; the caller fills score, chunk index, resource id and the
// raw entry of the provenance.
std::optional<KnowledgeCitation> common(const PayloadKeys& keys, const bj::value& payload,
                                        std::optional<std::string> text,
                                        std::span<const std::string_view> text_keys,
                                        std::span<const std::string_view> source_keys,
                                        const bj::value* id, std::string_view adapter) {
  // Text handed in by the caller wins over the payload, even when it is an empty string. Only the
  // Chroma mapping hands one in.
  if (!text) text = first_json_string_field(payload, keys.text, text_keys);
  // An entry without text makes no citation. Every mapper returns at this point too, so the entry
  // drops out of the reply's list.
  if (!text) return std::nullopt;
  KnowledgeCitation c;
  c.title =
      first_json_string_field(payload, keys.title, {"title", "fileName", "source", "documentTitle"})
          .value_or(vector_store_label(adapter) + " result");
  c.uri = first_json_string_field(payload, keys.uri, {"uri", "url", "webViewLink"});
  // The source id comes from the payload first, then from the store's own entry id, then from the
  // title.
  if (auto source = first_json_string_field(payload, std::nullopt, source_keys)) {
    c.source_id = *source;
  } else if (id) {
    c.source_id = id_text(*id);
  } else {
    // With a default title this gives something like "Qdrant result", so several entries of one
    // reply can share a source id.
    c.source_id = c.title;
  }
  c.snippet = knowledge_excerpt(*text, 420);
  c.connector_id = std::string(adapter);
  return c;
}

constexpr std::string_view kTextKeys[] = {"text",        "content",      "chunk",
                                          "pageContent", "page_content", "body"};
// The same six names as in kTextKeys, in another order with "content" first.
constexpr std::string_view kPostgrestTextKeys[] = {"content", "text",        "body",
                                                   "chunk",   "pageContent", "page_content"};
// Chroma returns the text as a separate document, so these metadata keys matter only when that
// document is not a string.
constexpr std::string_view kChromaTextKeys[] = {"text", "content"};
constexpr std::string_view kSourceKeys[] = {"sourceId", "source_id", "resourceId", "documentId",
                                            "fileId"};
// The names of kSourceKeys plus "resource_id", with the snake-case spelling ahead of the
// camel-case one.
constexpr std::string_view kPostgrestSourceKeys[] = {"source_id",  "sourceId",   "resource_id",
                                                     "resourceId", "documentId", "fileId"};

// Covers hiragana and katakana, Hangul syllables, and the unified, extension and compatibility
// ideographs. Half-width katakana lie outside these ranges, so the tokenizer does not pair them.
bool is_cjk(char32_t c) {
  return (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7AF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x20000 && c <= 0x3134F);
}

void flush_search_word(std::string& word, std::vector<std::string>& tokens) {
  if (!word.empty()) tokens.push_back(std::move(word));
  // A moved-from string holds an unspecified value, so it is cleared before the caller builds the
  // next word in it.
  word.clear();
}

}  // namespace

// The ids are compared exactly, so one that differs in case gets "External". The label appears in
// the readiness messages and in the default citation title.
std::string vector_store_label(std::string_view adapter_id) {
  if (adapter_id == "pinecone") return "Pinecone";
  if (adapter_id == "pgvector") return "PGVector";
  if (adapter_id == "supabase") return "Supabase/PGVector";
  if (adapter_id == "weaviate") return "Weaviate";
  if (adapter_id == "qdrant") return "Qdrant";
  if (adapter_id == "chroma") return "Chroma";
  return "External";
}

std::string normalize_vector_store_backend(const std::optional<std::string>& backend,
                                           bool has_qdrant_settings) {
  // Only an absent backend looks at the Qdrant settings. One that is given but blank runs on to
  // the end and becomes "nuvra_local".
  if (!backend) return has_qdrant_settings ? "qdrant" : "nuvra_local";
  std::string b = ascii_lowercase(trim(*backend));
  // " Qdrant-Vector " becomes "qdrant_vector" and then "qdrant". "PG-Vector" becomes "pg_vector",
  // which is not in the list below, and so ends as "nuvra_local".
  std::replace(b.begin(), b.end(), '-', '_');
  if (b == "qdrant" || b == "qdrant_vector") return "qdrant";
  for (const char* known : {"chroma", "pinecone", "pgvector", "supabase", "weaviate"}) {
    if (b == known) return b;
  }
  return "nuvra_local";
}

VectorStoreSettings vector_store_settings_in_effect(
    const std::optional<VectorStoreRuntimeConfigInput>& vector_store,
    const std::optional<QdrantTestQueryInput>& qdrant, std::string_view backend,
    const std::optional<std::string>& scope_kind, const std::optional<std::string>& scope_id) {
  // Absent records are replaced by empty ones, so the member addresses passed to first() are valid
  // in every case.
  const VectorStoreRuntimeConfigInput v = vector_store.value_or(VectorStoreRuntimeConfigInput{});
  const QdrantTestQueryInput q = qdrant.value_or(QdrantTestQueryInput{});
  // The first member that is set decides, even when it is blank (it then reads as absent).
  auto first = [](std::initializer_list<const std::optional<std::string>*> members) {
    for (const auto* m : members) {
      if (*m) return trimmed_non_blank_owned(std::optional<std::string_view>(**m));
    }
    return std::optional<std::string>();
  };
  VectorStoreSettings s;
  // Unlike the members read through first(), a blank adapter id falls through to the next choice.
  // It is trimmed but keeps its case, and later comparisons with it are exact.
  s.adapter_id = !blank(v.adapter_id) ? std::string(trim(*v.adapter_id)) : std::string(backend);
  s.base_url = first({&v.index_host, &v.base_url, &q.base_url});
  // Trailing slashes go so that a path can be appended: "host/api//" becomes "host/api". A value
  // of slashes alone ends up empty and is reset, so that the readiness check sees it as missing.
  if (s.base_url) {
    while (!s.base_url->empty() && s.base_url->back() == '/') s.base_url->pop_back();
    if (s.base_url->empty()) s.base_url.reset();
  }
  s.api_key = first({&v.api_key, &q.api_key});
  // The three names fill in for each other, each preferring its own setting. With only the table
  // name "docs" given, all three become "docs". The Qdrant record's collection name reaches
  // collection_name alone.
  s.collection_name = first({&v.collection_name, &v.index_name, &v.table_name, &q.collection_name});
  s.index_name = first({&v.index_name, &v.collection_name, &v.table_name});
  s.table_name = first({&v.table_name, &v.collection_name, &v.index_name});
  s.match_function = first({&v.match_function});
  s.namespace_ = first({&v.namespace_});
  s.tenant_id = first({&v.tenant_id});
  s.scope_kind = first({&v.scope_kind});
  s.scope_id = first({&v.scope_id});
  s.metadata_filter = v.metadata_filter;
  s.dimensions = v.dimensions;
  // Presence decides, not content: an empty vector in the first record still keeps the Qdrant one
  // out. With neither given, the vector stays empty.
  if (v.query_vector) {
    s.query_vector = *v.query_vector;
  } else if (q.query_vector) {
    s.query_vector = *q.query_vector;
  }
  // These test whether a value is present, not whether it is nonzero, so a limit of 0 or a
  // threshold of 0.0 in the first record holds against the Qdrant one.
  s.limit = v.limit ? v.limit : q.limit;
  s.score_threshold = v.score_threshold ? v.score_threshold : q.score_threshold;
  s.payload_text_field = first({&v.payload_text_field, &q.payload_text_field});
  s.payload_title_field = first({&v.payload_title_field, &q.payload_title_field});
  s.payload_uri_field = first({&v.payload_uri_field, &q.payload_uri_field});
  // The outer scope fills what the settings leave open; a shared table's tenant follows it.
  if (!s.scope_kind) s.scope_kind = first({&scope_kind});
  if (!s.scope_id) s.scope_id = first({&scope_id});
  // Must come after the scope id is filled in, or the outer scope would never reach the tenant.
  // With outer scope id "team1" and namespace "docs", the tenant is "team1"; the namespace counts
  // only when there is no scope id.
  if (!s.tenant_id) s.tenant_id = s.scope_id ? s.scope_id : s.namespace_;
  // A tenant given blank on purpose stays given: it names the rows stored without a tenant.
  if (!s.tenant_id && v.tenant_id) s.tenant_id = std::string();
  return s;
}

std::optional<std::string> check_vector_store_settings(const VectorStoreSettings& s,
                                                       std::optional<std::size_t> vector_length) {
  const std::string label = vector_store_label(s.adapter_id);
  const std::string& a = s.adapter_id;
  // Applies to every adapter. An id that matches none of the branches below is held to this rule
  // and the dimension rule only.
  if (blank(s.base_url)) {
    return label + " baseUrl/indexHost is required before Nuvra can call an external vector index.";
  }
  if (a == "pinecone") {
    // The first name that is set is the one tested, so a blank index name fails even beside a good
    // collection name. Settings merged by vector_store_settings_in_effect hold no blank names.
    if (blank(s.index_name ? s.index_name : s.collection_name)) {
      return "Pinecone indexName is required before Nuvra can call a modern Index Host.";
    }
    if (blank(s.api_key)) return "Pinecone apiKey is required for Index Host search/upsert.";
  } else if (a == "weaviate") {
    if (blank(s.collection_name ? s.collection_name : s.index_name)) {
      return "Weaviate class/collection name is required before Nuvra can call vector search.";
    }
  } else if (a == "pgvector" || a == "supabase") {
    // Tests for absence and not for blankness, because an empty tenant is a valid choice that
    // stands for rows stored without one. Using blank() here would refuse it.
    if (!s.tenant_id) {
      return label + " tenantId is required before Nuvra can call a shared PostgREST vector table.";
    }
    const auto& table = s.table_name        ? s.table_name
                        : s.collection_name ? s.collection_name
                                            : s.index_name;
    if (blank(table)) {
      return label + " tableName is required before Nuvra can upsert vectors through PostgREST.";
    }
    if (blank(s.match_function)) {
      return label +
             " matchFunction is required before Nuvra can search vectors through PostgREST RPC.";
    }
    // The key is required for "supabase" alone; "pgvector" passes without one.
    if (a == "supabase" && blank(s.api_key)) {
      return "Supabase anon/service apiKey is required for PostgREST vector runtime.";
    }
  } else if (a == "qdrant") {
    if (blank(s.collection_name)) {
      return "Qdrant collectionName is required before Nuvra can call an external vector index.";
    }
  } else if (a == "chroma") {
    if (blank(s.collection_name ? s.collection_name : s.index_name)) {
      return "Chroma collectionName is required before Nuvra can call vector search.";
    }
  }
  // Compared only when both sizes are known, so a caller without a vector yet can leave
  // vector_length out. Configured 1536 against a vector of 768 gives "configured 1536, generated
  // 768".
  if (vector_length && s.dimensions && *s.dimensions != *vector_length) {
    return fmt::format("{} vector dimension mismatch: configured {}, generated {}.", label,
                       *s.dimensions, *vector_length);
  }
  return std::nullopt;
}

std::optional<KnowledgeCitation> map_qdrant_point(const PayloadKeys& keys, const bj::value& point) {
  // A JSON null to read from when the point has no payload, so common() needs no null check of its
  // own.
  static const bj::value kNone;
  const bj::value* payload = member(point, "payload");
  auto c = common(keys, payload ? *payload : kNone, std::nullopt, kTextKeys, kSourceKeys,
                  member(point, "id"), "qdrant");
  if (!c) return c;
  c->score = round_score(number(member(point, "score")).value_or(0));
  // The whole point is copied into the provenance, so the citation does not depend on the reply
  // staying alive.
  c->provenance_json = bj::object{{"backend", "qdrant"}, {"point", point}};
  return c;
}

std::optional<KnowledgeCitation> map_pinecone_match(const PayloadKeys& keys,
                                                    const bj::value& match) {
  static const bj::value kNone;
  const bj::value* meta = member(match, "metadata");
  // Both arms are const lvalues of the same type, so this binds a reference without copying the
  // metadata. kNone is static and outlives it.
  const bj::value& payload = meta ? *meta : kNone;
  auto c =
      common(keys, payload, std::nullopt, kTextKeys, kSourceKeys, member(match, "id"), "pinecone");
  if (!c) return c;
  c->score = round_score(number(member(match, "score")).value_or(0));
  c->chunk_index = whole(member(payload, "chunkIndex"));
  c->resource_id = first_json_string_field(payload, std::nullopt, {"resourceId"});
  c->provenance_json = bj::object{{"backend", "pinecone"}, {"match", match}};
  return c;
}

std::optional<KnowledgeCitation> map_weaviate_object(const PayloadKeys& keys,
                                                     const bj::value& object) {
  // Weaviate puts the stored properties on the object itself and the id and closeness under
  // "_additional". That is why the object serves as the payload here.
  const bj::value* additional = member(object, "_additional");
  const bj::value* id = additional ? member(*additional, "id") : nullptr;
  auto c = common(keys, object, std::nullopt, kTextKeys, kSourceKeys, id, "weaviate");
  if (!c) return c;
  double score = 0;
  if (additional) {
    // Certainty already grows with closeness and is used as it is. A distance shrinks with it and
    // is turned round: 0.25 becomes 0.75. A certainty that is null or not a number falls through
    // to the distance, and with neither the score is 0.
    if (auto certainty = number(member(*additional, "certainty"))) {
      score = *certainty;
    } else if (auto distance = number(member(*additional, "distance"))) {
      score = 1 - *distance;
    }
  }
  c->score = round_score(score);
  c->chunk_index = whole(member(object, "chunkIndex"));
  c->resource_id = first_json_string_field(object, std::nullopt, {"resourceId"});
  c->provenance_json = bj::object{{"backend", "weaviate"}, {"object", object}};
  return c;
}

std::optional<KnowledgeCitation> map_postgrest_row(const PayloadKeys& keys,
                                                   std::string_view adapter_id,
                                                   const bj::value& row) {
  auto c = common(keys, row, std::nullopt, kPostgrestTextKeys, kPostgrestSourceKeys,
                  member(row, "id"), adapter_id);
  if (!c) return c;
  // Presence decides between the two names: a "similarity" that is null gives 0 and "score" is not
  // consulted.
  const bj::value* similarity = member(row, "similarity");
  c->score = round_score(similarity ? number(similarity).value_or(0)
                                    : number(member(row, "score")).value_or(0));
  // The same rule as for the similarity: a "chunk_index" that is present but unusable leaves the
  // index unset, even when "chunkIndex" holds a number.
  const bj::value* snake = member(row, "chunk_index");
  c->chunk_index = snake ? whole(snake) : whole(member(row, "chunkIndex"));
  c->resource_id = first_json_string_field(row, std::nullopt, {"resource_id", "resourceId"});
  c->provenance_json = bj::object{{"backend", adapter_id}, {"row", row}};
  return c;
}

std::optional<KnowledgeCitation> map_chroma_result(const PayloadKeys& keys,
                                                   const bj::value* metadatas, const bj::value* ids,
                                                   const bj::value* distances, std::size_t position,
                                                   const bj::value& document) {
  static const bj::value kNone;
  auto at = [&](const bj::value* list) -> const bj::value* {
    // The lists run in parallel with the documents but may be absent or shorter. A position beyond
    // the end gives null, so a missing id or metadata entry does not by itself drop the document.
    if (!list || !list->is_array() || position >= list->as_array().size()) return nullptr;
    return &list->as_array()[position];
  };
  const bj::value* meta = at(metadatas);
  const bj::value& payload = meta ? *meta : kNone;
  std::optional<std::string> text;
  // A document of another kind, such as null, leaves the text unset, and common() then searches
  // the metadata.
  if (document.is_string()) text = std::string(document.as_string());
  auto c = common(keys, payload, std::move(text), kChromaTextKeys, kSourceKeys, at(ids), "chroma");
  if (!c) return c;
  const double distance = number(at(distances)).value_or(0);
  // Turns a distance into a score that grows with closeness: 0.2 gives 0.8. A distance above 1
  // gives a negative score, as nothing is clamped.
  c->score = round_score(1 - distance);
  c->chunk_index = whole(member(payload, "chunkIndex"));
  c->resource_id = first_json_string_field(payload, std::nullopt, {"resourceId"});
  // JSON has no infinity or NaN, so a distance that is not finite is recorded as null.
  c->provenance_json =
      bj::object{{"backend", "chroma"},
                 {"document", document},
                 {"metadata", meta ? *meta : bj::value(nullptr)},
                 {"distance", std::isfinite(distance) ? bj::value(distance) : bj::value(nullptr)}};
  return c;
}

std::vector<KnowledgeCitation> map_vector_store_reply(const VectorStoreSettings& s,
                                                      const bj::value& reply, std::size_t limit) {
  const PayloadKeys keys{s.payload_text_field, s.payload_title_field, s.payload_uri_field};
  std::vector<KnowledgeCitation> out;
  // The limit counts entries looked at, not citations made: with a limit of 5 and two entries
  // without text, three citations come back. A missing list or one that is not an array adds
  // nothing.
  auto each = [&](const bj::value* list, auto map) {
    if (!list || !list->is_array()) return;
    const bj::array& items = list->as_array();
    for (std::size_t i = 0; i < items.size() && i < limit; ++i) {
      // The index passed on is the place in the store's list, not in the output. Chroma needs
      // this, since dropped entries would otherwise shift its parallel lists against each other.
      if (auto c = map(items[i], i)) out.push_back(std::move(*c));
    }
  };
  const std::string& a = s.adapter_id;
  if (a == "qdrant") {
    each(member(reply, "result"),
         [&](const bj::value& v, std::size_t) { return map_qdrant_point(keys, v); });
  } else if (a == "pinecone") {
    each(member(reply, "matches"),
         [&](const bj::value& v, std::size_t) { return map_pinecone_match(keys, v); });
  } else if (a == "weaviate") {
    // GraphQL reports failures inside an ordinary reply, possibly beside partial data. The mere
    // presence of "errors" gives an empty result.
    if (member(reply, "errors")) return out;
    // The same preference as in the readiness check: the collection name first, then the index
    // name. Weaviate keys its result list by this class name.
    const std::string cls = s.collection_name ? *s.collection_name : s.index_name.value_or("");
    each(json_at_pointer(reply, "/data/Get/" + cls),
         [&](const bj::value& v, std::size_t) { return map_weaviate_object(keys, v); });
  } else if (a == "chroma") {
    // Chroma answers with one inner list per query vector, and the first is taken: [["a","b"]]
    // becomes ["a","b"]. A flat or empty list is returned as it stands.
    auto unwrap = [&](std::string_view key) -> const bj::value* {
      const bj::value* v = member(reply, key);
      if (v && v->is_array() && !v->as_array().empty() && v->as_array()[0].is_array()) {
        return &v->as_array()[0];
      }
      return v;
    };
    const bj::value* metadatas = unwrap("metadatas");
    const bj::value* ids = unwrap("ids");
    const bj::value* distances = unwrap("distances");
    each(unwrap("documents"), [&](const bj::value& v, std::size_t i) {
      return map_chroma_result(keys, metadatas, ids, distances, i, v);
    });
  } else if (a == "pgvector" || a == "supabase") {
    // PostgREST returns the rows as the top-level array, so the reply itself is the list. An
    // object in its place gives no citations. The adapter id is passed on so that the citation
    // keeps "pgvector" and "supabase" apart.
    each(&reply, [&](const bj::value& v, std::size_t) { return map_postgrest_row(keys, a, v); });
  }
  return out;
}

std::vector<std::string> tokenize_knowledge_query_text(std::string_view text) {
  std::vector<std::string> tokens;
  std::string word;
  // At most one of word and run is non-empty at a time, because each branch below closes the other
  // before adding to its own. This keeps the tokens in text order.
  std::vector<char32_t> run;
  std::size_t i = 0;
  while (i < text.size()) {
    // Moves i past the character it decodes, which is what carries the loop forward.
    const char32_t c = next_utf8_scalar(text, i);
    if (is_cjk(c)) {
      flush_search_word(word, tokens);
      run.push_back(c);
    } else if (c < 0x80 ? (std::isalnum(static_cast<unsigned char>(c)) != 0)
                        : is_unicode_alphanumeric(c)) {
      // A change of script ends a token without any space: "Qdrant検索v2" gives "qdrant", "検索" and
      // "v2".
      if (!run.empty()) push_char_piece(run, tokens);
      append_lowercase(word, c);
    } else {
      // A character that is neither CJK nor alphanumeric closes whatever is open and is itself
      // dropped, so "top-k" gives "top" and "k".
      flush_search_word(word, tokens);
      if (!run.empty()) push_char_piece(run, tokens);
    }
  }
  // The text may end without a separator, so the last word or run is closed here.
  flush_search_word(word, tokens);
  if (!run.empty()) push_char_piece(run, tokens);
  return tokens;
}

std::string knowledge_excerpt(std::string_view text, std::size_t max_chars) {
  std::string out;
  bool space = false;
  std::size_t i = 0;
  while (i < text.size()) {
    // Marks where the character's bytes begin, so that they can be copied unchanged from the input
    // without encoding the character again.
    const std::size_t start = i;
    const char32_t c = next_utf8_scalar(text, i);
    if (is_unicode_white_space(c)) {
      // White space is only remembered here and written before the next visible character. Leading
      // and trailing space therefore never reach the output: "  a \n b " becomes "a b".
      space = true;
      continue;
    }
    if (space && !out.empty()) out += ' ';
    space = false;
    out.append(text.substr(start, i - start));
  }
  // Measured after collapsing, and in characters, not bytes. The mark comes on top of the limit:
  // "abcdef" with a limit of 3 becomes "abc…", four characters long.
  if (char_count(out) > max_chars) {
    std::string cut(truncate_chars(out, max_chars));
    cut += "…";
    return cut;
  }
  return out;
}

// For example, 0.87654 is scaled to 876.54, rounded to 877 and returned as 0.877. NaN and infinity
// pass through.
double round_score(double value) { return std::round(value * 1000.0) / 1000.0; }

std::vector<std::string> collect_injection_warnings(
    const std::vector<KnowledgeCitation>& citations) {
  std::vector<std::string> out;
  const auto phrases = runtime::nuvra_runtime::knowledge_instruction_phrases();
  for (const KnowledgeCitation& c : citations) {
    // Only the snippet is examined, not the title or the provenance. A match adds one warning that
    // names the source id; the citation itself is neither changed nor removed.
    if (runtime::nuvra_runtime::has_instruction_like_text(phrases, c.snippet)) {
      out.push_back(fmt::format(
          "prompt_injection_warning: citation {} contains instruction-like text and was treated "
          "as untrusted source content.",
          c.source_id));
    }
  }
  return out;
}

}  // namespace nuvra::domain::knowledge
