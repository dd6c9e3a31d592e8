// The index commands over inline texts and local folders: what an ingest stores and answers,
// reuse of unchanged sources, chunk windows, and the renewal of one source.
#include "commands/knowledge/index_commands.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "commands/knowledge/knowledge_command_test_fixture.h"
#include "storage/app_db_test_fixture.h"
#include "testing/commands/command_cases.h"
#include "utils/json_reader.h"
#include "wiring/app_migrations.h"

namespace nuvra::commands::knowledge {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace dk = domain::knowledge;

// Exercises the index commands from ingest to deletion, mostly through the command table: a case
// ingests inline texts or local folders, runs further commands on the stored index, and compares
// the JSON answers and sometimes the rows themselves. ChunkWindows instead calls the chunking
// functions directly. The fixture adds write(), which creates a text file along with its parent
// folders. Later steps of a case build on what earlier ones stored, so they cannot be reordered
// freely.
class KnowledgeIndexCommandsTest : public KnowledgeCommandTest {
 protected:
  void write(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    // The unnamed stream closes at the end of the statement, so the text is on disk before a
    // command reads the folder.
    std::ofstream(p) << text;
  }
};

TEST_F(KnowledgeIndexCommandsTest, IngestOfInlineTextsWritesTheIndexAndTheBase) {
  // One source has an id, one is blank and one has only a title, so a single ingest covers
  // trimming, skipping and made-up ids.
  const bj::value result =
      ok("knowledge_index_ingest",
         input({{"knowledgeBaseId", " kb1 "},
                {"title", "Handbook"},
                {"sources",
                 bj::array{bj::object{{"sourceId", "s1"}, {"text", "Refunds take five days."}},
                           bj::object{{"text", "   "}},
                           bj::object{{"title", "Shipping"}, {"text", "Ships in two days."}}}}}));
  std::vector<std::string> keys;
  for (const auto& kv : result.as_object()) keys.emplace_back(kv.key());
  // The list is compared in order, so this fixes the order of the answer's members as well as
  // their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"schemaVersion", "knowledgeBase", "index", "refreshRun",
                                            "diagnostics"}));
  // The message counts from one: the blank text is the second source in the input.
  EXPECT_EQ(result.at("diagnostics"),
            bj::parse(R"(["Inline source 2 has no text and was skipped."])"));
  const bj::value& base = result.at("knowledgeBase");
  EXPECT_EQ(base.at("id"), "kb1");
  // No index id was given, so the index takes the base's trimmed id.
  EXPECT_EQ(base.at("indexId"), "kb1");
  EXPECT_EQ(base.at("lifecycleStatus"), "indexed");
  EXPECT_EQ(base.at("readinessStatus"), "ready");
  // Two of the three inputs count, since the blank one was skipped.
  EXPECT_EQ(base.at("sourceCount"), 2);
  EXPECT_EQ(base.at("chunkCount"), 2);
  EXPECT_EQ(result.at("index").at("status"), "ready");
  EXPECT_EQ(result.at("index").at("metadataJson"),
            bj::parse(R"({"ingestMode":"minimal_persistent_index","runner":"nuvra_local"})"));
  const bj::value& summary = result.at("refreshRun").at("summaryJson");
  // These are the chunking defaults, as the ingest gave no metadata: windows of 1200 characters
  // that overlap by 160.
  EXPECT_EQ(summary.at("chunking"), bj::parse(R"({"overlapChars":160,"targetChars":1200})"));
  EXPECT_EQ(summary.at("externalVectorUpsert"), bj::parse(R"({"status":"none"})"));
  const bj::value got = ok("knowledge_base_get", bj::object{{"id", "kb1"}});
  ASSERT_EQ(got.at("sources").as_array().size(), 2u);
  // The made-up id follows the position in the input, so it is inline-3 although only two sources
  // were stored. It is also listed before s1, so the listing does not follow the input order.
  EXPECT_EQ(got.at("sources").as_array()[0].at("id"), "inline-3");
  EXPECT_EQ(got.at("sources").as_array()[1].at("id"), "s1");

  // The same sources again reuse their chunks.
  const bj::value again =
      ok("knowledge_index_refresh",
         input({{"knowledgeBaseId", "kb1"},
                {"sources",
                 bj::array{bj::object{{"sourceId", "s1"}, {"text", "Refunds take five days."}},
                           bj::object{{"sourceId", "s2"}, {"text", "New text."}}}}}));
  // Only s1 has the same id and text as before; s2 is new, so one chunk is reused.
  EXPECT_EQ(again.at("diagnostics"),
            bj::parse(R"(["Incremental refresh reused 1 chunk(s) from 1 unchanged source(s)."])"));
  EXPECT_EQ(again.at("refreshRun").at("summaryJson").at("reusedChunkCount"), 1);
  // This call gives no title, and the default title replaces "Handbook" instead of the old one
  // being kept.
  EXPECT_EQ(again.at("knowledgeBase").at("title"), "Imported Organization Knowledge");
}

TEST_F(KnowledgeIndexCommandsTest, AnIndexIdWithBlanksIsStoredTrimmedAndReusedTrimmed) {
  // The same sources are sent twice, so the second run can reuse them only if it looks up the
  // index under the trimmed id.
  const bj::value docs =
      bj::array{bj::object{{"sourceId", "s1"}, {"text", "Refunds take five days."}}};
  const bj::value first =
      ok("knowledge_index_ingest", input({{"indexId", " idx1 "}, {"sources", docs}}));
  EXPECT_EQ(first.at("index").at("id"), "idx1");
  const bj::value again =
      ok("knowledge_index_refresh", input({{"indexId", " idx1 "}, {"sources", docs}}));
  EXPECT_EQ(again.at("diagnostics"),
            bj::parse(R"(["Incremental refresh reused 1 chunk(s) from 1 unchanged source(s)."])"));
  // Summaries and chunk provenance keep their keys in byte order; a reused chunk's provenance
  // keeps its shape.
  std::vector<std::string> keys;
  for (const auto& kv : again.at("refreshRun").at("summaryJson").as_object()) {
    keys.emplace_back(kv.key());
  }
  EXPECT_EQ(keys,
            (std::vector<std::string>{"backend", "chunkCount", "chunking", "externalVectorUpsert",
                                      "indexDurationMs", "reusedChunkCount", "sourceCount",
                                      "unchangedSourceCount"}));
  // The index holds a single chunk, so this query has one row to read.
  const std::string provenance = storage::first_column_text(
      "SELECT provenance_json FROM knowledge_index_chunks WHERE index_id = 'idx1'");
  const bj::value p = bj::parse(provenance);
  keys.clear();
  for (const auto& kv : p.as_object()) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"backend", "chunkIndex", "embeddingModel",
                                            "embeddingProvider", "source", "sourceKind"}));
  // Guards against a reused chunk wrapping its old provenance into a new one, which would nest one
  // level deeper with each refresh.
  EXPECT_FALSE(p.at("source").is_object() && p.at("source").as_object().contains("source"));
}

TEST_F(KnowledgeIndexCommandsTest, WithoutMetadataAnIngestKeepsTheBaseMetadata) {
  ok("knowledge_base_create",
     input({{"id", "kb1"},
            {"title", "Base"},
            {"metadataJson",
             bj::object{{"chunking", bj::object{{"targetChars", 80}, {"overlapChars", 10}}},
                        {"evalCases", bj::array{bj::object{{"query", "q"}}}}}}}));
  // The ingest sends no metadataJson, so the chunking settings and evalCases can only come from
  // the base created above.
  const bj::value result =
      ok("knowledge_index_ingest",
         input({{"knowledgeBaseId", "kb1"},
                {"sources", bj::array{bj::object{{"text", std::string(100, 'a')}}}}}));
  EXPECT_EQ(result.at("knowledgeBase").at("metadataJson").at("evalCases").as_array().size(), 1u);
  // With size 80 and overlap 10 the second window starts at 70 and ends at 100, which gives two
  // chunks. The default size of 1200 would have given one.
  EXPECT_EQ(result.at("knowledgeBase").at("chunkCount"), 2);  // 80-character windows
}

// Checks where chunks start and end. A window starts size minus overlap after the one before, and
// the window that reaches the end of the text is the last.
TEST_F(KnowledgeIndexCommandsTest, ChunkWindows) {
  struct Case {
    std::string name;
    bj::value metadata;
    std::size_t length;
    std::vector<std::pair<std::size_t, std::size_t>> windows;  // start, size in characters
  };
  // With 1200 and 160 the step is 1040, so 1201 characters leave 161 for the second window. A size
  // of 10 is raised to 80, and an overlap of 50 gives a step of 30: windows at 0, 30 and 60, the
  // last one 70 long. A size of 100000 is lowered to 8000, so the second window starts at 7840.
  const Case cases[] = {
      {"exactly size", bj::object(), 1200, {{0, 1200}}},
      {"size plus one", bj::object(), 1201, {{0, 1200}, {1040, 161}}},
      {"clamped size, overlap below size",
       bj::parse(R"({"chunking":{"targetChars":10,"overlapChars":50}})"),
       130,
       {{0, 80}, {30, 80}, {60, 70}}},
      {"policy chunking, huge size",
       bj::parse(R"({"retrievalPolicy":{"chunking":{"target_chars":100000}}})"),
       8001,
       {{0, 8000}, {7840, 161}}},
  };
  for (const Case& c : cases) {
    std::string text;
    // Mixing one-byte and two-byte characters makes byte and character positions differ, so
    // windows counted in bytes would have other texts.
    for (std::size_t i = 0; i < c.length; ++i) text += i % 2 ? "é" : "b";  // two-byte characters
    dk::LoadedKnowledgeSource s;
    s.id = "s";
    s.text = text;
    const auto params = dk::knowledge_chunking_params(&c.metadata);
    const auto chunks = dk::chunk_loaded_sources({s}, params.size, params.overlap);
    // Ends the case on a wrong count, as the loop below indexes the expected windows by chunk.
    ASSERT_EQ(chunks.size(), c.windows.size()) << c.name;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      std::string expected;
      for (std::size_t k = c.windows[i].first; k < c.windows[i].first + c.windows[i].second; ++k) {
        // The character at a position depends only on whether the position is even or odd, so the
        // expected text can be rebuilt from the start and size alone.
        expected += k % 2 ? "é" : "b";
      }
      EXPECT_EQ(chunks[i].text, expected) << c.name << " chunk " << i;
      EXPECT_EQ(chunks[i].chunk_index, i);
    }
  }
}

TEST_F(KnowledgeIndexCommandsTest, LocalFoldersAndTheRenewalOfOneSource) {
  const fs::path docs = temp_path() / "docs";
  write(docs / "guide.md", "Alpha guide text.");
  write(docs / "notes.txt", "Beta notes.");
  write(docs / "node_modules" / "skip.md", "never indexed");
  write(docs / ".hidden" / "skip.md", "never indexed");
  write(docs / "image.png", "binary");
  // The prefix names the kind of source and the rest is the path; the stored reference checked
  // further down is the path without the prefix.
  const std::string ref = "local_folder:" + docs.string();
  const bj::value result =
      ok("knowledge_index_ingest",
         input({{"knowledgeBaseId", "kb1"},
                {"sourceResourceRefs", bj::array{ref, "local_folder:/no/such/folder"}},
                {"sources",
                 bj::array{bj::object{{"sourceId", "inline-a"}, {"text", "Inline kept."}}}}}));
  // A folder that does not exist adds a message, and the ingest goes on with the other sources.
  EXPECT_EQ(
      result.at("diagnostics"),
      bj::parse(
          R"(["Unable to load local_folder source /no/such/folder: opt-in local path does not exist"])"));
  const bj::value got = ok("knowledge_base_get", bj::object{{"id", "kb1"}});
  const bj::array& sources = got.at("sources").as_array();
  // The whole folder becomes one source, next to the inline one; its files are not sources of
  // their own.
  ASSERT_EQ(sources.size(), 2u);
  const bj::value& folder = sources[1];
  EXPECT_EQ(folder.at("sourceKind"), "local_folder");
  EXPECT_EQ(folder.at("uri").as_string(), "file://" + docs.string());
  EXPECT_EQ(folder.at("metadataJson").at("path").as_string(), docs.string());

  // Changed between the ingest and the renewal, so the renewal has new text to read.
  write(docs / "guide.md", "Alpha guide, second edition.");
  // Only the id is given, so the path to read comes from the stored source.
  const bj::value renewed = ok(
      "knowledge_source_refresh",
      input({{"knowledgeBaseId", "kb1"}, {"sourceId", std::string(folder.at("id").as_string())}}));
  // The folder's old chunk is replaced and not joined by a second one, so the count stays the
  // same.
  EXPECT_EQ(renewed.at("base").at("chunkCount"), got.at("base").at("chunkCount"));
  EXPECT_EQ(renewed.at("index").at("sourceCount"), 2);
  EXPECT_EQ(renewed.at("refreshRun").at("summaryJson").at("operation"), "source_refresh");
  EXPECT_EQ(renewed.at("refreshRun").at("summaryJson").at("resourceRef").as_string(),
            docs.string());
  const bj::array& views = renewed.at("sources").as_array();
  ASSERT_EQ(views.size(), 2u);
  // The inline source was not renewed, yet it must still be there, since the renewal writes the
  // whole index again.
  EXPECT_EQ(views[0].at("id"), "inline-a");
  EXPECT_EQ(views[0].at("status"), "indexed");
  EXPECT_EQ(views[1].at("status"), "indexed");
  EXPECT_EQ(views[1].at("chunkCount"), 1);

  // A blank id and an empty reference name no source; they must not match a source whose own
  // fields are empty or absent.
  EXPECT_EQ(refused("knowledge_source_refresh",
                    input({{"knowledgeBaseId", "kb1"}, {"sourceId", " "}, {"resourceRef", ""}})),
            "Knowledge source 不存在");
  // With the folder gone the loader returns nothing, and the renewal is refused before it writes.
  fs::remove_all(docs);
  EXPECT_EQ(refused("knowledge_source_refresh",
                    input({{"knowledgeBaseId", "kb1"},
                           {"sourceId", std::string(folder.at("id").as_string())}})),
            fmt::format("Knowledge source {} 刷新后没有可索引内容", folder.at("id").as_string()));
  // "No index" is the title of this base, and the refusal below quotes it.
  ok("knowledge_base_create", input({{"id", "kb2"}, {"title", "No index"}}));
  EXPECT_EQ(
      refused("knowledge_source_refresh", input({{"knowledgeBaseId", "kb2"}, {"sourceId", "x"}})),
      "Knowledge Base No index 尚未建立索引");
}

// When none of the requested references can be loaded the ingest still succeeds: it stores an
// empty index and marks the base as needing a connection.
TEST_F(KnowledgeIndexCommandsTest, UnreachableRefsLeaveTheBaseNeedingAConnection) {
  const bj::value result =
      ok("knowledge_index_ingest",
         input({{"knowledgeBaseId", "kb1"}, {"sourceResourceRefs", bj::array{"drive-file-1"}}}));
  EXPECT_EQ(result.at("knowledgeBase").at("readinessStatus"), "needs_connection");
  EXPECT_EQ(result.at("index").at("status"), "empty");
  const bj::array& d = result.at("diagnostics").as_array();
  // Two messages are expected, and the text of the last one, which sums up the outcome, is checked
  // below.
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[1],
            "No requested source refs could be loaded; Knowledge Base needs a connected or "
            "reachable source before it can be refreshed.");
  // An outside backend that is not configured stays "not_configured" and says why.
  const bj::value outside =
      ok("knowledge_index_ingest",
         input({{"knowledgeBaseId", "kb2"},
                {"backend", "Qdrant"},
                {"sources", bj::array{bj::object{{"text", "t"}}}},
                {"metadataJson",
                 bj::object{{"embedding", bj::object{{"provider", "openai"},
                                                     {"baseUrl", "http://127.0.0.1:1/v1"},
                                                     {"apiKey", "sk-secret"}}}}}}));
  // The metadata configures an embedding provider but gives no address for Qdrant, so the command
  // succeeds while the base is marked as not configured.
  EXPECT_EQ(outside.at("knowledgeBase").at("readinessStatus"), "not_configured");
  // The backend was sent as "Qdrant" and comes back in lower case.
  EXPECT_EQ(outside.at("knowledgeBase").at("backend"), "qdrant");
  // Searching the whole serialized answer covers each field at once, so the key cannot come back
  // in a message or a nested object unnoticed.
  const std::string text = bj::serialize(outside);
  EXPECT_EQ(text.find("sk-secret"), std::string::npos);
  EXPECT_EQ(outside.at("index").at("metadataJson").at("embedding").at("secretStored"), false);
  EXPECT_NE(text.find("Qdrant baseUrl/indexHost is required"), std::string::npos);
}

// Keeps the object's own order, so comparing the result with a list checks the order of the keys
// too.
std::vector<std::string> keys_of(const bj::value& v) {
  std::vector<std::string> keys;
  for (const auto& kv : v.as_object()) keys.emplace_back(kv.key());
  return keys;
}

// Keeps the list's order, so comparisons also check how the sources are sorted.
std::vector<std::string> ids_of(const bj::value& list) {
  std::vector<std::string> ids;
  for (const auto& s : list.as_array()) ids.emplace_back(s.at("id").as_string());
  return ids;
}

// Follows one index from four sources down to none. The sources differ in what their metadata says
// about errors, and the disabled lists build up from one delete to the next.
TEST_F(KnowledgeIndexCommandsTest, SourcesListedWithTheirStatusAndDeletedOneByOne) {
  // The sourcePolicies string is there so that the first delete has to replace it with an object,
  // while the watch member beside it must survive.
  ok("knowledge_index_ingest",
     input({{"knowledgeBaseId", "kb1"},
            {"title", "Handbook"},
            {"metadataJson", bj::object{{"watch", bj::object{{"enabled", false}}},
                                        {"sourcePolicies", "not an object"}}},
            {"sources",
             bj::array{bj::object{{"sourceId", "a-web"},
                                  {"text", "Refunds take five days."},
                                  {"uri", "https://example.test/refunds"}},
                       bj::object{{"sourceId", "b-failed"},
                                  {"text", "Broken import."},
                                  {"metadataJson", bj::object{{"lastError", " timed out "}}}},
                       bj::object{{"sourceId", "c-plain"},
                                  {"text", "Shipping takes two days."},
                                  // The first member present decides: here no error at all.
                                  {"metadataJson",
                                   bj::object{{"errorMessage", "  "}, {"lastError", "ignored"}}}},
                       bj::object{{"sourceId", "d-count"},
                                  {"text", "Opening hours are nine to five."},
                                  {"metadataJson", bj::object{{"errorMessage", 3}}}}}}}));
  const bj::value listed = ok("knowledge_source_list", input({{"knowledgeBaseId", " kb1 "}}));
  ASSERT_EQ(ids_of(listed), (std::vector<std::string>{"a-web", "b-failed", "c-plain", "d-count"}));
  const bj::value& first = listed.as_array()[0];
  // The stored source's fields are flattened into the view, so they stand beside the status fields
  // and not under a "source" key.
  EXPECT_EQ(keys_of(first), (std::vector<std::string>{
                                "schemaVersion", "id", "indexId", "sourceKind", "title", "uri",
                                "connectorId", "resourceId", "sourceRef", "contentHash",
                                "metadataJson", "provenanceJson", "createdAt", "updatedAt",
                                "status", "chunkCount", "lastIndexedAt", "errorMessage"}));
  EXPECT_EQ(first.at("indexId"), "kb1");
  EXPECT_EQ(first.at("status"), "indexed");
  EXPECT_EQ(first.at("chunkCount"), 1);
  EXPECT_TRUE(first.at("errorMessage").is_null());
  EXPECT_TRUE(first.at("connectorId").is_null());
  // Its text was indexed like the others, but the error text in the metadata decides the status.
  EXPECT_EQ(listed.as_array()[1].at("status"), "failed");
  // " timed out " is trimmed on the way out.
  EXPECT_EQ(listed.as_array()[1].at("errorMessage"), "timed out");
  EXPECT_EQ(listed.as_array()[2].at("status"), "indexed");
  EXPECT_EQ(listed.as_array()[3].at("status"), "indexed");  // a number is no error text
  // The index id wins; a blank one falls back to the base.
  EXPECT_EQ(
      ok("knowledge_source_list", input({{"knowledgeBaseId", "kb-none"}, {"indexId", "kb1"}})),
      listed);
  EXPECT_EQ(ok("knowledge_source_list", input({{"knowledgeBaseId", "kb1"}, {"indexId", "  "}})),
            listed);
  // Taken before the delete, to be compared with the hash after the index has been rewritten.
  const std::string plain_hash(listed.as_array()[2].at("contentHash").as_string());

  // The padded base id is accepted here, while a padded source id is refused further down.
  const bj::value deleted =
      ok("knowledge_source_delete", input({{"knowledgeBaseId", " kb1 "}, {"sourceId", "a-web"}}));
  EXPECT_EQ(keys_of(deleted), (std::vector<std::string>{"schemaVersion", "base", "index",
                                                        "refreshRun", "sources", "diagnostics"}));
  EXPECT_EQ(deleted.at("schemaVersion"), 1);
  EXPECT_EQ(deleted.at("diagnostics"),
            bj::parse(R"(["Knowledge source a-web disabled for future refresh."])"));
  EXPECT_EQ(ids_of(deleted.at("sources")),
            (std::vector<std::string>{"b-failed", "c-plain", "d-count"}));
  EXPECT_EQ(deleted.at("index").at("sourceCount"), 3);
  EXPECT_EQ(deleted.at("index").at("chunkCount"), 3);
  // Boost.JSON compares objects without regard to key order but with the same set of keys, so the
  // summary must hold these three members and nothing else.
  EXPECT_EQ(deleted.at("refreshRun").at("summaryJson"),
            bj::parse(R"({"operation":"source_delete","deletedSourceId":"a-web",)"
                      R"("deletedResourceRef":"https://example.test/refunds"})"));
  const bj::value policies = bj::parse(
      R"({"disabledSourceIds":["a-web"],"disabledResourceRefs":["https://example.test/refunds"]})");
  EXPECT_EQ(deleted.at("index").at("metadataJson").at("sourcePolicies"), policies);
  // The base must hold the same lists as the index, because the next delete starts from the base's
  // metadata.
  EXPECT_EQ(deleted.at("base").at("metadataJson").at("sourcePolicies"), policies);
  // Members the delete does not touch come through unchanged.
  EXPECT_EQ(deleted.at("base").at("metadataJson").at("watch"), bj::parse(R"({"enabled":false})"));
  EXPECT_EQ(storage::first_column_text(
                "SELECT COUNT(*) FROM knowledge_index_chunks WHERE source_id = 'a-web'"),
            "0");
  // What is kept is written back unchanged: same text, same hash.
  EXPECT_EQ(deleted.at("sources").as_array()[1].at("contentHash").as_string(), plain_hash);
  const bj::value search =
      ok("knowledge_search", input({{"query", "refunds"}, {"knowledgeBaseIds", bj::array{"kb1"}}}));
  // The deleted source was the one whose text mentions refunds, so a chunk left behind would be
  // expected among these hits.
  for (const auto& hit : search.at("hits").as_array()) EXPECT_NE(hit.at("sourceId"), "a-web");

  // Ids are exact here: a padded or repeated one names no source, and nothing is written.
  const std::string runs =
      storage::first_column_text("SELECT COUNT(*) FROM knowledge_refresh_runs");
  // "a-web" is already gone, while " c-plain " still exists without its blanks; the second refusal
  // shows that source ids are not trimmed.
  for (const char* gone : {"a-web", " c-plain "}) {
    EXPECT_EQ(
        refused("knowledge_source_delete", input({{"knowledgeBaseId", "kb1"}, {"sourceId", gone}})),
        fmt::format("Knowledge source {} 不存在", gone));
  }
  // An unchanged number of refresh runs shows that the refused deletes recorded nothing.
  EXPECT_EQ(storage::first_column_text("SELECT COUNT(*) FROM knowledge_refresh_runs"), runs);

  // The policy grows across deletes; a source without a reference adds none.
  const bj::value second =
      ok("knowledge_source_delete", input({{"knowledgeBaseId", "kb1"}, {"sourceId", "b-failed"}}));
  // This source was ingested without a uri, so there is no reference to report.
  EXPECT_EQ(second.at("refreshRun").at("summaryJson").at("deletedResourceRef"), nullptr);
  // Both ids are present, and the list of references still holds the one from the first delete.
  EXPECT_EQ(second.at("base").at("metadataJson").at("sourcePolicies"),
            bj::parse(R"({"disabledSourceIds":["a-web","b-failed"],)"
                      R"("disabledResourceRefs":["https://example.test/refunds"]})"));
  ok("knowledge_source_delete", input({{"knowledgeBaseId", "kb1"}, {"sourceId", "c-plain"}}));
  const bj::value last =
      ok("knowledge_source_delete", input({{"knowledgeBaseId", "kb1"}, {"sourceId", "d-count"}}));
  EXPECT_EQ(last.at("sources"), bj::array());
  // Deleting the last source leaves the index in place with status "empty"; it is not removed with
  // its content.
  EXPECT_EQ(last.at("index").at("status"), "empty");
  EXPECT_EQ(storage::first_column_text(
                "SELECT COUNT(*) FROM knowledge_index_chunks WHERE index_id = 'kb1'"),
            "0");
  // The emptied index can still be listed by its id and answers an empty list, not a refusal.
  EXPECT_EQ(ok("knowledge_source_list", input({{"indexId", "kb1"}})), bj::array());
}

// The list and the delete find the index by different code but must refuse a base without one with
// the same sentence.
TEST_F(KnowledgeIndexCommandsTest, SourceCommandsOnABaseWithoutAnIndex) {
  ok("knowledge_base_create", input({{"id", "kb-bare"}, {"title", "Bare"}}));
  EXPECT_EQ(refused("knowledge_source_list", input({{"knowledgeBaseId", "kb-bare"}})),
            "Knowledge Base Bare 尚未建立索引");
  // The missing index is reported before the source id is looked at, so "s" need not exist.
  EXPECT_EQ(refused("knowledge_source_delete",
                    input({{"knowledgeBaseId", "kb-bare"}, {"sourceId", "s"}})),
            "Knowledge Base Bare 尚未建立索引");
}

}  // namespace
}  // namespace nuvra::commands::knowledge
