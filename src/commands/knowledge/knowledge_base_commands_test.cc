// The knowledge base and binding commands: exact texts in testdata/knowledge.cases; the flows
// that carry ids between calls are written out here.
#include "commands/knowledge/knowledge_base_commands.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "storage/app_db_test_fixture.h"
#include "testing/commands/command_cases.h"
#include "utils/json_reader.h"
#include "wiring/app_migrations.h"

namespace nuvra::commands::knowledge {
namespace {

namespace bj = boost::json;

// Drives the knowledge base and binding commands by name, with JSON text going in and coming out.
// The fixture registers the migrations, then ok and refused run a command, check its outcome and
// hand back the reply or the error text. Tests chain such calls, so a later step reads what
// earlier ones stored: a base is created before it is published, and published before it takes a
// binding. One test writes SQL directly to reach a state it needs, and the repeated-key test
// parses input text without the fixture.
class KnowledgeCommandsTest : public testing::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    // A failed registration is fatal here, so the test body does not run after it.
    ASSERT_TRUE(wiring::register_all_app_migrations());
  }
  // An unexpected refusal is recorded but does not stop the test. A reply that cannot be parsed
  // comes back as JSON null, so a later member look-up on it throws instead of reading stale data.
  bj::value ok(std::string command, std::string args = "{}") {
    auto o = call(command, args);
    EXPECT_TRUE(o.ok) << command << " " << args << ": " << o.json;
    auto v = json::parse(o.json);
    return v.value_or(nullptr);
  }
  // Errors travel as a JSON string, which is unwrapped here. Any other reply is returned raw, so a
  // failed comparison shows what really came back.
  std::string refused(std::string command, std::string args) {
    auto o = call(command, args);
    EXPECT_FALSE(o.ok) << o.json;
    auto v = json::parse(o.json);
    return v && v->is_string() ? std::string(v->as_string()) : o.json;
  }
  // The extra text is spliced in straight after the title, inside the input object, so it must be
  // empty or begin with a comma. create("kb1") sends {"input":{"id":"kb1","title":"Base kb1"}};
  // the doubled braces are fmt's escapes for single ones.
  bj::value create(std::string id, std::string extra = "") {
    return ok("knowledge_base_create",
              fmt::format(R"({{"input":{{"id":"{}","title":"Base {}"{}}}}})", id, id, extra));
  }
};

TEST_F(KnowledgeCommandsTest, Cases) { run_cases(NUVRA_KNOWLEDGE_CASES); }

// Read from text (a stored or piped input), a key given twice is refused.
TEST(KnowledgeCommandInputs, ARepeatedKeyInTextIsRefused) {
  auto base = from_json_text<KnowledgeBaseUpsertCommandInput>(R"({"title":"a","title":"b"})");
  ASSERT_FALSE(base);
  // Column 20 is the closing quote of the second "title": the first member ends at column 12, the
  // comma is 13 and the repeated key fills 14 to 20.
  EXPECT_EQ(base.error().text(), "duplicate field `title` at line 1 column 20");
  auto binding = from_json_text<KnowledgeBaseBindingUpsertCommandInput>(
      R"({"knowledgeBaseId":"k","consumerKind":"role","consumerId":"r","consumerId":"s"})");
  ASSERT_FALSE(binding);
  // Only the start of the message is compared, which leaves the reported position free.
  EXPECT_TRUE(binding.error().text().starts_with("duplicate field `consumerId`"))
      << binding.error().text();
}

TEST_F(KnowledgeCommandsTest, GetShowsTheBaseWithItsIndexBindingsAndLatestRun) {
  const bj::value created = create("kb1", R"(,"metadataJson":{"tags":["x"]})");
  EXPECT_EQ(created.at("lifecycleStatus"), "draft");
  EXPECT_EQ(created.at("readinessStatus"), "not_configured");
  EXPECT_EQ(created.at("metadataJson"), bj::parse(R"({"tags":["x"]})"));
  // The padded id must still find kb1, so the command has to trim it.
  const bj::value got = ok("knowledge_base_get", R"({"id":"  kb1 "})");
  std::vector<std::string> keys;
  for (const auto& kv : got.as_object()) keys.emplace_back(kv.key());
  // The keys are compared as a vector, so the order of members in the reply is fixed as well as
  // their names.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"base", "index", "sources", "bindings", "latestTestRun"}));
  EXPECT_TRUE(got.at("index").is_null());
  EXPECT_EQ(got.at("sources"), bj::array());
  EXPECT_TRUE(got.at("latestTestRun").is_null());

  // A run the base names that is gone reads as null; a missing index row too.
  ASSERT_TRUE(storage::first_column_text("SELECT 1 FROM knowledge_bases WHERE id = 'kb1'") == "1");
  {
    // SQLite keeps foreign key enforcement per connection, so switching it off here lets this one
    // connection store references to rows that do not exist. The block closes the connection
    // before the next command runs.
    auto c = storage::open_app_database();
    ASSERT_TRUE(c);
    ASSERT_TRUE(
        c->exec("PRAGMA foreign_keys = OFF; UPDATE knowledge_bases SET last_test_run_id = "
                "'kb-test-gone', index_id = 'idx-gone' WHERE id = 'kb1'; PRAGMA "
                "foreign_keys = ON;"));
  }
  const bj::value dangling = ok("knowledge_base_get", R"({"id":"kb1"})");
  EXPECT_TRUE(dangling.at("latestTestRun").is_null());
  EXPECT_TRUE(dangling.at("index").is_null());
  EXPECT_EQ(dangling.at("sources"), bj::array());
}

TEST_F(KnowledgeCommandsTest, UpdateWithoutMetadataKeepsTheStoredMetadata) {
  create("kb1", R"(,"metadataJson":{"watch":{"enabled":true},"evalCases":[{"query":"q"}]})");
  const bj::value renamed =
      ok("knowledge_base_update", R"({"input":{"id":"kb1","title":"Renamed"}})");
  EXPECT_EQ(renamed.at("title"), "Renamed");
  // Object equality in Boost.JSON ignores member order, so the expected text may list evalCases
  // before watch.
  EXPECT_EQ(renamed.at("metadataJson"),
            bj::parse(R"({"evalCases":[{"query":"q"}],"watch":{"enabled":true}})"));
  // An explicit null counts as no metadata given: both stored members survive. Only a real value,
  // such as the empty object below, replaces them.
  const bj::value nulled =
      ok("knowledge_base_update", R"({"input":{"id":"kb1","title":"Again","metadataJson":null}})");
  EXPECT_EQ(nulled.at("metadataJson").as_object().size(), 2u);
  // An explicit object still replaces it.
  const bj::value replaced =
      ok("knowledge_base_update", R"({"input":{"id":"kb1","title":"Again","metadataJson":{}}})");
  EXPECT_EQ(replaced.at("metadataJson"), bj::value(bj::object()));
  // A new id through update is a new draft base.
  const bj::value fresh = ok("knowledge_base_update", R"({"input":{"title":"New"}})");
  EXPECT_EQ(fresh.at("lifecycleStatus"), "draft");
  // With no metadata to keep, a new base starts with an empty object, not null.
  EXPECT_EQ(fresh.at("metadataJson"), bj::value(bj::object()));
}

// The base goes through publish and archive first, so that each field checked afterwards had
// something to reset. Status, readiness and the archive time go back, while the time of the last
// publication is kept.
TEST_F(KnowledgeCommandsTest, CreateOverAnExistingBaseResetsItToDraft) {
  create("kb1");
  ok("knowledge_base_publish", R"({"id":"kb1"})");
  ok("knowledge_base_archive", R"({"id":"kb1"})");
  const bj::value again = create("kb1");
  EXPECT_EQ(again.at("lifecycleStatus"), "draft");
  EXPECT_EQ(again.at("readinessStatus"), "not_configured");
  EXPECT_TRUE(again.at("archivedAt").is_null());
  EXPECT_FALSE(again.at("lastPublishedAt").is_null());
}

TEST_F(KnowledgeCommandsTest, PublishArchiveRevokeAndTheList) {
  create("kb1");
  create("kb2");
  const bj::value published = ok("knowledge_base_publish", R"({"id":" kb1 "})");
  EXPECT_EQ(published.at("lifecycleStatus"), "published");
  EXPECT_EQ(published.at("readinessStatus"), "ready");
  const bj::value revoked = ok("knowledge_base_revoke", R"({"id":"kb2"})");
  EXPECT_EQ(revoked.at("readinessStatus"), "needs_connection");
  EXPECT_EQ(ok("knowledge_base_list").as_array().size(), 2u);  // revoked bases stay listed

  // Archiving and then publishing leaves archivedAt set, and the list goes by that: kb1 drops out
  // although it was published again, while a direct get still returns it.
  ok("knowledge_base_archive", R"({"id":"kb1"})");
  const bj::value republished = ok("knowledge_base_publish", R"({"id":"kb1"})");
  EXPECT_FALSE(republished.at("archivedAt").is_null());  // publishing does not unarchive
  const bj::value list = ok("knowledge_base_list");
  ASSERT_EQ(list.as_array().size(), 1u);
  EXPECT_EQ(list.as_array()[0].at("id"), "kb2");
  EXPECT_EQ(ok("knowledge_base_get", R"({"id":"kb1"})").at("base").at("id"), "kb1");
}

TEST_F(KnowledgeCommandsTest, BindingsMoveTheBaseToBoundAndBack) {
  create("kb1");
  // The base is still a draft at this point, and a draft takes no bindings; the same kind of call
  // succeeds once it is published.
  EXPECT_EQ(
      refused("knowledge_binding_upsert",
              R"({"input":{"knowledgeBaseId":"kb1","consumerKind":"role","consumerId":"r"}})"),
      "Knowledge Base 当前为 draft，请先发布或测试后再绑定");
  ok("knowledge_base_publish", R"({"id":"kb1"})");
  // One call covers three normalisations: the kind is lowercased, the consumer id is trimmed, and
  // a null policy is stored as an empty object.
  const bj::value bound = ok(
      "knowledge_binding_upsert",
      R"({"input":{"knowledgeBaseId":"kb1","consumerKind":"Workflow","consumerId":" wf ","policyJson":null}})");
  EXPECT_EQ(bound.at("consumerKind"), "workflow");
  EXPECT_EQ(bound.at("consumerId"), "wf");
  EXPECT_EQ(bound.at("status"), "active");
  EXPECT_EQ(bound.at("policyJson"), bj::value(bj::object()));
  EXPECT_EQ(ok("knowledge_base_get", R"({"id":"kb1"})").at("base").at("lifecycleStatus"), "bound");
  // The input may also be an array, read by position: here the seventh element is the status, the
  // eighth the policy and the ninth the metadata. Policy and metadata accept any JSON, such as a
  // list or a bare number.
  const bj::value array_form =
      ok("knowledge_binding_upsert",
         R"({"input":[null,"kb1","agent","a1",null,null,"paused",[1,2],7]})");
  EXPECT_EQ(array_form.at("status"), "paused");
  EXPECT_EQ(array_form.at("policyJson"), bj::parse("[1,2]"));
  EXPECT_EQ(array_form.at("metadataJson"), bj::value(7));
  // The paused binding counts too, giving 2 with the active one.
  EXPECT_EQ(ok("knowledge_base_get", R"({"id":"kb1"})").at("base").at("bindingCount"), 2);

  const std::string first(bound.at("id").as_string());
  ok("knowledge_binding_delete", fmt::format(R"({{"id":" {} "}})", first));
  ok("knowledge_binding_delete", fmt::format(R"({{"id":"{}"}})", array_form.at("id").as_string()));
  // Both bindings must be gone before this check, since the base returns from bound to published
  // when none remain.
  const bj::value after = ok("knowledge_base_get", R"({"id":"kb1"})");
  EXPECT_EQ(after.at("base").at("lifecycleStatus"), "published");
  EXPECT_EQ(after.at("base").at("bindingCount"), 0);
  EXPECT_EQ(after.at("bindings"), bj::array());

  // Binding the same base, kind and consumer again after the deletion yields the same id as
  // before, so ids held by callers stay valid.
  const bj::value revived =
      ok("knowledge_binding_upsert",
         R"({"input":{"knowledgeBaseId":"kb1","consumerKind":"workflow","consumerId":"wf"}})");
  EXPECT_EQ(revived.at("id").as_string(), first);
  EXPECT_EQ(ok("knowledge_base_get", R"({"id":"kb1"})").at("base").at("lifecycleStatus"), "bound");

  // Archived and revoked bases keep their bindings listed until those are deleted.
  ok("knowledge_base_archive", R"({"id":"kb1"})");
  // One binding is left: the revived one, as the agent's was deleted above.
  EXPECT_EQ(ok("knowledge_binding_list").as_array().size(), 1u);
  EXPECT_EQ(ok("knowledge_base_get", R"({"id":"kb1"})").at("base").at("bindingCount"), 1);
}

TEST_F(KnowledgeCommandsTest, ListingSeveralConsumers) {
  create("kb1");
  create("kb2");
  ok("knowledge_base_publish", R"({"id":"kb1"})");
  ok("knowledge_base_publish", R"({"id":"kb2"})");
  for (const char* args :
       {R"({"input":{"knowledgeBaseId":"kb1","consumerKind":"agent","consumerId":"agent-1"}})",
        R"({"input":{"knowledgeBaseId":"kb1","consumerKind":"agent","consumerId":"agent-2"}})",
        R"({"input":{"knowledgeBaseId":"kb2","consumerKind":"agent","consumerId":"agent-3"}})"}) {
    ok("knowledge_binding_upsert", args);
  }
  // Returns consumer ids in the order listed, so the comparisons below check order as well as
  // content.
  auto consumers = [&](std::string query) {
    std::vector<std::string> out;
    // The reply is held in a named value because the loop walks an array inside it; a temporary
    // would be gone before the first step.
    const bj::value listed = ok("knowledge_binding_list", query);
    for (const auto& b : listed.as_array()) {
      out.emplace_back(b.at("consumerId").as_string());
    }
    return out;
  };
  // Four entries reduce to two: ids in the list are trimmed, empty ones dropped and repeats
  // merged.
  EXPECT_EQ(consumers(R"({"query":{"consumerIds":[" agent-1 ","","agent-2","agent-1"]}})"),
            (std::vector<std::string>{"agent-1", "agent-2"}));
  // A list with nothing but blanks counts as absent, so the single consumerId decides.
  EXPECT_EQ(consumers(R"({"query":{"consumerIds":[""," "],"consumerId":"agent-3"}})"),
            (std::vector<std::string>{"agent-3"}));
  // Unlike the list, the single consumerId is matched as given, and its leading space makes it
  // match nothing.
  EXPECT_EQ(consumers(R"({"query":{"consumerId":" agent-3"}})"), std::vector<std::string>{});
  // Filtering by base gives the later binding first, the reverse of the consumerIds query for the
  // same two.
  EXPECT_EQ(consumers(R"({"query":{"knowledgeBaseId":"kb1"}})"),
            (std::vector<std::string>{"agent-2", "agent-1"}));
  EXPECT_EQ(consumers("{}").size(), 3u);
}

}  // namespace
}  // namespace nuvra::commands::knowledge
