// Local chunk ranking.
#include "domain/knowledge/knowledge_ranking.h"

#include <algorithm>
#include <cmath>
#include <set>

#include <boost/json.hpp>

#include "domain/knowledge/knowledge_store.h"
#include "utils/text.h"

namespace nuvra::domain::knowledge {
namespace {

namespace bj = boost::json;

// Vectors of different lengths, or empty ones, score 0, so a missing embedding adds nothing and
// the loop can't run past the end of b. For two unit-length vectors the result is their cosine.
double dot(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size() || a.empty()) return 0;
  double sum = 0;
  for (std::size_t i = 0; i < a.size(); ++i) sum += static_cast<double>(a[i]) * b[i];
  return sum;
}

bool has_ascii_digit(std::string_view t) {
  return std::any_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::size_t count_equal(const std::vector<std::string>& tokens, std::string_view token) {
  return static_cast<std::size_t>(std::count(tokens.begin(), tokens.end(), token));
}

// JSON has no form for NaN or infinity, so a non-finite score is written as null.
bj::value rounded_or_null(double v) {
  if (!std::isfinite(v)) return nullptr;
  return round_score(v);
}

}  // namespace

// Both sides of a local comparison must come from this function: changing the slot, sign or weight
// rule for one side alone makes the dot product meaningless.
std::vector<float> local_hash_embedding(std::string_view text) {
  std::vector<float> v(128, 0.0f);
  std::set<std::string> seen;
  for (const std::string& token : tokenize_knowledge_query_text(text)) {
    const std::size_t chars = char_count(token);
    // A one-character token counts only if it is an ASCII digit, the same rule distinct_tokens
    // applies: "7" stays, "a" goes.
    if (chars == 1) {
      std::size_t i = 0;
      const char32_t c = next_utf8_scalar(token, i);
      if (!(c >= '0' && c <= '9')) continue;
    }
    // A repeated token adds nothing, so the vector reflects which words occur and not how often.
    if (!seen.insert(token).second) continue;
    const std::uint64_t h = fnv1a64(token);
    // Longer tokens weigh more, levelling off at 12 characters: 6 characters give 1.25, and 12 or
    // more give 1.5.
    const float weight = 1.0f + static_cast<float>(std::min<std::size_t>(chars, 12)) / 24.0f;
    // The low seven bits of the hash give an index of 0 to 127, which must stay in step with the
    // vector's 128 components. Bit 8 sets the sign, so tokens sharing a slot may cancel as well as
    // add.
    float& slot = v[h & 0x7f];
    if (((h >> 8) & 1) == 0) {
      slot += weight;
    } else {
      slot -= weight;
    }
  }
  double norm = 0;
  for (float x : v) norm += static_cast<double>(x) * x;
  norm = std::sqrt(norm);
  // Text without usable tokens leaves a zero norm. Skipping the division keeps the vector at zeros
  // instead of NaN, and its similarity to anything is then 0.
  if (norm > 2.220446049250313e-16) {
    for (float& x : v) x = static_cast<float>(x / norm);
  }
  return v;
}

RetrievalPlan build_retrieval_plan(std::string_view query, const bj::value* policy) {
  RetrievalPlan plan;
  std::vector<std::string> queries{std::string(query)};
  const bj::object* p = policy && policy->is_object() ? &policy->as_object() : nullptr;
  if (p) {
    const bj::value* mode = p->if_contains("retrievalMode");
    // "mode" is read only when "retrievalMode" is absent. A "retrievalMode" of the wrong type
    // doesn't fall back to it and leaves "hybrid".
    if (!mode) mode = p->if_contains("mode");
    if (mode && mode->is_string()) {
      const std::string_view m = trim(mode->as_string());
      if (m == "lexical" || m == "vector" || m == "hybrid") plan.mode = std::string(m);
    }
    if (const bj::value* rerank = p->if_contains("rerank"); rerank && rerank->is_object()) {
      const bj::value* enabled = rerank->as_object().if_contains("enabled");
      if (enabled && enabled->is_bool() && enabled->as_bool()) {
        const bj::value* m = rerank->as_object().if_contains("mode");
        // Any non-blank mode name is kept and later reported in the citation, but
        // score_knowledge_chunk adds a bonus only for "lightweight".
        plan.rerank_mode = m && m->is_string() && !is_blank(m->as_string())
                               ? std::string(trim(m->as_string()))
                               : std::string("lightweight");
      }
    }
    const bj::value* rewrite = p->if_contains("queryRewrite");
    const bj::object* rw = rewrite && rewrite->is_object() ? &rewrite->as_object() : nullptr;
    const bj::value* enabled = rw ? rw->if_contains("enabled") : nullptr;
    if (enabled && enabled->is_bool() && enabled->as_bool()) {
      std::size_t limit = 3;
      if (const bj::value* m = rw->if_contains("maxQueries")) {
        // Boost.JSON may hold a non-negative integer as either signed or unsigned, so both are
        // accepted. A negative or fractional number keeps the default of 3.
        if (m->is_uint64() || (m->is_int64() && m->as_int64() >= 0)) {
          const std::uint64_t n =
              m->is_uint64() ? m->as_uint64() : static_cast<std::uint64_t>(m->as_int64());
          limit = static_cast<std::size_t>(std::clamp<std::uint64_t>(n, 1, 8));
        }
      }
      const bj::value* expansions = rw->if_contains("expansions");
      if (expansions && expansions->is_object()) {
        const std::string q = ascii_lowercase(query);
        std::vector<const bj::key_value_pair*> members;
        for (const auto& kv : expansions->as_object()) members.push_back(&kv);
        // Sorting by key makes the choice of expansions that fit under the limit independent of
        // the order of members in the policy.
        std::sort(members.begin(), members.end(),
                  [](const auto* a, const auto* b) { return a->key() < b->key(); });
        bool full = false;
        for (const bj::key_value_pair* kv : members) {
          if (full) break;
          const std::string key = ascii_lowercase(trim(kv->key()));
          // The key matches anywhere in the lower-cased question, even inside a word: "ai" is
          // found in "mail". An empty key would match every question, so it is skipped.
          if (key.empty() || q.find(key) == std::string::npos) continue;
          std::vector<const bj::value*> values;
          if (kv->value().is_array()) {
            for (const bj::value& v : kv->value().as_array()) values.push_back(&v);
          } else {
            values.push_back(&kv->value());
          }
          for (const bj::value* v : values) {
            if (!v->is_string() || is_blank(v->as_string())) continue;
            // Each expansion starts again from the lower-cased question, so replacements never
            // build on one another. With key "vpn" and value "Tunnel", "Reset VPN" yields "reset
            // tunnel".
            std::string expanded = q;
            replace_all(expanded, key, ascii_lowercase(trim(v->as_string())));
            queries.push_back(std::move(expanded));
            // The question already holds one place, so the default limit of 3 leaves room for two
            // expansions.
            if (queries.size() >= limit) {
              full = true;
              break;
            }
          }
        }
      }
    }
  }
  // Duplicates go only after the limit was applied, so the plan may hold fewer queries than
  // allowed. Sorting also means the question need not come first.
  plan.queries = sorted_unique_terms(queries);
  return plan;
}

std::vector<std::string> sorted_unique_terms(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  for (const std::string& t : texts) {
    std::string_view v = trim(t);
    while (!v.empty() && v.front() == '#') v.remove_prefix(1);
    if (!v.empty()) out.emplace_back(v);
  }
  // std::unique removes only neighbouring duplicates, so the sort has to come before it.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<std::string> distinct_tokens(const std::vector<std::string>& tokens) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& t : tokens) {
    if (char_count(t) < 2 && !has_ascii_digit(t)) continue;
    if (seen.insert(t).second) out.push_back(t);
  }
  return out;
}

// Takes the best variant's bonus, not the sum, so extra expansions can't inflate a score. For
// variant "reset vpn" with tokens "reset" and "vpn", a title "vpn reset guide" and a text
// containing the phrase give 1.5 + 2 × 0.35 = 2.2.
double lightweight_rerank_score(const std::vector<std::string>& variants,
                                std::string_view lower_title, std::string_view lower_text) {
  double best = 0;
  for (const std::string& variant : variants) {
    const std::string lower = ascii_lowercase(variant);
    double bonus = 0;
    if (lower_title.find(lower) != std::string_view::npos) bonus += 2;
    if (lower_text.find(lower) != std::string_view::npos) bonus += 1.5;
    for (const std::string& t : distinct_tokens(tokenize_knowledge_query_text(lower))) {
      if (lower_title.find(t) != std::string_view::npos) bonus += 0.35;
    }
    best = std::max(best, bonus);
  }
  return best;
}

double chunk_vector_similarity(const KnowledgeChunk& chunk, const KnowledgeQueryVectors& query) {
  // Vectors from different models aren't comparable, so the stored vector is used only when
  // provider, model and length all agree with the query's.
  const bool own =
      chunk.embedding_provider && *chunk.embedding_provider != kLocalEmbeddingProvider &&
      *chunk.embedding_provider == query.provider && chunk.embedding_model &&
      *chunk.embedding_model == query.model && query.provider_vector.size() == chunk.vector.size();
  if (own) return dot(chunk.vector, query.provider_vector);
  // The chunk text is embedded afresh on every call that gets here, so the cost grows with the
  // number and length of chunks. The stored vector is ignored, even for local chunks.
  return dot(local_hash_embedding(chunk.text), query.local);
}

std::optional<RankedChunk> score_knowledge_chunk(std::string_view question,
                                                 const RetrievalPlan& plan,
                                                 const KnowledgeQueryVectors& query,
                                                 const KnowledgeChunk& chunk) {
  const std::string title = lowercase_unicode(chunk.title);
  const std::string text = lowercase_unicode(chunk.text);
  // Long chunks repeat words more easily, so their lexical sum is divided by this: 1 for no
  // tokens, 2 for 180, 3 for 720. It is never below 1.
  const double length_factor = 1 + std::sqrt(static_cast<double>(chunk.tokens.size()) / 180.0);
  RankedChunk out;
  // Only a pointer is kept, so the chunk must outlive the result and must not move in memory.
  out.chunk = &chunk;
  out.matched_query = std::string(question);
  for (const std::string& variant : plan.queries) {
    double sum = 0;
    for (const std::string& t : distinct_tokens(tokenize_knowledge_query_text(variant))) {
      // Whole-token hits count each occurrence, while the substring checks add a fixed amount
      // once. A token occurring twice, and also found in the text and title, gives 2 + 0.25 + 0.75
      // = 3, or 1.5 after division in a 180-token chunk.
      sum += static_cast<double>(count_equal(chunk.tokens, t));
      if (text.find(t) != std::string::npos) sum += 0.25;
      if (title.find(t) != std::string::npos) sum += 0.75;
    }
    const std::string lower = lowercase_unicode(variant);
    if (char_count(lower) >= 3 && text.find(lower) != std::string::npos) sum += 3;
    const double lexical = sum <= 0 ? 0 : sum / length_factor;
    // The strict comparison keeps the earlier variant on a tie, and leaves the question as the
    // matched query when no variant scores.
    if (lexical > out.lexical_score) {
      out.lexical_score = lexical;
      out.matched_query = variant;
    }
  }
  // A negative similarity becomes 0, so it can't pull down a good lexical score.
  out.vector_score = std::max(0.0, chunk_vector_similarity(chunk, query));
  if (plan.rerank_mode && *plan.rerank_mode == "lightweight") {
    out.rerank_score = lightweight_rerank_score(plan.queries, ascii_lowercase(chunk.title),
                                                ascii_lowercase(chunk.text));
  }
  // In hybrid mode a similarity of 0.5 and a lexical score of 1.5 give 3.5. The rerank bonus is
  // added in every mode, so title and text matches can still count under "vector".
  double base = 4 * out.vector_score + out.lexical_score;
  if (plan.mode == "vector") base = 4 * out.vector_score;
  if (plan.mode == "lexical") base = out.lexical_score;
  out.score = base + out.rerank_score;
  // Written as a negated test so that NaN would be dropped too, since it would break the ordering
  // the sort relies on.
  if (!(out.score > 0)) return std::nullopt;
  return out;
}

std::optional<std::string> embedding_mismatch_warning(const std::vector<KnowledgeChunk>& chunks,
                                                      std::string_view query_provider,
                                                      std::string_view query_model) {
  for (const KnowledgeChunk& c : chunks) {
    // A chunk with no recorded provider or model is compared as an empty string, so it counts as a
    // mismatch against a named one.
    const std::string provider = c.embedding_provider.value_or("");
    const std::string model = c.embedding_model.value_or("");
    if (provider == kLocalEmbeddingProvider) continue;
    if (provider != query_provider || model != query_model) {
      return "Chunks were embedded with " + provider + " / " + model + " but this query used " +
             std::string(query_provider) + " / " + std::string(query_model) +
             "; Nuvra compared them with local approximate vectors, so ranking leaned on "
             "keywords. Check the embedding provider in AI Provider settings.";
    }
  }
  return std::nullopt;
}

std::vector<RankedChunk> rank_knowledge_chunks(std::string_view question, const RetrievalPlan& plan,
                                               const KnowledgeQueryVectors& query,
                                               const std::vector<KnowledgeChunk>& chunks,
                                               std::uint64_t top_k) {
  std::vector<RankedChunk> ranked;
  for (const KnowledgeChunk& c : chunks) {
    if (auto r = score_knowledge_chunk(question, plan, query, c)) ranked.push_back(std::move(*r));
  }
  // Chunks equal in score, title and index keep their input order, so the same input gives the
  // same ranking.
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.chunk->title != b.chunk->title) return a.chunk->title < b.chunk->title;
    return a.chunk->chunk_index < b.chunk->chunk_index;
  });
  const std::uint64_t k = std::clamp<std::uint64_t>(top_k, 1, 12);
  if (ranked.size() > k) ranked.resize(k);
  return ranked;
}

KnowledgeCitation ranked_chunk_citation(const RankedChunk& r, const RetrievalPlan& plan,
                                        const KnowledgeQueryVectors& query) {
  const KnowledgeChunk& c = *r.chunk;
  KnowledgeCitation out;
  out.source_id = c.source_id;
  out.title = c.title;
  out.uri = c.uri;
  out.snippet = knowledge_excerpt(c.text, 420);
  // Rounding happens only here, after ranking has compared the full-precision scores.
  out.score = round_score(r.score);
  out.chunk_index = c.chunk_index;
  out.connector_id = c.connector_id;
  out.resource_id = c.resource_id;
  bj::array variants;
  for (const auto& v : plan.queries) variants.emplace_back(v);
  // The embedding provider and model are those stored with the chunk, even when the similarity
  // came from local vectors. "mode" is a fixed label; the plan's choice is in "retrievalMode".
  out.provenance_json = bj::object{
      {"backend", "nuvra_local"},
      {"chunkIndex", c.chunk_index},
      {"ranking",
       bj::object{
           {"embeddingModel",
            c.embedding_model ? bj::value(*c.embedding_model) : bj::value(nullptr)},
           {"embeddingProvider",
            c.embedding_provider ? bj::value(*c.embedding_provider) : bj::value(nullptr)},
           {"generatedQueries", std::move(variants)},
           {"lexicalScore", rounded_or_null(r.lexical_score)},
           {"matchedQuery", r.matched_query},
           {"mode", "vector+lexical"},
           {"queryEmbeddingModel", query.model},
           {"queryEmbeddingProvider", query.provider},
           {"rerankMode", plan.rerank_mode ? bj::value(*plan.rerank_mode) : bj::value(nullptr)},
           {"rerankScore", rounded_or_null(r.rerank_score)},
           {"retrievalMode", plan.mode},
           {"vectorScore", rounded_or_null(r.vector_score)},
       }},
      {"source", c.provenance}};
  return out;
}

}  // namespace nuvra::domain::knowledge
