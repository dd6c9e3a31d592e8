// Knowledge bases in head-less nuvra_desktop through its outside test channel: one base's
// whole life with a kill and a restart in the middle, bindings written by the desktop and a
// second process at once, and an ingest killed in the middle of its write.

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "storage/app_database.h"
#include "storage/app_db_test_fixture.h"
#include "storage/sqlite.h"
#include "testing/desktop_channel_fixture.h"
#include "testing/files.h"
#include "testing/processes.h"
#include "utils/text.h"

namespace nuvra {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Drives a head-less desktop through its test channel and checks the outcome twice where it
// matters: in the command's answer and, through sql(), in the database itself. Tests start the
// desktop themselves, because several of them kill it and start it again on the same data.
class KnowledgeChannelTest : public testing::DesktopChannelTest {
 protected:
  KnowledgeChannelTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}

  // Most commands take their arguments under one "input" key, while those that name a single
  // record take a bare "id"; these two helpers build the two shapes.
  static bj::value input(bj::object in) { return bj::object{{"input", std::move(in)}}; }
  static bj::value id(std::string_view id) { return bj::object{{"id", id}}; }
  // Runs the knowledge probe as a second process beside the desktop. Its output goes to probe.log,
  // which the tests print when the probe fails.
  pid_t start_probe(std::vector<std::string> args) {
    return testing::spawn_program_logged(NUVRA_KNOWLEDGE_PROBE, args,
                                         (temp_path() / "probe.log").string());
  }
  // SIGKILL gives the desktop no chance to write anything on its way out, so what a restart shows
  // had already been stored. Waiting for the exit keeps the old process from overlapping the next
  // start_desktop().
  void kill_desktop() {
    ::kill(pid_, SIGKILL);
    (void)testing::wait_exit_code(pid_);
    // The process is reaped, so its number must not be signalled or waited for again.
    pid_ = -1;
  }
  // Reads the database directly, without the desktop, and gives the first column as text; that is
  // why counts are compared with strings such as "1".
  std::string sql(std::string_view query) { return storage::first_column_text(query); }
};

// One base moves through draft, indexed, bound, published, archived and revoked. The kill falls
// while it is bound, so the base, its two sources, its chunks and its binding all have to come
// back from disk.
TEST_F(KnowledgeChannelTest, ABaseThroughItsWholeLifeAcrossAKill) {
  start_desktop();
  const fs::path docs = temp_path() / "docs";
  fs::create_directories(docs);
  // The stream is a temporary, closed at the end of the statement, so the text is in the file
  // before the ingest reads the folder.
  std::ofstream(docs / "returns.md") << "Returns are accepted within thirty days.";

  const bj::value created =
      ok("knowledge_base_create", input({{"id", "kb-life"}, {"title", "Support"}}));
  EXPECT_EQ(created.at("lifecycleStatus"), "draft");
  // A draft cannot be bound. The same binding is accepted further down, once the ingest has moved
  // the base to indexed.
  EXPECT_EQ(refused("knowledge_binding_upsert", input({{"knowledgeBaseId", "kb-life"},
                                                       {"consumerKind", "role"},
                                                       {"consumerId", "role-1"}})),
            "Knowledge Base 当前为 draft，请先发布或测试后再绑定");
  // One inline text and one folder make two sources. Both texts are short, so each is one chunk,
  // which gives the chunkCount of 2 read after the restart.
  const bj::value ingested =
      ok("knowledge_index_ingest",
         input({{"knowledgeBaseId", "kb-life"},
                {"title", "Support"},
                {"sources", bj::array{bj::object{{"sourceId", "faq"},
                                                 {"text", "Refunds take five business days."}}}},
                {"sourceResourceRefs", bj::array{"local_folder:" + docs.string()}}}));
  EXPECT_EQ(ingested.at("knowledgeBase").at("lifecycleStatus"), "indexed");
  EXPECT_EQ(ingested.at("knowledgeBase").at("sourceCount"), 2);

  const bj::value bound = ok(
      "knowledge_binding_upsert",
      input({{"knowledgeBaseId", "kb-life"}, {"consumerKind", "role"}, {"consumerId", "role-1"}}));
  // Kept to show that the restarted desktop lists this same binding and not one made anew.
  const std::string binding(bound.at("id").as_string());
  const bj::value found =
      ok("knowledge_search",
         input({{"query", "refunds"}, {"knowledgeBaseIds", bj::array{"kb-life"}}}));
  ASSERT_FALSE(found.at("hits").as_array().empty());
  EXPECT_EQ(found.at("hits").as_array()[0].at("sourceId"), "faq");

  kill_desktop();
  start_desktop();
  const bj::value after = ok("knowledge_base_get", id("kb-life"));
  EXPECT_EQ(after.at("base").at("lifecycleStatus"), "bound");
  EXPECT_EQ(after.at("base").at("bindingCount"), 1);
  EXPECT_EQ(after.at("sources").as_array().size(), 2u);
  EXPECT_EQ(after.at("index").at("chunkCount"), 2);
  ASSERT_EQ(after.at("bindings").as_array().size(), 1u);
  EXPECT_EQ(after.at("bindings").as_array()[0].at("id").as_string(), binding);

  // The folder changes; its source alone is read again.
  std::ofstream(docs / "returns.md") << "Returns are accepted within sixty days.";
  // The folder source's id is chosen by the program, so it is looked up by its kind.
  std::string folder_id;
  for (const auto& s : after.at("sources").as_array()) {
    if (s.at("sourceKind") == "local_folder") folder_id = std::string(s.at("id").as_string());
  }
  const bj::value renewed = ok("knowledge_source_refresh",
                               input({{"knowledgeBaseId", "kb-life"}, {"sourceId", folder_id}}));
  // Still two: the refresh replaces the folder source's content and does not add a source.
  EXPECT_EQ(renewed.at("sources").as_array().size(), 2u);
  const bj::value sixty =
      ok("knowledge_search",
         input({{"query", "sixty days"}, {"knowledgeBaseIds", bj::array{"kb-life"}}}));
  ASSERT_FALSE(sixty.at("hits").as_array().empty());
  // The inline text has "days" in it as well, so the first hit has to be the folder's new
  // sentence, the one that holds both words.
  EXPECT_NE(sixty.at("hits").as_array()[0].at("snippet").as_string().find("sixty"),
            std::string::npos);

  // Removing the only binding takes the base from bound to published, although no publish has been
  // called on it yet.
  ok("knowledge_binding_delete", id(binding));
  EXPECT_EQ(ok("knowledge_base_get", id("kb-life")).at("base").at("lifecycleStatus"), "published");
  const bj::value published = ok("knowledge_base_publish", id("kb-life"));
  EXPECT_EQ(published.at("readinessStatus"), "ready");
  EXPECT_FALSE(published.at("lastPublishedAt").is_null());
  ok("knowledge_base_archive", id("kb-life"));
  // An archived base is left out of the list but can still be revoked by its id.
  EXPECT_EQ(ok("knowledge_base_list", bj::object{}), bj::array());
  const bj::value revoked = ok("knowledge_base_revoke", id("kb-life"));
  EXPECT_EQ(revoked.at("readinessStatus"), "needs_connection");
  const bj::value gone =
      ok("knowledge_search",
         input({{"query", "refunds"}, {"knowledgeBaseIds", bj::array{"kb-life"}}}));
  // Naming a revoked base does not make the search fail; the answer reports it per base as
  // unavailable.
  EXPECT_EQ(gone.at("bases").as_array()[0].at("status"), "unavailable");
  // A retired command is still known to the channel and answers with a notice saying where its
  // work has moved.
  EXPECT_EQ(refused("adapter_stop", bj::object{}),
            "这个命令已停用：角色任务现在在对话里运行，定时任务由助理执行。");
}

// The store's normalising rules and the base commands' states, one call after another on the
// bases they leave behind.
TEST_F(KnowledgeChannelTest, BaseCommandsNormaliseAndMoveTheirStates) {
  start_desktop();
  // Longer than a title may be: the create is accepted and the title is cut to 180 characters. Ids
  // are treated differently, as 160 characters pass and 161 are refused.
  const std::string long_title = std::string(200, 'x');
  const std::string id_160(160, 'k');
  // A case is either a list of member checks or a single refusal text. Which one it is shows only
  // when the command has answered.
  struct Case {
    const char* command;
    bj::value args;
    // "member=value" checks of the answer (JSON text of the value), or the refusal.
    std::vector<std::string> expected;
    // An object built in code keeps one value per key, so an argument text with a repeated key has
    // to be sent as raw text.
    std::string args_text = {};  // set: the arguments as this text instead (a key named twice)
  };
  // The order matters, since each case runs on the states left by those before it. Backend names
  // are trimmed but matched by case: " qdrant " is kept as qdrant, while "Qdrant" is not
  // recognised and becomes nuvra_local.
  const Case cases[] = {
      {"knowledge_base_create",
       nullptr,
       {"invalid args `input` for command `knowledge_base_create`: duplicate field `title`"},
       R"({"input":{"id":"kb-twice","title":"a","title":"b"}})"},
      {"knowledge_index_ingest",
       nullptr,
       {"invalid args `input` for command `knowledge_index_ingest`: duplicate field `baseUrl`"},
       R"({"input":{"knowledgeBaseId":"kb-twice","qdrant":{"baseUrl":"http://a","baseUrl":"http://b"}}})"},
      {"knowledge_base_create",
       input({{"id", " kb-e "}, {"title", long_title}, {"backend", "Qdrant"}}),
       {"id=\"kb-e\"", "title=\"" + std::string(180, 'x') + "\"", "backend=\"nuvra_local\"",
        "lifecycleStatus=\"draft\"", "readinessStatus=\"not_configured\"", "metadataJson={}"}},
      {"knowledge_base_create",
       input({{"id", "kb-q"}, {"title", "Q"}, {"backend", " qdrant "}}),
       {"backend=\"qdrant\""}},
      {"knowledge_base_create",
       input({{"id", id_160}, {"title", "Long id"}}),
       {"id=\"" + id_160 + "\""}},
      {"knowledge_base_create",
       input({{"id", id_160 + "k"}, {"title", "Too long"}}),
       {"Knowledge Base id is too long"}},
      {"knowledge_base_create", input({{"title", "   "}}), {"Knowledge Index title is required"}},
      // A base without an index or test run, found by a padded id.
      {"knowledge_base_get",
       id("  kb-e  "),
       {"base.id=\"kb-e\"", "index=null", "sources=[]", "bindings=[]", "latestTestRun=null"}},
      // An update keeps the states and the metadata it is not given.
      {"knowledge_base_update",
       input({{"id", "kb-e"}, {"title", "E"}, {"metadataJson", bj::object{{"k", 1}}}}),
       {"title=\"E\"", "metadataJson={\"k\":1}", "lifecycleStatus=\"draft\""}},
      {"knowledge_base_update",
       input({{"id", "kb-e"}, {"title", "E2"}}),
       {"title=\"E2\"", "metadataJson={\"k\":1}"}},
      {"knowledge_base_publish",
       id(" kb-e "),
       {"lifecycleStatus=\"published\"", "readinessStatus=\"ready\"", "archivedAt=null"}},
      {"knowledge_base_archive",
       id("kb-e"),
       {"lifecycleStatus=\"archived\"", "readinessStatus=\"ready\""}},
      // Publishing an archived base leaves its archive time: it stays out of the list.
      {"knowledge_base_publish", id("kb-e"), {"lifecycleStatus=\"published\""}},
      {"knowledge_base_revoke",
       id("kb-q"),
       {"lifecycleStatus=\"revoked\"", "readinessStatus=\"needs_connection\"", "archivedAt=null"}},
      // Creating over an existing id drafts it again and clears its archive time.
      {"knowledge_base_create",
       input({{"id", "kb-e"}, {"title", "E3"}}),
       {"lifecycleStatus=\"draft\"", "readinessStatus=\"not_configured\"", "archivedAt=null",
        "metadataJson={}"}},
      {"knowledge_base_publish", id("kb-none"), {"Knowledge Base 不存在"}},
      {"knowledge_base_revoke", id(" "), {"Knowledge Base 不存在"}},
  };
  for (const Case& c : cases) {
    if (!c.args_text.empty()) {
      EXPECT_EQ(std::vector<std::string>{refused_text(c.command, c.args_text)}, c.expected)
          << c.args_text;
      continue;
    }
    const std::string label = std::string(c.command) + " " + bj::serialize(c.args);
    std::string error;
    const std::optional<bj::value> answer = answered(c.command, c.args, error);
    if (!answer) {
      // Comparing one-element lists also fails a case that expected member checks and was refused
      // instead.
      EXPECT_EQ(std::vector<std::string>{error}, c.expected) << label;
      continue;
    }
    const bj::value& got = *answer;
    for (const std::string& check : c.expected) {
      const std::size_t eq = check.find('=');
      // A refusal text has no '=', so this stops a case that should have been refused but was
      // answered.
      ASSERT_NE(eq, std::string::npos) << label << ": answered " << bj::serialize(got);
      const bj::value* member = &got;
      std::string path = check.substr(0, eq);
      // Walks a dotted path down to the last member: for `base.id="kb-e"` the path is "base.id",
      // the loop steps into "base" and leaves "id" for the comparison.
      for (std::size_t dot; (dot = path.find('.')) != std::string::npos;) {
        member = &member->at(path.substr(0, dot));
        path = path.substr(dot + 1);
      }
      // The value is compared as JSON text, so strings need their quotes in the table, and null,
      // {} and [] are told apart.
      EXPECT_EQ(bj::serialize(member->at(path)), check.substr(eq + 1)) << label;
    }
  }
  // Generated ids, and the list: the long-id base and the revoked one; the twice-archived base
  // is not listed until an upsert clears its archive time (the last create did).
  const bj::value generated = ok("knowledge_base_create", input({{"id", "  "}, {"title", "G"}}));
  const std::string gen(generated.at("id").as_string());
  // A blank id counts as none, and one is made: "kb-" and 32 more characters give 35.
  EXPECT_TRUE(gen.starts_with("kb-") && gen.size() == 35) << gen;
  std::vector<std::string> listed;
  // Kept in a variable because the loop below runs over a reference into it; looping over the
  // call's result directly would leave that reference dangling.
  const bj::value list = ok("knowledge_base_list", bj::object{});
  for (const bj::value& b : list.as_array()) {
    listed.emplace_back(b.at("id").as_string());
  }
  std::ranges::sort(listed);
  // kb-e is back because the last create over its id cleared the archive time. The base with the
  // id of 161 characters never came to be.
  std::vector<std::string> expected{gen, "kb-e", "kb-q", id_160};
  std::ranges::sort(expected);
  EXPECT_EQ(listed, expected);
  ok("knowledge_base_archive", id("kb-e"));
  ok("knowledge_base_publish", id("kb-e"));
  const bj::value still = ok("knowledge_base_get", id("kb-e")).at("base");
  EXPECT_EQ(still.at("lifecycleStatus"), "published");
  // Publishing changes the state but not the archive time, and the list goes by the archive time.
  // That is why kb-e is published and yet missing below.
  EXPECT_FALSE(still.at("archivedAt").is_null());
  const bj::value relisted = ok("knowledge_base_list", bj::object{});
  for (const bj::value& b : relisted.as_array()) {
    EXPECT_NE(b.at("id"), "kb-e");
  }
}

// Bindings as the page lists and changes them: several consumers at once, untrimmed single
// filters, normalised kinds, stored policies, and a deleted binding revived under its old id.
TEST_F(KnowledgeChannelTest, BindingsListedForConsumersAndRevivedUnderTheirOldId) {
  start_desktop();
  ok("knowledge_base_create", input({{"id", "kb-bind"}, {"title", "Bind"}}));
  ok("knowledge_base_publish", id("kb-bind"));
  // Gives the raw answer instead of demanding success, so accepted and refused bindings go through
  // the same check. Members of `extra` are added to the request or replace its own.
  auto bind = [&](std::string kind, std::string consumer, bj::object extra = {}) {
    bj::object in{{"knowledgeBaseId", "kb-bind"}, {"consumerKind", kind}, {"consumerId", consumer}};
    for (auto& kv : extra) in[kv.key()] = kv.value();
    return call(0, "knowledge_binding_upsert", input(std::move(in)));
  };
  // Puts an answer on one line: the refusal text, or kind, consumer, status, policy and metadata.
  // The kind and consumer come from the answer, so it shows the trimmed and lowered values.
  auto answer_text = [](const std::optional<bj::value>& a) {
    if (!a) return std::string("no answer");
    if (!a->at("ok").as_bool()) return std::string(a->at("error").as_string());
    const bj::value& v = a->at("value");
    return fmt::format(
        "{}/{}/{} policy={} metadata={}", std::string(v.at("consumerKind").as_string()),
        std::string(v.at("consumerId").as_string()), std::string(v.at("status").as_string()),
        bj::serialize(v.at("policyJson")), bj::serialize(v.at("metadataJson")));
  };
  struct Upsert {
    std::string kind, consumer;
    bj::object extra;
    std::string expected;
  };
  // Kinds are trimmed, lowered and have '-' turned into '_' before they are checked: "Work-Flow"
  // becomes work_flow, which is not a known kind. A null policy is stored as {}, while other JSON
  // such as 7 or [1] is kept as given.
  const Upsert upserts[] = {
      {"agent", "agent-1", {}, "agent/agent-1/active policy={} metadata={}"},
      {"agent",
       " agent-2 ",
       {{"policyJson", nullptr}, {"metadataJson", bj::array{1}}},
       "agent/agent-2/active policy={} metadata=[1]"},
      {" Workflow ",
       "wf-1",
       {{"status", "Paused"}, {"policyJson", 7}},
       "workflow/wf-1/paused policy=7 metadata={}"},
      {"Work-Flow", "wf-2", {}, "Unsupported Knowledge binding consumer kind: work_flow"},
      {"team", "t-1", {}, "Unsupported Knowledge binding consumer kind: team"},
  };
  for (const Upsert& u : upserts) {
    EXPECT_EQ(answer_text(bind(u.kind, u.consumer, u.extra)), u.expected) << u.kind;
  }
  // The consumers in the order of the answer, since the order is part of what is checked.
  auto listed = [&](bj::value query) {
    std::vector<std::string> out;
    const bj::value list = ok("knowledge_binding_list", bj::object{{"query", std::move(query)}});
    for (const bj::value& b : list.as_array()) out.emplace_back(b.at("consumerId").as_string());
    return out;
  };
  struct Listing {
    bj::value query;
    std::vector<std::string> expected;
  };
  // Without a filter the newest binding comes first. A consumerIds list is trimmed, rid of blanks
  // and repeats, and comes back as agent-1, agent-2. With nothing but blanks in it the single
  // consumerId counts instead, and that one is not trimmed, so " agent-2 " finds nothing.
  const Listing listings[] = {
      {nullptr, {"wf-1", "agent-2", "agent-1"}},
      {bj::object{{"consumerIds", bj::array{" agent-1 ", "", "agent-2", "agent-1"}}},
       {"agent-1", "agent-2"}},
      {bj::object{{"consumerIds", bj::array{"", "  "}}, {"consumerId", "agent-2"}}, {"agent-2"}},
      {bj::object{{"consumerId", " agent-2 "}}, {}},
      {bj::object{{"consumerKind", "workflow"}}, {"wf-1"}},
      {bj::object{{"knowledgeBaseId", "kb-other"}}, {}},
  };
  for (const Listing& l : listings) {
    EXPECT_EQ(listed(l.query), l.expected) << bj::serialize(l.query);
  }
  // The two refused kinds added nothing to the count.
  EXPECT_EQ(ok("knowledge_base_get", id("kb-bind")).at("base").at("bindingCount"), 3);

  // Delete by a padded id; the last live binding gone turns the base back to published.
  std::vector<std::string> ids;
  const bj::value all = ok("knowledge_binding_list", bj::object{});
  for (const bj::value& b : all.as_array()) ids.emplace_back(b.at("id").as_string());
  // The list is newest first, so its last entry is the oldest binding, the one of agent-1 that is
  // revived below.
  const std::string first_agent = ids.back();
  for (const std::string& b : ids) {
    EXPECT_EQ(ok("knowledge_binding_delete", id("  " + b + "  ")), nullptr);
  }
  // Deleting an unknown binding answers null as well, just like a delete that found its binding.
  EXPECT_EQ(ok("knowledge_binding_delete", id("kb-bind-unknown")), nullptr);
  bj::value base = ok("knowledge_base_get", id("kb-bind")).at("base");
  EXPECT_EQ(base.at("lifecycleStatus"), "published");
  EXPECT_EQ(base.at("bindingCount"), 0);
  EXPECT_EQ(listed(nullptr), std::vector<std::string>{});
  const std::optional<bj::value> revived = bind("agent", "agent-1");
  ASSERT_TRUE(revived && revived->at("ok").as_bool());
  // Binding the same consumer again brings the deleted row back under its id, and the base goes
  // from published to bound with a count of 1.
  EXPECT_EQ(revived->at("value").at("id"), bj::value(first_agent));
  base = ok("knowledge_base_get", id("kb-bind")).at("base");
  EXPECT_EQ(base.at("lifecycleStatus"), "bound");
  EXPECT_EQ(base.at("bindingCount"), 1);
  // An archived base keeps its bindings listed; a new one is refused.
  ok("knowledge_base_archive", id("kb-bind"));
  EXPECT_EQ(listed(nullptr), std::vector<std::string>{"agent-1"});
  EXPECT_EQ(answer_text(bind("agent", "agent-9")),
            "Knowledge Base 当前为 archived，请先发布或测试后再绑定");
}

// A refresh under the second name gives what the ingest gave; one folder source is read again
// with the base's chunking settings while the other sources keep their chunks, and the ways a
// source refresh is refused write nothing.
TEST_F(KnowledgeChannelTest, OneSourceRefreshedWithTheBaseChunkingAndTheRestKept) {
  start_desktop();
  // The paths are compared as text with the stored resource ids, so they are resolved first, in
  // case the temporary folder is reached through a link. The weak form works before the folders
  // exist.
  const fs::path a = fs::weakly_canonical(temp_path() / "a");
  const fs::path b = fs::weakly_canonical(temp_path() / "b");
  fs::create_directories(a);
  fs::create_directories(b);
  std::ofstream(a / "a.md") << std::string(150, 'a');
  std::ofstream(b / "b.md") << "Bravo text.";
  // The asked chunk size of 10 is raised to 80 while the overlap of 50 stands, so each window
  // begins 80 - 50 = 30 characters after the one before it.
  const bj::value in =
      input({{"knowledgeBaseId", "kb-sr"},
             {"title", "Refresh"},
             {"metadataJson", bj::parse(R"({"chunking":{"targetChars":10,"overlapChars":50}})")},
             {"sources", bj::array{bj::object{{"sourceId", "note"}, {"text", "Inline note."}}}},
             {"sourceResourceRefs",
              bj::array{"local_folder:" + a.string(), "local_folder:" + b.string()}}});
  const bj::value ingested = ok("knowledge_index_ingest", in);
  // Sent with the same input and unchanged files, so all three sources are recognised and their
  // chunks reused; the last diagnostic has to count every chunk of the index.
  const bj::value again = ok("knowledge_index_refresh", in);
  EXPECT_EQ(again.at("index").at("sourceCount"), 3);
  EXPECT_EQ(again.at("index").at("chunkCount"), ingested.at("index").at("chunkCount"));
  EXPECT_EQ(again.at("diagnostics").as_array().back(),
            bj::value(fmt::format("Incremental refresh reused {} chunk(s) from 3 unchanged "
                                  "source(s).",
                                  ingested.at("index").at("chunkCount").as_int64())));
  const std::int64_t base_chunks = again.at("knowledgeBase").at("chunkCount").as_int64();
  // The inline source keeps the id it was given, "note", but the folders get theirs from the
  // program, so they are matched by their path.
  std::string a_id, b_id;
  const bj::value detail = ok("knowledge_base_get", id("kb-sr"));
  for (const bj::value& src : detail.at("sources").as_array()) {
    if (src.at("resourceId") == bj::value(a.string())) a_id = src.at("id").as_string();
    if (src.at("resourceId") == bj::value(b.string())) b_id = src.at("id").as_string();
  }
  ASSERT_FALSE(a_id.empty() || b_id.empty());

  // The folder grows; its source alone is cut again, in 80-character windows 30 apart.
  std::ofstream(a / "a.md") << std::string(150, 'a') + std::string(100, 'z');
  // The base id and the reference are both padded, and the reference is the bare path without
  // "local_folder:". The source is still found, so the stored resource id is what it is matched
  // against.
  const bj::value renewed =
      ok("knowledge_source_refresh",
         input({{"knowledgeBaseId", " kb-sr "}, {"resourceRef", " " + a.string() + " "}}));
  EXPECT_EQ(renewed.at("schemaVersion"), 1);
  // The base's own count is still that of the full refresh, although the folder's text has grown
  // from 150 to 250 characters.
  EXPECT_EQ(renewed.at("base").at("chunkCount"), base_chunks);
  const bj::value& summary = renewed.at("refreshRun").at("summaryJson");
  // The summary names the source by its id although the request gave only the path, and it holds
  // the path without the padding.
  EXPECT_EQ(bj::serialize(summary), bj::serialize(bj::value{{"diagnostics", bj::array()},
                                                            {"operation", "source_refresh"},
                                                            {"refreshedSourceCount", 1},
                                                            {"resourceRef", a.string()},
                                                            {"sourceId", a_id}}));
  std::vector<std::string> statuses;
  for (const bj::value& v : renewed.at("sources").as_array()) {
    statuses.push_back(std::string(v.at("id").as_string()) + ":" +
                       std::string(v.at("status").as_string()));
  }
  // The folders' ids are not known beforehand, so the expected list is sorted; the answer has to
  // come in that order by itself.
  std::vector<std::string> expected{a_id + ":indexed", b_id + ":indexed", "note:indexed"};
  std::ranges::sort(expected);
  EXPECT_EQ(statuses, expected);
  // The chunk texts are read from the database on a connection of the test's own, while the
  // desktop is running.
  auto db = storage::open_app_database();
  ASSERT_TRUE(db) << db.error().text();
  auto prepared = db->prepare(
      "SELECT text, embedding_provider FROM knowledge_index_chunks WHERE index_id = 'kb-sr' AND "
      "source_id = ?1 ORDER BY chunk_index");
  ASSERT_TRUE(prepared) << prepared.error().text();
  storage::Statement& texts = *prepared;
  ASSERT_TRUE(texts.bind_text(1, a_id));
  std::vector<std::string> windows;
  while (*texts.step() == storage::StepResult::kRow) {
    windows.push_back(texts.column_text(0));
    EXPECT_EQ(texts.column_text(1), "nuvra_local");
  }
  ASSERT_GE(windows.size(), 3u);
  // Stops before the last window, which may be shorter than 80 characters and has none after it to
  // compare with.
  for (std::size_t i = 0; i + 1 < windows.size(); ++i) {
    EXPECT_EQ(windows[i].size(), 80u) << i;
    // Characters 30 to 79 of one window are the first 50 of the next: the first covers 0 to 79 and
    // the second 30 to 109, so they share 30 to 79.
    EXPECT_EQ(windows[i].substr(30), windows[i + 1].substr(0, 50)) << i;
  }
  // The z's are the added text, so finding one in the last window shows that the file was read
  // again up to its end.
  EXPECT_NE(windows.back().find('z'), std::string::npos);
  // The other folder keeps its single chunk, as only the named source was cut again.
  EXPECT_EQ(sql("SELECT COUNT(*) FROM knowledge_index_chunks WHERE index_id = 'kb-sr' AND "
                "source_id = '" +
                b_id + "'"),
            "1");

  ok("knowledge_base_create", input({{"id", "kb-none-yet"}, {"title", "Not indexed"}}));
  // With the folder gone, refreshing its source finds nothing to index. That has to be refused and
  // must not empty the source.
  fs::remove_all(b);
  const std::string runs_before =
      sql("SELECT COUNT(*) FROM knowledge_refresh_runs WHERE index_id = 'kb-sr'");
  struct Refusal {
    bj::object in;
    std::string error;
  };
  // A blank sourceId or resourceRef counts as not given. The inline source exists but has no
  // reference to read again, and a base that was never indexed is named by its title.
  const Refusal refusals[] = {
      {{{"knowledgeBaseId", "kb-sr"}}, "Knowledge source 不存在"},
      {{{"knowledgeBaseId", "kb-sr"}, {"sourceId", " "}, {"resourceRef", ""}},
       "Knowledge source 不存在"},
      {{{"knowledgeBaseId", "kb-sr"}, {"sourceId", " note "}},
       "Knowledge source note 缺少可刷新的 resource ref"},
      {{{"knowledgeBaseId", "kb-sr"}, {"sourceId", b_id}},
       "Knowledge source " + b_id + " 刷新后没有可索引内容"},
      {{{"knowledgeBaseId", "kb-none-yet"}, {"sourceId", "x"}},
       "Knowledge Base Not indexed 尚未建立索引"},
      {{{"knowledgeBaseId", "kb-missing"}, {"sourceId", "x"}}, "Knowledge Base 不存在"},
  };
  for (const Refusal& r : refusals) {
    EXPECT_EQ(refused("knowledge_source_refresh", input(r.in)), r.error) << bj::serialize(r.in);
  }
  // A refused refresh leaves no run behind, so the count is what it was before the table.
  EXPECT_EQ(sql("SELECT COUNT(*) FROM knowledge_refresh_runs WHERE index_id = 'kb-sr'"),
            runs_before);
}

// One query over many bases: ids normalised into one ascending set, eight bases searched at
// most, the unusable ones named, one merged top-K list; it reads only, so read-only mode is no
// bar.
TEST_F(KnowledgeChannelTest, SearchNormalisesItsBasesAndMergesTheirHits) {
  start_desktop();
  // Ten bases with two matching texts each, more than the eight that one search takes and more
  // hits than it gives back.
  for (int i = 0; i < 10; ++i) {
    const std::string base = fmt::format("kb-s{}", i);
    ok("knowledge_index_ingest",
       input(
           {{"knowledgeBaseId", base},
            {"title", "Title " + base},
            {"sources", bj::array{bj::object{{"sourceId", "a"}, {"text", "Refund rule one."}},
                                  bj::object{{"sourceId", "b"}, {"text", "Refund rule two."}}}}}));
  }
  // Two bases that cannot be searched for different reasons: one was never indexed, the other was
  // indexed and then revoked. The search describes both in the same words.
  ok("knowledge_base_create", input({{"id", "kb-t-draft"}, {"title", "Draft"}}));
  ok("knowledge_index_ingest",
     input({{"knowledgeBaseId", "kb-t-gone"},
            {"sources", bj::array{bj::object{{"text", "Refund rule."}}}}}));
  ok("knowledge_base_revoke", id("kb-t-gone"));
  // Written while the desktop runs and after the bases are made, since from here on ingests are
  // refused. The mode takes effect without a restart.
  testing::write_file(data_dir() / "state" / "operations" / "system-mode.json",
                      R"({"readOnly":true})");
  // The input is empty, yet the refusal is about the mode, so the mode is checked before the
  // arguments are.
  EXPECT_EQ(refused("knowledge_index_ingest", input({})),
            "当前处于只读模式，已阻止写操作: knowledge.index_ingest");
  std::vector<std::string> all;
  for (int i = 0; i < 10; ++i) all.push_back(fmt::format("kb-s{}", i));
  struct Case {
    bj::object in;
    // "id:status[:detail]" per base, then the number of hits; or the refusal.
    std::vector<std::string> bases;
    std::size_t hits = 0;
  };
  auto ids = [](std::vector<std::string> list) {
    bj::array out;
    for (auto& s : list) out.emplace_back(s);
    return out;
  };
  // kb-a-unknown sorts before the others and takes one of the eight places although it does not
  // exist. That leaves seven for kb-s0 to kb-s6, and kb-s7 is over the limit.
  std::vector<std::string> nine{"kb-a-unknown"};
  for (int i = 0; i < 8; ++i) nine.push_back(fmt::format("kb-s{}", i));
  std::vector<std::string> first_eight_searched;
  for (int i = 0; i < 8; ++i) first_eight_searched.push_back(fmt::format("kb-s{}:searched", i));
  auto plus = [](std::vector<std::string> a, std::vector<std::string> b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::string limit = "unavailable:at most 8 Knowledge Bases per search";
  const std::string unknown = "unavailable:not found, archived, or not indexed yet";
  // Ids are trimmed once and then lose their prefix: "knowledge: kb-s0" becomes " kb-s0" with its
  // space, which is unknown. Two bases with two texts give 4 hits. Eight bases have 16 to offer,
  // of which 6 are given by default, 1 for a topK of 0 and 12 for a topK of 50.
  const Case cases[] = {
      {{{"query", "  "}, {"knowledgeBaseIds", bj::array()}}, {"knowledge_search needs a query"}},
      {{{"query", "refund"}, {"knowledgeBaseIds", bj::array{"knowledge:", "   "}}},
       {"knowledge_search needs at least one Knowledge Base"}},
      {{{"query", " refund "},
        {"knowledgeBaseIds",
         bj::array{" knowledge:kb-s1 ", "kb-s0", "nuvra:knowledge:kb-s0", " "}}},
       {"kb-s0:searched", "kb-s1:searched"},
       4},
      {{{"query", "refund"}, {"knowledgeBaseIds", bj::array{"knowledge: kb-s0"}}},
       {" kb-s0:" + unknown}},
      {{{"query", "refund"}, {"knowledgeBaseIds", ids(all)}},
       plus(first_eight_searched, {"kb-s8:" + limit, "kb-s9:" + limit}),
       6},
      {{{"query", "refund"}, {"knowledgeBaseIds", ids(nine)}, {"topK", 0}},
       plus(plus({"kb-a-unknown:" + unknown},
                 {first_eight_searched.begin(), first_eight_searched.begin() + 7}),
            {"kb-s7:" + limit}),
       1},
      {{{"query", "refund"}, {"knowledgeBaseIds", ids(all)}, {"topK", 50}},
       plus(first_eight_searched, {"kb-s8:" + limit, "kb-s9:" + limit}),
       12},
      {{{"query", "refund"},
        {"knowledgeBaseIds", bj::array{"kb-t-draft", "kb-t-gone", "kb-s0"}},
        {"topK", nullptr}},
       {"kb-s0:searched", "kb-t-draft:" + unknown, "kb-t-gone:" + unknown},
       2},
      {{{"query", "zebra"}, {"knowledgeBaseIds", bj::array{"kb-s3"}}}, {"kb-s3:no_match"}, 0},
  };
  for (const Case& c : cases) {
    const std::string label = bj::serialize(c.in);
    std::string error;
    const std::optional<bj::value> answer = answered("knowledge_search", input(c.in), error);
    if (!answer) {
      EXPECT_EQ(std::vector<std::string>{error}, c.bases) << label;
      continue;
    }
    const bj::value& r = *answer;
    std::vector<std::string> bases;
    for (const bj::value& b : r.at("bases").as_array()) {
      std::string line =
          std::string(b.at("id").as_string()) + ":" + std::string(b.at("status").as_string());
      if (!b.at("detail").is_null()) line += ":" + std::string(b.at("detail").as_string());
      // The title is missing exactly for the bases reported as unknown; one that is merely over
      // the limit still has its title.
      EXPECT_EQ(b.at("title").is_null(), line.find(unknown) != std::string::npos) << line;
      bases.push_back(line);
    }
    EXPECT_EQ(bases, c.bases) << label;
    EXPECT_EQ(r.at("hits").as_array().size(), c.hits) << label;
    EXPECT_EQ(r.at("query"), bj::value(trim(std::string(c.in.at("query").as_string())))) << label;
    // Above any score expected here, so the first hit passes. Each later one may not score higher
    // than the one before it, across all the bases, which shows a single merged ranking.
    double last = 1e9;
    for (const bj::value& h : r.at("hits").as_array()) {
      const double score = h.at("score").to_number<double>();
      EXPECT_LE(score, last) << label;
      last = score;
      EXPECT_EQ(h.at("knowledgeBaseTitle"),
                bj::value("Title " + std::string(h.at("knowledgeBaseId").as_string())))
          << label;
    }
  }
  // A topK that is not a whole number is refused while the arguments are read, unlike 0 and 50,
  // which are brought into range.
  EXPECT_EQ(
      refused("knowledge_search",
              input({{"query", "q"}, {"knowledgeBaseIds", bj::array{"kb-s0"}}, {"topK", 5.5}})),
      "invalid args `input` for command `knowledge_search`: invalid type: floating point "
      "`5.5`, expected u64");
}

// Test queries record a run when they name a base or ask for it, and move the base's states;
// an evaluation asks each case in search mode, judges it and records nothing.
TEST_F(KnowledgeChannelTest, TestRunsMoveTheirBaseAndEvaluationsJudgeEachCase) {
  start_desktop();
  ok("knowledge_index_ingest",
     input({{"knowledgeBaseId", "kb-ev"},
            {"title", "Eval"},
            {"sources",
             bj::array{bj::object{{"sourceId", "refunds"}, {"text", "Refund rule one."}},
                       bj::object{{"sourceId", "shipping"}, {"text", "Shipping takes days."}}}}}));
  ok("knowledge_base_create", input({{"id", "kb-ev-draft"}, {"title", "Draft"}}));
  ok("knowledge_base_create", input({{"id", "kb-ev-old"}, {"title", "Old"}}));
  ok("knowledge_base_archive", id("kb-ev-old"));
  // Counts the runs of all bases, so a run without a base is noticed too.
  auto runs = [&] { return std::stoi(sql("SELECT COUNT(*) FROM knowledge_test_runs")); };
  struct Query {
    bj::object in;
    std::string status;  // or the refusal
    int recorded;        // runs added
    // Matches the text the query below puts in place of a missing base id.
    std::string base_id = "<null>";
  };
  const bj::array inline_sources{bj::object{{"text", "Refund rule inline."}}};
  // A blank base id is the same as none, so the first query has nothing to search and leaves no
  // run. Naming a base records a run even when the answer is failed, as for the draft. An archived
  // or unknown base is refused before anything is recorded.
  const Query queries[] = {
      {{{"query", "refund"}, {"knowledgeBaseId", "  "}}, "failed", 0},
      {{{"query", "refund"}, {"sources", inline_sources}, {"persistTestRun", true}}, "answered", 1},
      {{{"query", "refund"}, {"knowledgeBaseId", " kb-ev "}}, "answered", 1, "kb-ev"},
      {{{"query", "refund"}, {"knowledgeBaseId", "kb-ev-draft"}}, "failed", 1, "kb-ev-draft"},
      {{{"query", "refund"}, {"knowledgeBaseId", "kb-ev-old"}},
       "Knowledge Base Old 当前为 archived，不能用于检索",
       0},
      {{{"query", "refund"}, {"knowledgeBaseId", "kb-ev-none"}},
       "Knowledge Base kb-ev-none 不存在",
       0},
  };
  for (const Query& q : queries) {
    const int before = runs();
    const std::optional<bj::value> a = call(0, "knowledge_test_query", input(q.in));
    ASSERT_TRUE(a);
    const std::string got = a->at("ok").as_bool()
                                ? std::string(a->at("value").at("status").as_string())
                                : std::string(a->at("error").as_string());
    EXPECT_EQ(got, q.status) << bj::serialize(q.in);
    EXPECT_EQ(runs() - before, q.recorded) << bj::serialize(q.in);
    if (q.recorded > 0) {
      // Runs made within the same timestamp are told apart by rowid, so the newest one is really
      // the one read.
      EXPECT_EQ(sql("SELECT COALESCE(knowledge_base_id, '<null>') FROM knowledge_test_runs "
                    "ORDER BY created_at DESC, rowid DESC LIMIT 1"),
                q.base_id);
    }
  }
  const bj::value ev = ok("knowledge_base_get", id("kb-ev"));
  // A test run moves an indexed base to tested. The draft below gets there as well, although its
  // run failed, but its readiness stays not_configured.
  EXPECT_EQ(ev.at("base").at("lifecycleStatus"), "tested");
  EXPECT_EQ(ev.at("base").at("lastTestStatus"), "answered");
  EXPECT_EQ(ev.at("latestTestRun").at("id"), ev.at("base").at("lastTestRunId"));
  // A test run is named by a hyphenated version 4 UUID.
  const std::string run_id(ev.at("latestTestRun").at("id").as_string());
  EXPECT_TRUE(std::regex_match(
      run_id,
      std::regex("kb-test-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << run_id;
  EXPECT_EQ(ev.at("latestTestRun").at("indexId"), "kb-ev");
  EXPECT_GT(ev.at("latestTestRun").at("citationCount").as_int64(), 0);
  const bj::value draft = ok("knowledge_base_get", id("kb-ev-draft")).at("base");
  EXPECT_EQ(draft.at("lifecycleStatus"), "tested");
  EXPECT_EQ(draft.at("readinessStatus"), "not_configured");

  // A note read as a source is cited under the note store's connector.
  ok("nuvra_note_upsert", input({{"id", "n-kb"},
                                 {"title", "Refund note"},
                                 {"body", "Refund within thirty days."},
                                 {"sourceKind", "manual"}}));
  // No base is named here, so this query leaves kb-ev and its last test run alone.
  const bj::value noted =
      ok("knowledge_test_query",
         input({{"query", "refund"}, {"sourceResourceRefs", bj::array{"note:n-kb"}}}));
  ASSERT_EQ(noted.at("status"), "answered") << bj::serialize(noted);
  EXPECT_EQ(noted.at("citations").at(0).at("connectorId"), "nuvra_notes") << bj::serialize(noted);
  EXPECT_EQ(noted.at("provenanceJson").at("sourceConnectorIds"), (bj::array{"nuvra_notes"}));

  // The evaluation: cases given with the call, in order, judged by their expectations.
  const bj::value cases = bj::parse(R"([
      {"query":"refund","expectedSourceId":"refunds"},
      {"id":"case-upper","query":"refund","expectedSourceId":"Refunds"},
      {"id":"z","query":"zebra"},
      {"id":"","query":"shipping"},
      {"id":"answer","query":"shipping","expectedAnswerContains":"days"},
      {"query":"refund rule","expectedSourceId":"shipping"}])");
  const bj::value run =
      ok("knowledge_eval_run", input({{"knowledgeBaseId", " kb-ev "}, {"cases", cases}}));
  std::vector<std::string> results;
  for (const bj::value& c : run.at("cases").as_array()) {
    results.push_back(std::string(c.at("id").as_string()) + ":" +
                      std::string(c.at("status").as_string()));
  }
  EXPECT_EQ(results, (std::vector<std::string>{"case-1:passed", "case-upper:failed", "z:failed",
                                               ":passed", "answer:failed", "case-6:failed"}));
  EXPECT_EQ(run.at("knowledgeBaseId"), "kb-ev");
  EXPECT_EQ(run.at("total"), 6);
  EXPECT_EQ(run.at("passed"), 2);
  EXPECT_EQ(run.at("failed"), 4);
  // One diagnostic for each failed case, in the order of the cases; passed ones leave none.
  EXPECT_EQ(
      run.at("diagnostics"),
      bj::parse(R"(["Knowledge eval case case-upper failed.","Knowledge eval case z failed.",)"
                R"("Knowledge eval case answer failed.","Knowledge eval case case-6 failed."])"));
  EXPECT_EQ(run.at("cases").at(0).at("matchedSourceIds").at(0), "refunds");
  // The evaluation asked six questions of this base, yet its last test run is still the one from
  // before.
  EXPECT_EQ(ok("knowledge_base_get", id("kb-ev")).at("base").at("lastTestRunId"),
            ev.at("base").at("lastTestRunId"));

  // An empty list runs the stored cases; a stored case without a query leaves none.
  ok("knowledge_eval_dataset_update",
     input({{"knowledgeBaseId", "kb-ev"},
            {"cases", bj::parse(R"([{"id":"stored","query":"shipping"}])")}}));
  const bj::value stored =
      ok("knowledge_eval_run", input({{"knowledgeBaseId", "kb-ev"}, {"cases", bj::array()}}));
  EXPECT_EQ(stored.at("cases").at(0).at("id"), "stored");
  EXPECT_EQ(stored.at("passed"), 1);
  // Written past the command, which refuses a case without a query. One unreadable case spoils the
  // whole stored list, so the good case "a" does not run either.
  ASSERT_TRUE(
      storage::open_app_database()->exec("UPDATE knowledge_bases SET metadata_json = "
                                         "'{\"evalCases\":[{\"query\":\"a\"},{\"id\":\"b\"}]}' "
                                         "WHERE id = 'kb-ev'"));
  EXPECT_EQ(refused("knowledge_eval_run", input({{"knowledgeBaseId", "kb-ev"}})),
            "No Knowledge eval cases configured.");
  // A stored case that names a key twice does not read either, its last value not taken; a
  // key named twice elsewhere in the metadata leaves the cases as they are.
  const struct {
    const char* metadata;
    const char* refusal;  // none: the stored case runs
  } stored_metadata[] = {
      {R"({"evalCases":[{"id":"twice","query":"a","query":"shipping"}]})",
       "No Knowledge eval cases configured."},
      {R"({"kept":{"a":1,"a":2},"evalCases":[{"id":"once","query":"shipping"}]})", nullptr},
  };
  for (const auto& m : stored_metadata) {
    ASSERT_TRUE(storage::open_app_database()->exec(fmt::format(
        "UPDATE knowledge_bases SET metadata_json = '{}' WHERE id = 'kb-ev'", m.metadata)));
    if (m.refusal) {
      EXPECT_EQ(refused("knowledge_eval_run", input({{"knowledgeBaseId", "kb-ev"}})), m.refusal)
          << m.metadata;
    } else {
      EXPECT_EQ(ok("knowledge_eval_run", input({{"knowledgeBaseId", "kb-ev"}}))
                    .at("cases")
                    .at(0)
                    .at("id"),
                "once");
    }
  }
  // An unknown base has its own refusal, different from that of a base without cases.
  EXPECT_EQ(refused("knowledge_eval_run", input({{"knowledgeBaseId", "kb-ev-none"}})),
            "Knowledge Base 不存在");
}

// Watchers set on and off through the command: their bounds and defaults, their refusals, a
// folder that is gone, and an edit seen, debounced and refreshed.
TEST_F(KnowledgeChannelTest, WatchersFollowTheirFolderAndKeepTheirRecord) {
  start_desktop();
  // Resolved first because the watcher's error message below is compared with this path.
  const fs::path docs = fs::weakly_canonical(temp_path() / "watch-docs");
  const fs::path gone = fs::weakly_canonical(temp_path() / "watch-gone");
  fs::create_directories(docs);
  fs::create_directories(gone);
  std::ofstream(docs / "a.md") << "First words.";
  std::ofstream(gone / "g.md") << "Gone soon.";
  ok("knowledge_index_ingest",
     input({{"knowledgeBaseId", "kb-w"},
            {"sourceResourceRefs", bj::array{"local_folder:" + docs.string()}}}));
  ok("knowledge_index_ingest",
     input({{"knowledgeBaseId", "kb-w-gone"},
            {"sourceResourceRefs", bj::array{"local_folder:" + gone.string()}}}));
  // A base with inline text has an index but no folder, and so nothing to watch.
  ok("knowledge_index_ingest",
     input({{"knowledgeBaseId", "kb-w-inline"},
            {"sources", bj::array{bj::object{{"text", "Inline only."}}}}}));
  ok("knowledge_base_create", input({{"id", "kb-w-never"}, {"title", "Never"}}));
  ok("knowledge_base_create", input({{"id", "kb-w-bare"}, {"title", "Bare"}}));
  // Removed after the ingest, so the base still has the folder as a source when its watcher is
  // switched on.
  fs::remove_all(gone);

  struct Case {
    bj::object in;
    // "status enabled poll debounce [error]" of the answer, or the refusal.
    std::string expected;
  };
  // The poll interval has a floor of 1000 ms: 0 and 999 become 1000, and 1001 stays. Without
  // stored values the defaults are 10000 and 1500. Switching on needs an index and switching off
  // does not. A missing folder is an answer and not a refusal: status failed, with the watcher
  // still enabled.
  const Case cases[] = {
      {{{"knowledgeBaseId", "kb-w"}, {"enabled", true}, {"pollIntervalMs", 0}},
       "watching true 1000 1500"},
      {{{"knowledgeBaseId", "kb-w"}, {"enabled", true}, {"pollIntervalMs", 999}},
       "watching true 1000 1500"},
      {{{"knowledgeBaseId", "kb-w"}, {"enabled", false}, {"pollIntervalMs", 1001}},
       "stopped false 1001 1500"},
      // The stored values stand for absent ones.
      {{{"knowledgeBaseId", " kb-w "}, {"enabled", true}, {"pollIntervalMs", nullptr}},
       "watching true 1001 1500"},
      {{{"knowledgeBaseId", "kb-w-never"}, {"enabled", false}}, "stopped false 10000 1500"},
      {{{"knowledgeBaseId", "kb-w-gone"}, {"enabled", true}},
       "failed true 10000 1500 watched path no longer exists: " + gone.string()},
      {{{"knowledgeBaseId", "  "}, {"enabled", true}}, "Knowledge Base id is required for watch."},
      {{{"knowledgeBaseId", "kb-w-inline"}, {"enabled", true}},
       "No Obsidian Vault or local folder sources are available to watch."},
      {{{"knowledgeBaseId", "kb-w-bare"}, {"enabled", true}}, "Knowledge Base Bare 尚未建立索引"},
      {{{"knowledgeBaseId", "kb-w-none"}, {"enabled", true}}, "Knowledge Base 不存在"},
      {{{"knowledgeBaseId", "kb-w-none"}, {"enabled", false}}, "Knowledge Base 不存在"},
  };
  for (const Case& c : cases) {
    const std::optional<bj::value> a = call(0, "knowledge_watch_set", input(c.in));
    ASSERT_TRUE(a);
    std::string got;
    if (a->at("ok").as_bool()) {
      const bj::value& v = a->at("value");
      got =
          fmt::format("{} {} {} {}", std::string(v.at("status").as_string()),
                      v.at("enabled").as_bool(), v.at("pollIntervalMs").to_number<std::uint64_t>(),
                      v.at("debounceMs").to_number<std::uint64_t>());
      if (!v.at("errorMessage").is_null())
        got += " " + std::string(v.at("errorMessage").as_string());
    } else {
      got = std::string(a->at("error").as_string());
    }
    EXPECT_EQ(got, c.expected) << bj::serialize(c.in);
  }
  const bj::value never = ok("knowledge_base_get", id("kb-w-never")).at("base");
  // Switching off a watcher that never ran still writes a complete record, with null for the times
  // and the run it never had.
  EXPECT_EQ(bj::serialize(never.at("metadataJson").at("watch")),
            R"({"debounceMs":1500,"enabled":false,"errorMessage":null,"lastEventAt":null,)"
            R"("lastRefreshRunId":null,"lastStartedAt":null,"pollIntervalMs":10000,)"
            R"("status":"stopped","watchedPaths":[]})");
  const bj::value failed = ok("knowledge_base_get", id("kb-w-gone")).at("base");
  EXPECT_EQ(failed.at("metadataJson").at("watch").at("status"), "failed");
  EXPECT_EQ(failed.at("metadataJson").at("watch").at("enabled"), true);

  // An edit: seen at the next poll, debounced, refreshed, and the base's index follows.
  ok("knowledge_watch_set", input({{"knowledgeBaseId", "kb-w"},
                                   {"enabled", true},
                                   {"pollIntervalMs", 1000},
                                   {"debounceMs", 0}}));
  // The watcher is already on with a debounce of 0, so the change is picked up after the next poll
  // and not by the command itself.
  std::ofstream(docs / "a.md") << "Second words, longer than the first.";
  std::ofstream(docs / "skipped.png") << "not indexed";
  bj::value status;
  // Up to 100 rounds with 50 ms between them, about five seconds and the time of the calls, which
  // covers several polls of 1000 ms.
  for (int i = 0; i < 100; ++i) {
    const bj::value listed = ok("knowledge_watch_list", bj::object{});
    for (const bj::value& w : listed.as_array()) {
      if (w.at("knowledgeBaseId") == "kb-w") status = w;
    }
    // The run id alone is not enough: the watcher also has to be back to watching, or the checks
    // below could look at a refresh that is still going on.
    if (!status.is_null() && status.at("status") == "watching" &&
        !status.at("lastRefreshRunId").is_null()) {
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(status.is_null());
  EXPECT_EQ(status.at("status"), "watching") << bj::serialize(status);
  EXPECT_FALSE(status.at("lastEventAt").is_null()) << bj::serialize(status);
  const std::string run_id(status.at("lastRefreshRunId").as_string());
  // The run's row must have its summary, so the id the watcher reports is that of a refresh that
  // was recorded in the database.
  EXPECT_EQ(sql("SELECT summary_json IS NOT NULL FROM knowledge_refresh_runs WHERE id = '" +
                run_id + "'"),
            "1");
  const bj::value searched =
      ok("knowledge_search",
         input({{"query", "second words"}, {"knowledgeBaseIds", bj::array{"kb-w"}}}));
  ASSERT_FALSE(searched.at("hits").as_array().empty());
  // Off and on again: the last event and refresh run stay.
  const bj::value off =
      ok("knowledge_watch_set", input({{"knowledgeBaseId", "kb-w"}, {"enabled", false}}));
  // Switching off changes the status but keeps the history, and switching on again carries the
  // same run id and event time forward.
  EXPECT_EQ(off.at("lastRefreshRunId"), bj::value(run_id));
  const bj::value on =
      ok("knowledge_watch_set", input({{"knowledgeBaseId", "kb-w"}, {"enabled", true}}));
  EXPECT_EQ(on.at("lastRefreshRunId"), bj::value(run_id));
  EXPECT_EQ(on.at("lastEventAt"), status.at("lastEventAt"));
}

// Notes promoted into a draft base: found again for the same notes and project, a new base
// for another order or project, the made summary, and the refusals that write nothing.
TEST_F(KnowledgeChannelTest, NotesPromotedIntoADraftThatIsFoundAgain) {
  start_desktop();
  // n0 has a blank summary, so it must add no line to the made summary. n-old is archived below
  // and must not count as a note to promote.
  const std::pair<const char*, const char*> notes[] = {
      {"n0", " "}, {"n1", "S1"}, {"n2", "S2"}, {"n3", "S3"}, {"n4", "S4"}, {"n-old", "Old"}};
  for (const auto& [note, summary] : notes) {
    ok("nuvra_note_upsert", input({{"id", note},
                                   {"title", std::string("Note ") + note},
                                   {"body", std::string("Refund body of ") + note},
                                   {"summary", summary},
                                   {"sourceKind", "manual"}}));
  }
  ok("nuvra_note_archive", input({{"id", "n-old"}}));
  // Returns the raw answer, as the cases below expect refusals as well as new and existing bases.
  auto promote = [&](bj::object in) {
    return call(0, "nuvra_note_promote_to_knowledge_draft", input(std::move(in)));
  };
  auto bases = [&] { return std::stoi(sql("SELECT COUNT(*) FROM knowledge_bases")); };

  const std::optional<bj::value> first =
      promote({{"title", "Notes"}, {"noteIds", bj::array{" n0 ", "n1", "n2", "n3", "n4", "nope"}}});
  ASSERT_TRUE(first && first->at("ok").as_bool()) << bj::serialize(*first);
  const bj::value& r = first->at("value");
  EXPECT_EQ(r.at("existing"), false);
  // Six ids are sent: " n0 " is trimmed and found, and "nope" is dropped without an error, which
  // leaves five notes.
  EXPECT_EQ(r.at("noteCount"), 5);
  // Made from the first three summaries that are not blank: n0 is passed over and S4 is left out.
  EXPECT_EQ(r.at("knowledgeBase").at("summary"), "S1\nS2\nS3");
  EXPECT_EQ(r.at("knowledgeBase").at("lifecycleStatus"), "indexed");
  EXPECT_EQ(r.at("knowledgeBase").at("sourceCount"), 5);
  EXPECT_EQ(bj::serialize(r.at("metadataJson").at("noteIds")), R"(["n0","n1","n2","n3","n4"])");
  EXPECT_EQ(bj::serialize(r.at("metadataJson").at("notes").at(1)),
            R"({"id":"n1","projectId":null,"rawContentIncluded":false,"sourceKind":"manual",)"
            R"("sourceRefs":[],"summary":"S1","title":"Note n1"})");
  EXPECT_EQ(bj::serialize(r.at("metadataJson").at("redaction")),
            R"({"rawNoteBodyIncluded":false,"sourceRefsRawContentIncluded":false})");
  // The note's text is kept out of the metadata but is part of the index, so the search further
  // down finds it all the same.
  EXPECT_EQ(bj::serialize(r.at("knowledgeBase").at("metadataJson")).find("Refund body"),
            std::string::npos);
  const std::string base_id(r.at("knowledgeBase").at("id").as_string());
  const bj::value found =
      ok("knowledge_search",
         input({{"query", "refund body"}, {"knowledgeBaseIds", bj::array{base_id}}}));
  EXPECT_FALSE(found.at("hits").as_array().empty());

  struct Case {
    bj::object in;
    // "existing scopeKind:scopeId", "new ...", or the refusal.
    std::string expected;
  };
  // A base is found again by its notes, their order and the project, not by its title. "Again"
  // drops the archived n-old and is left with the first five in the first order. An empty
  // projectId still makes a project scope, with an empty id, while a blank title is refused.
  const Case cases[] = {
      {{{"title", "Again"},
        {"summary", ""},
        {"noteIds", bj::array{"n0", "n1", "n2", "n3", "n4", "n-old"}}},
       "existing <none>:<none>"},
      {{{"title", "Reordered"}, {"noteIds", bj::array{"n1", "n0", "n2", "n3", "n4"}}},
       "new <none>:<none>"},
      {{{"title", "Scoped"},
        {"projectId", "p1"},
        {"noteIds", bj::array{"n1", "n0", "n2", "n3", "n4"}}},
       "new project:p1"},
      {{{"title", "Blank project"}, {"projectId", ""}, {"noteIds", bj::array{"n1"}}},
       "new project:"},
      {{{"title", "Twice"}, {"noteIds", bj::array{"n1", "n1"}}}, "new <none>:<none>"},
      {{{"title", "None"}, {"noteIds", bj::array{" ", "nope", "n-old"}}},
       "At least one active Nuvra Note is required."},
      {{{"title", "  "}, {"noteIds", bj::array{"n2"}}}, "Knowledge Index title is required"},
  };
  for (const Case& c : cases) {
    const int before = bases();
    const std::optional<bj::value> a = promote(c.in);
    ASSERT_TRUE(a);
    std::string got;
    if (a->at("ok").as_bool()) {
      const bj::value& kb = a->at("value").at("knowledgeBase");
      auto text = [](const bj::value& v) {
        return v.is_null() ? std::string("<none>") : std::string(v.as_string());
      };
      got = (a->at("value").at("existing").as_bool() ? "existing " : "new ") +
            text(kb.at("scopeKind")) + ":" + text(kb.at("scopeId"));
      // A new base adds one row, an existing one none; a refused call, checked further down, adds
      // none either.
      EXPECT_EQ(bases() - before, a->at("value").at("existing").as_bool() ? 0 : 1);
      if (a->at("value").at("existing").as_bool()) {
        // The first promotion's base is the one the table finds again, so its id is known.
        EXPECT_EQ(kb.at("id"), bj::value(base_id));
      }
    } else {
      got = std::string(a->at("error").as_string());
      EXPECT_EQ(bases(), before) << got;
    }
    EXPECT_EQ(got, c.expected) << bj::serialize(c.in);
  }
  // Finding the base again is not read-only: the empty summary sent with "Again" has replaced the
  // made one.
  EXPECT_EQ(ok("knowledge_base_get", id(base_id)).at("base").at("summary"), "");
  const std::optional<bj::value> twice =
      promote({{"title", "Twice"}, {"noteIds", bj::array{"n1", "n1"}}});
  ASSERT_TRUE(twice && twice->at("ok").as_bool());
  // A note named twice is counted twice, and the same pair leads back to the base that the table's
  // "Twice" case made.
  EXPECT_EQ(twice->at("value").at("noteCount"), 2);
  EXPECT_EQ(twice->at("value").at("existing"), true);

  // Placed last, since no promotion gets through once the mode is read-only.
  testing::write_file(data_dir() / "state" / "operations" / "system-mode.json",
                      R"({"readOnly":true})");
  EXPECT_EQ(refused("nuvra_note_promote_to_knowledge_draft",
                    input({{"title", "T"}, {"noteIds", bj::array{"n1"}}})),
            "当前处于只读模式，已阻止写操作: nuvra_note.promote_to_knowledge");
}

// Knowledge nodes of a workflow ask the base named in their input, or the one bound to them,
// and the answer is that base's test run.
TEST_F(KnowledgeChannelTest, WorkflowKnowledgeNodesAnswerFromTheirBase) {
  start_desktop();
  ok("knowledge_index_ingest",
     input({{"knowledgeBaseId", "kb-flow"},
            {"title", "Flow"},
            {"sources", bj::array{bj::object{{"sourceId", "refunds"},
                                             {"text", "Refunds take five business days."}}}}}));
  // The binding is accepted right after the ingest, without a publish. Its consumer is "bound",
  // the id of a node below, since the workflow itself does not exist yet.
  ok("knowledge_binding_upsert",
     input(
         {{"knowledgeBaseId", "kb-flow"}, {"consumerKind", "workflow"}, {"consumerId", "bound"}}));
  struct Case {
    std::string node_id, capability;
    bj::object run_input;
    std::string status;  // of the answer in the node's output
    bj::value base;
  };
  // The first node names its base in the run's input, the second finds it through the binding on
  // its own id, and the third has neither, so its answer is failed with a null base.
  const Case cases[] = {
      {"named",
       "knowledge.search",
       {{"knowledgeBaseId", "kb-flow"}, {"query", "refunds"}},
       "answered",
       "kb-flow"},
      {"bound", "knowledge.answer", {{"query", "refunds"}}, "answered", "kb-flow"},
      {"loose", "knowledge.search", {{"query", "refunds"}}, "failed", nullptr},
  };
  for (const Case& c : cases) {
    bj::object input_map;
    // Each input of the run is passed to the node under its own name: query becomes
    // "$.run.input.query".
    for (const auto& kv : c.run_input) input_map[kv.key()] = "$.run.input." + std::string(kv.key());
    const bj::value payload{{"name", "Ask " + c.node_id},
                            {"nodes", bj::array{bj::object{{"id", c.node_id},
                                                           {"type", "capability"},
                                                           {"name", "N"},
                                                           {"capabilityId", c.capability},
                                                           {"inputMap", input_map}}}}};
    const bj::value created = ok("workflow_create", bj::object{{"payload", payload}});
    ASSERT_TRUE(created.is_object()) << c.node_id;
    const bj::value started = ok(
        "workflow_run_start", bj::object{{"workflowId", created.at("id")}, {"input", c.run_input}});
    const std::string run(started.at("runId").as_string());
    bj::value detail;
    // Up to 200 looks 25 ms apart, about five seconds, for a run that goes on after the start
    // command has answered.
    for (int i = 0; i < 200; ++i) {
      detail = ok("workflow_run_get", bj::object{{"runId", run}});
      const auto status = detail.at("run").at("status").as_string();
      if (status == "success" || status == "failed") break;
      std::this_thread::sleep_for(25ms);
    }
    // The run succeeds for the "loose" node too: a knowledge answer of failed is output of the
    // node and not a failure of the workflow.
    ASSERT_EQ(detail.at("run").at("status"), "success")
        << c.node_id << " " << bj::serialize(detail);
    // Searched as text, so the check does not depend on how deep the answer sits in the node's
    // output.
    const std::string node = bj::serialize(detail.at("nodeRuns").at(0));
    EXPECT_NE(node.find("\"status\":\"" + c.status + "\""), std::string::npos) << c.node_id << node;
    EXPECT_NE(node.find("\"knowledgeBaseId\":" + bj::serialize(c.base)), std::string::npos)
        << c.node_id << node;
    if (c.status == "answered") {
      EXPECT_NE(node.find("\"sourceId\":\"refunds\""), std::string::npos) << c.node_id << node;
    }
  }
  // Two of the three nodes asked this base; the third run, if recorded, does not count towards it.
  EXPECT_EQ(sql("SELECT COUNT(*) FROM knowledge_test_runs WHERE knowledge_base_id = 'kb-flow'"),
            "2");
  const bj::value base = ok("knowledge_base_get", id("kb-flow")).at("base");
  EXPECT_EQ(base.at("lastTestStatus"), "answered");
  // Test runs do not take a bound base to tested; the binding's state stays.
  EXPECT_EQ(base.at("lifecycleStatus"), "bound");
}

// The count is stored on the base while the bindings are rows of their own, so writers that
// overlap could lose an update. Both numbers have to reach 100.
TEST_F(KnowledgeChannelTest, BindingCountHoldsWithTwoProcessesWriting) {
  start_desktop();
  ok("knowledge_base_create", input({{"id", "kb-busy"}, {"title", "Busy"}}));
  ok("knowledge_base_publish", id("kb-busy"));
  // Started before the loop and waited for after it, so its 50 bindings and the desktop's 50 are
  // written over the same stretch of time. The consumers differ, so none replaces another.
  const pid_t probe = start_probe({"bind", "kb-busy", "50"});
  for (int i = 0; i < 50; ++i) {
    ok("knowledge_binding_upsert", input({{"knowledgeBaseId", "kb-busy"},
                                          {"consumerKind", "role"},
                                          {"consumerId", fmt::format("desk-{}", i)}}));
  }
  ASSERT_EQ(testing::wait_exit_code(probe), 0) << testing::read_file(temp_path() / "probe.log");
  const bj::value base = ok("knowledge_base_get", id("kb-busy")).at("base");
  EXPECT_EQ(base.at("bindingCount"), 100);
  EXPECT_EQ(sql("SELECT COUNT(*) FROM knowledge_base_bindings WHERE knowledge_base_id = 'kb-busy' "
                "AND archived_at IS NULL"),
            "100");
  EXPECT_EQ(base.at("lifecycleStatus"), "bound");
}

TEST_F(KnowledgeChannelTest, AnIngestKilledMidWriteLeavesTheBaseAsItWas) {
  start_desktop();
  // The small ingest that puts the base back to one chunk before every round.
  const bj::value one = input(
      {{"knowledgeBaseId", "kb-crash"},
       {"sources", bj::array{bj::object{{"sourceId", "first"}, {"text", "The first text."}}}}});
  // Kills spread over the probe's whole run (about half a second here): each leaves the base
  // with its one chunk or with all 2,000, and its index and rows agree with it.
  int killed_before_commit = 0;
  // From 20 to 700 ms in steps of 40, so 18 kills, some early in the probe's run and some possibly
  // after its end.
  for (int delay_ms = 20; delay_ms <= 700; delay_ms += 40) {
    ok("knowledge_index_ingest", one);
    const pid_t probe = start_probe({"ingest", "kb-crash", "2000"});
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    ::kill(probe, SIGKILL);
    int status = 0;
    ::waitpid(probe, &status, 0);
    // Read through the desktop, which was running all along and has to cope with the other process
    // dying in the middle of a write.
    const bj::value got = ok("knowledge_base_get", id("kb-crash"));
    const std::int64_t chunks = got.at("base").at("chunkCount").as_int64();
    EXPECT_TRUE(chunks == 1 || chunks == 2000) << delay_ms << " ms: " << chunks;
    EXPECT_EQ(got.at("index").at("chunkCount").as_int64(), chunks) << delay_ms << " ms";
    EXPECT_EQ(sql("SELECT COUNT(*) FROM knowledge_index_chunks WHERE index_id = 'kb-crash'"),
              std::to_string(chunks))
        << delay_ms << " ms";
    // Counts the rounds where the kill really ended the probe and none of its data is there. If
    // the probe had finished first, its status would show a normal exit.
    if (WIFSIGNALED(status) && chunks == 1) ++killed_before_commit;
  }
  // Without this the test could pass on a machine where every probe finished before its kill.
  EXPECT_GT(killed_before_commit, 0) << "no kill landed during an ingest";
  // An ingest left to finish shows that the killed ones have left no lock or half state behind
  // that would stop the next.
  const pid_t again = start_probe({"ingest", "kb-crash", "2000"});
  ASSERT_EQ(testing::wait_exit_code(again), 0) << testing::read_file(temp_path() / "probe.log");
  const bj::value done = ok("knowledge_base_get", id("kb-crash"));
  EXPECT_EQ(done.at("base").at("chunkCount"), 2000);
  EXPECT_EQ(done.at("sources").as_array().size(), 2000u);
}

TEST_F(KnowledgeChannelTest, AnEnabledWatcherComesBackAfterARestart) {
  start_desktop();
  const fs::path docs = temp_path() / "watched";
  fs::create_directories(docs);
  std::ofstream(docs / "a.md") << "watched text";
  ok("knowledge_index_ingest",
     input({{"knowledgeBaseId", "kb-watch"},
            {"sourceResourceRefs", bj::array{"local_folder:" + docs.string()}}}));
  const bj::value on = ok("knowledge_watch_set", input({{"knowledgeBaseId", "kb-watch"},
                                                        {"enabled", true},
                                                        {"pollIntervalMs", 1000},
                                                        {"debounceMs", 0}}));
  EXPECT_EQ(on.at("status"), "watching");
  kill_desktop();
  start_desktop();
  bj::value listed;
  // The watcher may come back a little after the channel answers, so an empty list is asked for
  // again, up to 100 times with 50 ms between.
  for (int i = 0; i < 100 && (listed.is_null() || listed.as_array().empty()); ++i) {
    listed = ok("knowledge_watch_list", bj::object{});
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(listed.as_array().size(), 1u) << testing::read_file(log_);
  EXPECT_EQ(listed.as_array()[0].at("knowledgeBaseId"), "kb-watch");
  // The interval given before the kill and not the default of 10000, so the settings were read
  // back from the stored record.
  EXPECT_EQ(listed.as_array()[0].at("pollIntervalMs"), 1000);
  // The number in the log line shows that one watcher was restored at startup, without a command
  // asking for it.
  EXPECT_NE(testing::read_file(log_).find("[KnowledgeWatch] restored 1 watcher(s) on startup"),
            std::string::npos);
  const bj::value off =
      ok("knowledge_watch_set", input({{"knowledgeBaseId", "kb-watch"}, {"enabled", false}}));
  EXPECT_EQ(off.at("status"), "stopped");
}

TEST_F(KnowledgeChannelTest, SearchScopeNamesWhyEachUsableBaseIsSearched) {
  start_desktop();
  // A base with one source, created and indexed, so that it can be searched and bound.
  auto indexed = [&](std::string id) {
    ok("knowledge_base_create", input({{"id", id}, {"title", "T " + id}}));
    ok("knowledge_index_ingest",
       input({{"knowledgeBaseId", id},
              {"title", "T " + id},
              {"sources", bj::array{bj::object{{"sourceId", "s"}, {"text", "text of " + id}}}}}));
  };
  indexed("kb-a");
  indexed("kb-b");
  indexed("kb-c");
  indexed("kb-gone");
  // Never indexed, while kb-gone was indexed and then revoked. Neither may show up in the scope,
  // not even when it is picked by name.
  ok("knowledge_base_create", input({{"id", "kb-draft"}, {"title", "Draft"}}));
  ok("knowledge_base_revoke", id("kb-gone"));
  // kb-a is bound to a project and to a role, so it can be offered for two reasons at once; kb-c
  // hangs on another project.
  for (const auto& [base, kind, consumer] :
       {std::tuple{"kb-a", "project", "p1"}, std::tuple{"kb-a", "role", "r1"},
        std::tuple{"kb-b", "role", "r1"}, std::tuple{"kb-c", "project", "p2"}}) {
    ok("knowledge_binding_upsert",
       input({{"knowledgeBaseId", base}, {"consumerKind", kind}, {"consumerId", consumer}}));
  }
  // Turns each base into its id followed by its reasons, such as "kb-a:picked:project"; a base
  // without a reason is the bare id.
  auto scope = [&](bj::object in) {
    std::vector<std::string> out;
    const bj::value v = ok("knowledge_search_scope", input(std::move(in)));
    for (const bj::value& b : v.at("bases").as_array()) {
      std::string line(b.at("id").as_string());
      for (const bj::value& r : b.at("reasons").as_array())
        line += ":" + std::string(r.as_string());
      out.push_back(line);
    }
    return out;
  };
  // Newest update first; the draft and the revoked base are never offered.
  const std::vector<std::string> all = scope({});
  ASSERT_EQ(all.size(), 3u) << fmt::format("{}", fmt::join(all, " "));
  struct Case {
    bj::object in;
    std::vector<std::string> expected_first;
  };
  // Picked ids lose their padding and prefix, and the three spellings of kb-c count once. Reasons
  // come as picked, project, assistant, where a role binding is named "assistant". A blank project
  // is no project, so only the role counts in the last case.
  const Case cases[] = {
      {{{"pickedKnowledgeBaseIds", bj::array{" nuvra:knowledge:kb-c ", "knowledge:kb-c", "kb-c",
                                             "kb-draft", "kb-gone", "nope", "  "}}},
       {"kb-c:picked"}},
      {{{"projectId", "p1"}, {"roleId", "r1"}, {"pickedKnowledgeBaseIds", bj::array{"kb-a"}}},
       {"kb-a:picked:project:assistant", "kb-b:assistant"}},
      {{{"projectId", "  "}, {"roleId", "r1"}}, {"kb-a:assistant", "kb-b:assistant"}},
  };
  for (const Case& c : cases) {
    const std::vector<std::string> got = scope(c.in);
    // All three usable bases are in the answer whatever was asked: the scope gives reasons and
    // puts those bases first but leaves none of the others out.
    ASSERT_EQ(got.size(), 3u) << bj::serialize(c.in);
    // Among bases with reasons the list order holds, which the test does not fix.
    std::vector<std::string> first(got.begin(),
                                   got.begin() + static_cast<long>(c.expected_first.size()));
    std::ranges::sort(first);
    EXPECT_EQ(first, c.expected_first) << bj::serialize(c.in);
    // The base right after the expected ones has no reason, so no other base was matched by
    // mistake. The index is in range, as there are three bases and at most two are expected.
    EXPECT_EQ(got[c.expected_first.size()].find(':'), std::string::npos) << bj::serialize(c.in);
  }
  EXPECT_EQ(refused("knowledge_search_scope", bj::object{}),
            "invalid args `input` for command `knowledge_search_scope`: command "
            "knowledge_search_scope missing required key input");
}

TEST_F(KnowledgeChannelTest, SourcesDeletedOneByOneAndTheEvaluationDatasetReplaced) {
  start_desktop();
  // Only "drop" has a uri, so that its deletion has both an id and a reference to write into the
  // policies checked at the end.
  ok("knowledge_index_ingest",
     input({{"knowledgeBaseId", "kb-src"},
            {"title", "Sources"},
            {"sources", bj::array{bj::object{{"sourceId", "keep"}, {"text", "Kept text."}},
                                  bj::object{{"sourceId", "drop"},
                                             {"text", "Dropped text."},
                                             {"uri", "https://example.test/drop"}}}}}));
  const bj::value listed = ok("knowledge_source_list", input({{"knowledgeBaseId", "kb-src"}}));
  ASSERT_EQ(listed.as_array().size(), 2u);
  // Listed by id, not in the order of the ingest, where "keep" came first.
  EXPECT_EQ(listed.as_array()[0].at("id"), "drop");
  EXPECT_EQ(listed.as_array()[0].at("chunkCount"), 1);
  EXPECT_EQ(listed.as_array()[0].at("status"), "indexed");
  // The list can be asked for by base or by index, but one of the two has to be given.
  EXPECT_EQ(refused("knowledge_source_list", input({})), "knowledgeBaseId 或 indexId 必填");

  const bj::value deleted =
      ok("knowledge_source_delete", input({{"knowledgeBaseId", "kb-src"}, {"sourceId", "drop"}}));
  EXPECT_EQ(deleted.at("diagnostics"),
            bj::parse(R"(["Knowledge source drop disabled for future refresh."])"));
  EXPECT_EQ(deleted.at("index").at("sourceCount"), 1);
  // The deletion takes the source's chunks with it, besides noting the source as disabled.
  EXPECT_EQ(sql("SELECT COUNT(*) FROM knowledge_index_chunks WHERE index_id = 'kb-src' AND "
                "source_id = 'drop'"),
            "0");
  // Disabled and gone: a second delete is refused as for a source that never existed.
  EXPECT_EQ(refused("knowledge_source_delete",
                    input({{"knowledgeBaseId", "kb-src"}, {"sourceId", "drop"}})),
            "Knowledge source drop 不存在");
  EXPECT_EQ(refused("knowledge_source_delete", input({{"knowledgeBaseId", "kb-src"}})),
            "invalid args `input` for command `knowledge_source_delete`: missing field `sourceId`");

  // Taken before the refused updates and compared after them, to show that neither wrote anything.
  const std::string metadata_before =
      sql("SELECT metadata_json FROM knowledge_bases WHERE id = 'kb-src'");
  EXPECT_EQ(refused("knowledge_eval_dataset_update",
                    input({{"knowledgeBaseId", "kb-src"}, {"cases", bj::object()}})),
            "invalid args `input` for command `knowledge_eval_dataset_update`: invalid type: map, "
            "expected a sequence");
  // The first case is good and the second has no query; the whole list is refused and not just the
  // bad case.
  EXPECT_EQ(refused("knowledge_eval_dataset_update",
                    input({{"knowledgeBaseId", "kb-src"},
                           {"cases", bj::parse(R"([{"query":"a"},{"id":"no query"}])")}})),
            "invalid args `input` for command `knowledge_eval_dataset_update`: missing field "
            "`query`");
  EXPECT_EQ(sql("SELECT metadata_json FROM knowledge_bases WHERE id = 'kb-src'"), metadata_before);
  const bj::value updated = ok(
      "knowledge_eval_dataset_update",
      input(
          {{"knowledgeBaseId", "kb-src"},
           {"cases", bj::parse(R"([{"id":"e1","query":" kept? ","expectedSourceId":"keep"}])")}}));
  EXPECT_EQ(updated.at("id"), "kb-src");
  // The query is stored trimmed, and an expectation that was not given is stored as null.
  EXPECT_EQ(updated.at("metadataJson").at("evalCases"),
            bj::parse(R"([{"id":"e1","query":"kept?","expectedSourceId":"keep",)"
                      R"("expectedAnswerContains":null}])"));

  // All of it is in app.db: a restarted desktop sees the same.
  kill_desktop();
  start_desktop();
  // Asked for by indexId this time, with the base's own id, which is also the id of its index.
  const bj::value after = ok("knowledge_source_list", input({{"indexId", "kb-src"}}));
  ASSERT_EQ(after.as_array().size(), 1u);
  EXPECT_EQ(after.as_array()[0].at("id"), "keep");
  const bj::value base = ok("knowledge_base_get", id("kb-src")).at("base");
  // Both the id and the uri of the deleted source are on record, each in its own list.
  EXPECT_EQ(base.at("metadataJson").at("sourcePolicies"),
            bj::parse(R"({"disabledSourceIds":["drop"],)"
                      R"("disabledResourceRefs":["https://example.test/drop"]})"));
  EXPECT_EQ(base.at("metadataJson").at("evalCases"), updated.at("metadataJson").at("evalCases"));
}

TEST_F(KnowledgeChannelTest, SourceListsByIndexOrBaseAndSourcesReadThroughConnections) {
  start_desktop();
  // The ingest succeeds although the reference cannot be read, since the three inline texts give
  // it enough to index.
  ok("knowledge_index_ingest",
     input({{"knowledgeBaseId", "kb-list"},
            {"title", "Listed"},
            {"sources",
             bj::array{bj::object{{"sourceId", "ok"}, {"text", "Readable text."}},
                       bj::object{{"sourceId", "bad"},
                                  {"text", "Text with a recorded failure."},
                                  {"metadataJson", bj::object{{"errorMessage", 7}}}},
                       bj::object{{"sourceId", "err"},
                                  {"text", "Another."},
                                  {"metadataJson", bj::object{{"lastError", "  fetch broke  "}}}}}},
            // A reference of a connection kind goes to the connection runner; none is set up.
            {"sourceResourceRefs", bj::array{"slack: #general"}}}));
  struct Case {
    bj::object in;
    std::string ids;  // the listed ids and statuses, or the refusal
  };
  // Sources come in id order. A blank indexId gives way to the base id, but an unknown one wins
  // over a good base id and gives an empty list instead of a refusal. A recorded errorMessage of 7
  // is no text and is ignored, so only "err" is failed.
  const std::vector<Case> cases = {
      {{{"knowledgeBaseId", "kb-list"}}, "bad:indexed err:failed ok:indexed"},
      {{{"indexId", "  "}, {"knowledgeBaseId", " kb-list "}}, "bad:indexed err:failed ok:indexed"},
      {{{"indexId", "no-such-index"}, {"knowledgeBaseId", "kb-list"}}, ""},
      {{{"knowledgeBaseId", " nope "}}, "Knowledge Base nope 不存在"},
      {{{"indexId", " "}, {"knowledgeBaseId", ""}}, "knowledgeBaseId 或 indexId 必填"},
  };
  for (const Case& c : cases) {
    const std::optional<bj::value> answer = call(0, "knowledge_source_list", input(c.in));
    ASSERT_TRUE(answer);
    std::string got;
    if (answer->at("ok").as_bool()) {
      for (const bj::value& e : answer->at("value").as_array()) {
        if (!got.empty()) got += " ";
        got += std::string(e.at("id").as_string()) + ":" + std::string(e.at("status").as_string());
      }
    } else {
      got = std::string(answer->at("error").as_string());
    }
    EXPECT_EQ(got, c.ids) << bj::serialize(c.in);
  }
  const bj::value listed = ok("knowledge_source_list", input({{"indexId", "kb-list"}}));
  // By id, position 1 is "err", whose lastError comes back trimmed; position 0 is "bad", whose
  // number is not taken as a message.
  EXPECT_EQ(listed.at(1).at("errorMessage"), "fetch broke");
  EXPECT_EQ(listed.at(0).at("errorMessage"), nullptr);

  const bj::value queried =
      ok("knowledge_test_query",
         input({{"query", "what was said"},
                {"sourceResourceRefs", bj::array{"slack: #general", "notion:Roadmap"}}}));
  EXPECT_EQ(queried.at("status"), "needs_connection");
  // Every action of the kind is tried in order; the router's refusal of each is kept.
  const std::string no_grant = "在当前 role/project/resource 范围内可用的连接授权";
  // The slack reference has one action to try and the notion one has two, document.read and then
  // knowledge.search; the refusals of both are joined in one diagnostic. With no source readable
  // the query asks for a connection instead of failing.
  EXPECT_EQ(
      queried.at("diagnostics"),
      (bj::array{"Unable to load channel_history source #general: message.search failed: "
                 "未找到 capability=message.search " +
                     no_grant,
                 "Unable to load notion source Roadmap: document.read failed: 未找到 "
                 "capability=document.read " +
                     no_grant + "; knowledge.search failed: 未找到 capability=knowledge.search " +
                     no_grant}));
}

}  // namespace
}  // namespace nuvra
