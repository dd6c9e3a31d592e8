// The rules behind the personal agents as head-less nuvra_desktop answers them on its outside
// test channel: which roles count as agents of the local owner, which session an agent writes
// to, what a finished job leaves on its agent, in the Inbox and as a notice, planned checks,
// closed-conversation reviews, hand-offs, groups, artifact sources and the pause.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "storage/sqlite.h"
#include "testing/desktop_channel_fixture.h"
#include "testing/files.h"
#include "utils/time.h"

namespace nuvra {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The tests act on the program in two ways: commands sent over the channel with ok() and
// refused(), and direct statements on its database file through sql() and scalar(). The direct
// route lets a test put a row into a state first and then see how a command judges it. Tests that
// call commands run start_desktop() first, and the agents they need are made inside each test.
class PersonalAgentRulesTest : public testing::DesktopChannelTest {
 protected:
  PersonalAgentRulesTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}

  // Each call opens its own connection, and one string may hold several statements separated by
  // semicolons, which the owner-role cases rely on. A failing ASSERT leaves only this helper: the
  // test is marked failed, but its body goes on with the next line.
  void sql(const std::string& statement) {
    auto db = storage::Connection::open(data_dir() / "state" / "app.db");
    ASSERT_TRUE(db) << db.error().text();
    // The running desktop works on the same file, so a write may meet a lock. SQLite then retries
    // for up to 10000 ms instead of reporting busy at once.
    ASSERT_TRUE(db->exec("PRAGMA busy_timeout = 10000"));
    auto done = db->exec(statement);
    ASSERT_TRUE(done) << statement << ": " << done.error().text();
  }
  // Reads the first column of the first row as text. It does not fail the test by itself: trouble
  // comes back as a marker in angle brackets, which then shows up in the caller's comparison.
  std::string scalar(const std::string& query) {
    auto db = storage::Connection::open(data_dir() / "state" / "app.db");
    if (!db || !db->exec("PRAGMA busy_timeout = 10000")) return "<no db>";
    auto st = db->prepare(query);
    if (!st) return "<" + st.error().text() + ">";
    auto step = st->step();
    if (!step || *step != storage::StepResult::kRow || st->column_is_null(0)) return "<none>";
    return st->column_text(0);
  }

  // Without a roleId the command opens the personal assistant, creating it if needed. An answer
  // that is not an object gives an empty id, so later lookups miss instead of throwing here.
  std::string open_assistant() {
    const bj::value opened = ok("personal_agent_open", bj::object{});
    return opened.is_object() ? std::string(opened.at("roleId").as_string()) : std::string();
  }
  // Returns the whole answer, since callers need projectId, scheduledTaskId or projectName as well
  // as the role id.
  bj::object resident(const std::string& name, bj::object extra = {}) {
    bj::object input{{"name", name}, {"mission", "keep watch"}};
    // Extras are assigned after the defaults, so a caller can replace the name or mission as well
    // as add keys such as cadence.
    for (auto& [k, v] : extra) input[k] = v;
    const bj::value made = ok("resident_role_create", bj::object{{"input", std::move(input)}});
    return made.is_object() ? made.as_object() : bj::object{};
  }
  bj::array jobs() {
    // The list is capped at 100 jobs. Counts taken from it are complete only while a test makes
    // fewer than that, which holds for the handful made here.
    bj::value v = ok("personal_agent_job_list", bj::object{{"limit", 100}});
    return v.is_array() ? v.as_array() : bj::array{};
  }
  bj::array inbox() {
    bj::value v = ok("inbox_list_tasks", bj::object{});
    return v.is_array() ? v.as_array() : bj::array{};
  }
  // The thread of a session, made through the chat store's own commands, with one message.
  void thread(const std::string& id, std::optional<std::string> project, std::string role,
              std::string at = "2026-01-01T10:00:00.000Z") {
    // The session key and the thread id are the same string, so a test names a session and its
    // thread with one id. The time given here is also used for the message, which lets callers fix
    // the order of threads by age.
    bj::object in{{"threadId", id},     {"sourceSessionKey", id}, {"source", "chat_v2"},
                  {"title", "T"},       {"pinned", false},        {"status", "active"},
                  {"lastMessageAt", at}};
    // Without a project the key is left out of the input rather than sent as null.
    if (project) in["projectId"] = *project;
    ok("upsert_chat_thread", bj::object{{"input", std::move(in)}});
    // The message comes after the thread because it refers to it by id. Its own id is derived from
    // the thread's, so one call makes one message, and the role decides whether the user counts as
    // having written in the conversation.
    ok("append_chat_message",
       bj::object{{"input", bj::object{{"messageId", id + "-m"},
                                       {"threadId", id},
                                       {"role", std::move(role)},
                                       {"source", "chat_v2"},
                                       {"status", "complete"},
                                       {"messageSchemaVersion", 1},
                                       {"protocolVersion", 1},
                                       {"partsJson",
                                        bj::array{bj::object{{"type", "text"}, {"text", "hello"}}}},
                                       {"metadataJson", bj::object{}},
                                       {"createdAt", at}}}});
  }
  // The notifications the stand-in shell showed so far, waiting a little for late ones.
  std::string notices(std::size_t at_least) {
    const fs::path index = standin_root() / "notifications" / "index.jsonl";
    std::string text;
    // Polls for at most 300 rounds of 20 ms, about 6 seconds. Running out of rounds is no error:
    // the text read last is returned even if it is too short, so callers have to check the number
    // of lines themselves.
    for (int i = 0; i < 300; ++i) {
      // The index file may not exist before the first notice is shown, and that counts as no
      // lines.
      text = fs::exists(index) ? testing::read_file(index) : std::string();
      // Newlines are counted rather than text length, so a line that is still being written does
      // not count yet.
      if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= at_least) break;
      std::this_thread::sleep_for(20ms);
    }
    return text;
  }
};

// Which roles are personal agents of the local owner: one resident changed row by row, each
// change undone after its call.
TEST_F(PersonalAgentRulesTest, OnlyTheOwnersOwnAgentsPassTheScopeCheck) {
  start_desktop();
  const std::string assistant = open_assistant();
  const std::string assistant_project(
      ok("personal_agent_open", bj::object{}).at("projectId").as_string());
  const bj::object scout = resident("Scout");
  const std::string id(scout.at("roleId").as_string());
  const std::string project(scout.at("projectId").as_string());
  // Read while the desktop's own user is the only one the test knows of. The case that inserts a
  // second user comes later and copies its tenant from this row.
  const std::string owner = scalar("SELECT id FROM users LIMIT 1");
  // Opening made the assistant once, with its workspace files; a file the user edited stays.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM company_roles WHERE json_extract(config_json, "
                   "'$.personalAgent.purpose') = 'personal_assistant'"),
            "1");
  const fs::path heartbeat =
      fs::path(scalar("SELECT workspace_root FROM projects WHERE id = '" + assistant_project +
                      "'")) /
      "Roles" / "personal-assistant" / "HEARTBEAT.md";
  ASSERT_TRUE(fs::exists(heartbeat)) << heartbeat;
  EXPECT_NE(testing::read_file(heartbeat).find("## Wake Contract\n- Wake only for a confirmed "),
            std::string::npos);
  testing::write_file(heartbeat, "mine\n");
  EXPECT_EQ(ok("personal_agent_open", bj::object{}).at("roleId"), bj::value(assistant));
  EXPECT_EQ(testing::read_file(heartbeat), "mine\n");
  // This snapshot is taken before any case touches the role. The restore statement writes it back
  // whole, which also removes whatever the accepted setting commands stored in between.
  const std::string config =
      scalar("SELECT config_json FROM company_roles WHERE id = '" + id + "'");
  const std::string slug = scalar("SELECT slug FROM company_roles WHERE id = '" + id + "'");
  const std::string where = " WHERE id = '" + id + "'";
  // The company's own top-level owner role.
  const std::string owner_role = scalar(
      "SELECT o.id FROM company_roles o JOIN company_roles r ON r.company_id = o.company_id "
      "WHERE o.slug = 'owner' AND r.id = '" +
      id + "'");
  // If no owner role were found, the updates aimed at it would match no row and raise no error,
  // and the cases about slugs and reporting lines would test nothing.
  ASSERT_NE(owner_role, "<none>");
  // Only builds the statement text. The expression is evaluated by SQLite against the row's
  // current config_json, so it can wrap the existing value in json_set or json_remove and leave
  // the other keys as they are.
  auto set_config = [&](const std::string& expr) {
    return "UPDATE company_roles SET config_json = " + expr + where;
  };
  // The resident gets its own slug back before the owner role becomes 'owner' again. The "slug
  // owner" case moves the two in the opposite order, so the two roles do not hold that slug at the
  // same moment.
  const std::string restore = "UPDATE company_roles SET config_json = '" + config + "', slug = '" +
                              slug + "', reports_to_role_id = NULL" + where +
                              "; UPDATE company_roles SET slug = 'owner' WHERE id = '" +
                              owner_role + "'";
  struct Case {
    const char* what;
    std::string change;
    std::string error;  // empty: opens
  };
  // Two errors are told apart. A purpose that is not the exact word, or a missing project, means
  // the role is no personal agent at all. A wrong owner reference, a reserved slug, a reporting
  // line to anything but the live owner role, ownership of the project, or a second user means it
  // is an agent but not one bound to the local owner. "SELECT 1" changes nothing and gives the
  // accepted baseline.
  const std::vector<Case> cases = {
      {"as created", "SELECT 1", ""},
      {"purpose with a capital",
       set_config("json_set(config_json, '$.personalAgent.purpose', 'Resident')"),
       "personal_agent_scope_unavailable"},
      {"purpose with a blank",
       set_config("json_set(config_json, '$.personalAgent.purpose', ' resident')"),
       "personal_agent_scope_unavailable"},
      {"owner reference with a trailing blank",
       set_config("json_set(config_json, '$.personalAgent.ownerRef', 'user:" + owner + " ')"),
       "personal_scope_local_bound_role_required"},
      {"no owner reference", set_config("json_remove(config_json, '$.personalAgent.ownerRef')"),
       "personal_scope_local_bound_role_required"},
      {"no project", set_config("json_remove(config_json, '$.personalAgent.projectId')"),
       "personal_agent_scope_unavailable"},
      {"slug owner",
       "UPDATE company_roles SET slug = 'owner-away' WHERE id = '" + owner_role +
           "'; UPDATE company_roles SET slug = 'owner'" + where,
       "personal_scope_local_bound_role_required"},
      {"slug workspace-lead", "UPDATE company_roles SET slug = 'workspace-lead'" + where,
       "personal_scope_local_bound_role_required"},
      {"reports to the assistant",
       "UPDATE company_roles SET reports_to_role_id = '" + assistant + "'" + where,
       "personal_scope_local_bound_role_required"},
      {"reports to the owner role",
       "UPDATE company_roles SET reports_to_role_id = '" + owner_role + "'" + where, ""},
      {"reports to an archived owner role",
       "UPDATE company_roles SET reports_to_role_id = '" + owner_role + "'" + where +
           "; UPDATE company_roles SET archived_at = 'x' WHERE id = '" + owner_role + "'",
       "personal_scope_local_bound_role_required"},
      {"the project's owner role",
       "UPDATE projects SET owner_role_id = '" + id + "' WHERE id = '" + project + "'",
       "personal_scope_local_bound_role_required"},
      {"a second user in the workspace",
       "INSERT INTO users (id, tenant_id, email, display_name, role_kind, created_at, "
       "updated_at) SELECT 'user-2', tenant_id, 'b@example.com', 'B', 'member', created_at, "
       "updated_at FROM users WHERE id = '" +
           owner + "'",
       "personal_scope_local_bound_role_required"},
  };
  // Kept apart from the restore statement because it touches the project row. It runs after each
  // case, whether or not that case set an owner.
  const std::string undo_extra =
      "UPDATE projects SET owner_role_id = NULL WHERE id = '" + project + "'";
  // Every command that takes an agent's role id resolves it the same way; a refused setting
  // writes nothing.
  const std::string padded = "  " + id + " ";
  // The id is sent with blanks around it, and the accepted cases still expect success, so each of
  // these commands has to trim it before the lookup. The last three write a setting when accepted,
  // which is what the check after a refusal looks for.
  const struct {
    const char* command;
    bj::object args;
  } takers[] = {
      {"personal_agent_open", {{"roleId", padded}}},
      {"personal_agent_snapshot", {{"roleId", padded}}},
      {"personal_agent_new_conversation", {{"roleId", padded}}},
      {"assistant_set_practice_review", {{"roleId", padded}, {"enabled", false}}},
      {"assistant_set_memory_review", {{"roleId", padded}, {"enabled", false}}},
      {"assistant_set_approval_mode", {{"roleId", padded}, {"mode", "full_access"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sql(c.change);
    for (const auto& t : takers) {
      SCOPED_TRACE(t.command);
      // refused() gives "<ok>" when the command went through, so one comparison serves both the
      // accepted and the refused cases.
      EXPECT_EQ(refused(t.command, t.args), c.error.empty() ? "<ok>" : c.error);
    }
    // This has to run before the restore, which would wipe any trace of a wrongly stored setting.
    // Accepted cases are left out because there the commands do store these keys. In refused cases
    // the keys must be absent, as the previous round put the original configuration back.
    if (!c.error.empty()) {
      for (const char* key : {"practiceReview", "memoryReview", "approvalMode"}) {
        EXPECT_EQ(scalar("SELECT json_extract(config_json, '$.personalAgent." + std::string(key) +
                         "') FROM company_roles" + where),
                  "<none>")
            << key;
      }
    }
    // The four statements together undo any of the cases, and running one that has nothing to undo
    // is harmless. The archived mark needs its own line because the restore statement resets only
    // the owner role's slug.
    sql(restore);
    sql(undo_extra);
    sql("DELETE FROM users WHERE id = 'user-2'");
    sql("UPDATE company_roles SET archived_at = NULL WHERE id = '" + owner_role + "'");
  }
  // The check compares the agent's project with the one it is asked about.
  EXPECT_EQ(refused("personal_agent_set_preference", bj::object{{"projectId", assistant_project},
                                                                {"roleId", id},
                                                                {"preference", "concise"}}),
            "personal_scope_local_bound_role_required");

  // The settings readers never fail: a missing or ill-typed key reads as its default.
  sql(set_config(
      "json_set(json_set(json_remove(config_json, '$.personalAgent.approvalMode'), "
      "'$.personalAgent.commandTarget', 'HOST'), '$.personalAgent.practiceReview', 'false')"));
  // Three bad settings are read at once here. The approval mode is absent and reads as "ask". The
  // target 'HOST' is in the wrong case and reads as null. The practice review holds the text
  // 'false' rather than a boolean, so it keeps its default of true.
  const bj::value opened = ok("personal_agent_open", bj::object{{"roleId", id}});
  EXPECT_EQ(opened.at("approvalMode"), "ask");
  EXPECT_EQ(opened.at("commandTarget"), nullptr);
  EXPECT_EQ(opened.at("practiceReview"), true);
  EXPECT_EQ(opened.at("kind"), "resident");
}

// A resident's project and role are stamped with one time, in the "+00:00" form the company
// rows keep, and its role's personal-agent block names the project it was made for.
TEST_F(PersonalAgentRulesTest, AResidentScopeIsStampedWithOneTime) {
  start_desktop();
  const bj::object scout = resident("Scout");
  const std::string role(scout.at("roleId").as_string());
  const std::string project(scout.at("projectId").as_string());
  // The project's creation time is the reference for all the other stamps. They are compared as
  // text, so a second clock reading or another time-zone form would show up even if the moments
  // were nearly equal.
  const std::string stamp = scalar("SELECT created_at FROM projects WHERE id = '" + project + "'");
  EXPECT_TRUE(stamp.ends_with("+00:00")) << stamp;
  // Each entry is an SQL expression placed straight into the query, which lets plain columns and
  // values inside the configuration share one check.
  for (const char* column :
       {"updated_at", "created_at", "json_extract(config_json, '$.templateLinkedAt')",
        "json_extract(config_json, '$.personalAgent.lastSeenAt')"}) {
    EXPECT_EQ(
        scalar(std::string("SELECT ") + column + " FROM company_roles WHERE id = '" + role + "'"),
        stamp)
        << column;
  }
  EXPECT_EQ(scalar("SELECT json_extract(config_json, '$.personalAgent.projectId') FROM "
                   "company_roles WHERE id = '" +
                   role + "'"),
            project);
}

// The personal assistant is stamped in the "+00:00" form; opening it again re-links a role
// that lost its template and retitles the earlier default title, neither counting as an edit.
TEST_F(PersonalAgentRulesTest, ReopeningTheAssistantRelinksAndRetitlesInPlace) {
  start_desktop();
  const std::string role = open_assistant();
  const std::string project(ok("personal_agent_open", bj::object{}).at("projectId").as_string());
  // The assistant's project and role are expected to carry the same creation stamp, just as a
  // resident's are, although they are made by the open command.
  const std::string stamp = scalar("SELECT created_at FROM projects WHERE id = '" + project + "'");
  EXPECT_TRUE(stamp.ends_with("+00:00")) << stamp;
  EXPECT_EQ(scalar("SELECT created_at FROM company_roles WHERE id = '" + role + "'"), stamp);
  const std::string of_role = " FROM company_roles WHERE id = '" + role + "'";
  struct Case {
    const char* change;  // applied to the role before it is opened again
    const char* title;   // after the open
  };
  // The cases build on one another, as the role is not reset between them. The second sets the
  // title "My Helper", and the third expects that title to survive while only the template link is
  // repaired, so their order matters.
  const Case cases[] = {
      {"title = 'Nuvra Bot'", "Personal Assistant"},
      {"title = 'My Helper'", "My Helper"},
      {"role_template_id = NULL", "My Helper"},
  };
  for (const Case& c : cases) {
    // The edit time is set back to 2020 together with the change. If the open touched updated_at
    // while retitling or relinking, the old value would be gone and the comparison below would
    // fail.
    sql(std::string("UPDATE company_roles SET ") + c.change +
        ", updated_at = '2020-01-01T00:00:00+00:00' WHERE id = '" + role + "'");
    EXPECT_EQ(open_assistant(), role) << c.change;
    EXPECT_EQ(scalar("SELECT title" + of_role), c.title) << c.change;
    EXPECT_EQ(scalar("SELECT updated_at" + of_role), "2020-01-01T00:00:00+00:00") << c.change;
    EXPECT_NE(scalar("SELECT role_template_id" + of_role), "<none>") << c.change;
  }
  // The last case removed the template link, so this time belongs to a role that has been linked
  // again by an open.
  EXPECT_TRUE(scalar("SELECT json_extract(config_json, '$.templateLinkedAt')" + of_role)
                  .ends_with("+00:00"));
}

// The session an agent writes to: its current conversation only in the exact form, else the
// default session, else the project session, as long as the thread fits the project.
TEST_F(PersonalAgentRulesTest, TheSessionFollowsTheThreadsProject) {
  start_desktop();
  const std::string id = open_assistant();
  const std::string project(ok("personal_agent_open", bj::object{}).at("projectId").as_string());
  // This is the agent's default session. A conversation adds ":c:" and 32 hex digits to it, and
  // the project session adds ":project:" and the project id.
  const std::string base = "personal-agent:" + id;
  // Half of the letters are upper case on purpose: a stored conversation id is accepted in either
  // case, although the ids made for new conversations use lower case.
  const std::string hex32 = "0123456789abcdef0123456789ABCDEF";
  struct Case {
    const char* what;
    std::string current;
    std::string expected;
  };
  // Each rejected form misses by one thing. Dropping the first character leaves 31 digits, adding
  // "0" makes 33, and the hyphenated one has the right 32 digits but four extra characters. The
  // last has a valid tail behind another role's id. All of them fall back to the default session.
  const Case cases[] = {
      {"a conversation", base + ":c:" + hex32, base + ":c:" + hex32},
      {"31 digits", base + ":c:" + hex32.substr(1), base},
      {"33 digits", base + ":c:" + hex32 + "0", base},
      {"hyphens", base + ":c:01234567-89ab-cdef-0123-456789abcdef", base},
      {"another role's", "personal-agent:other:c:" + hex32, base},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sql("UPDATE company_roles SET config_json = json_set(config_json, "
        "'$.personalAgent.currentSessionId', '" +
        c.current + "') WHERE id = '" + id + "'");
    EXPECT_EQ(ok("personal_agent_open", bj::object{}).at("sessionId"), bj::value(c.expected));
  }
  // A conversation whose thread has no project and no runs still fits.
  thread(base + ":c:" + hex32, std::nullopt, "user");
  // Clears the project on all threads, so the case does not depend on what the chat store filled
  // in when the project was left out.
  sql("UPDATE chat_threads SET project_id = NULL");
  // The loop ended with another role's session stored as current, so the valid conversation has to
  // be set again before its thread can matter.
  sql("UPDATE company_roles SET config_json = json_set(config_json, "
      "'$.personalAgent.currentSessionId', '" +
      base + ":c:" + hex32 + "') WHERE id = '" + id + "'");
  EXPECT_EQ(ok("personal_agent_open", bj::object{}).at("sessionId"),
            bj::value(base + ":c:" + hex32));
  // Threads of another project send the agent to its project session, then nowhere.
  sql("UPDATE chat_threads SET project_id = 'elsewhere' WHERE thread_id LIKE 'personal-agent:%'");
  // The update above moved only threads that already existed. This gives the default session a
  // thread in the foreign project too, so neither the conversation nor the default session fits
  // and the project session is next.
  thread(base, std::string("elsewhere"), "user");
  EXPECT_EQ(ok("personal_agent_open", bj::object{}).at("sessionId"),
            bj::value(base + ":project:" + project));
  // With the project session's thread in the foreign project as well, no candidate is left, and
  // the open is refused instead of using a session from elsewhere.
  thread(base + ":project:" + project, std::string("elsewhere"), "user");
  EXPECT_EQ(refused("personal_agent_open", bj::object{}), "personal_agent_session_scope_conflict");
  // A new conversation is current at once, whatever fitted before.
  const bj::value fresh = ok("personal_agent_new_conversation", bj::object{});
  const std::string session(fresh.at("sessionId").as_string());
  // The 3 stands for ":c:" and the 32 for the digits after it. The next check starts behind that
  // prefix and accepts lower-case hex only.
  EXPECT_EQ(session.size(), base.size() + 3 + 32);
  EXPECT_EQ(session.find_first_not_of("0123456789abcdef", base.size() + 3), std::string::npos);
}

// A finished job leaves its outcome on the agent, one Inbox hand-off while the user is needed,
// and a notice unless it was quiet.
TEST_F(PersonalAgentRulesTest, FinishedJobsLeaveTheirOutcomeHandOffAndNotice) {
  start_desktop();
  const std::string id = open_assistant();
  int n = 0;
  // Takes one job through its whole life: enqueue, claim, finish. The claim must return the job
  // just queued, so no other job may be waiting when this is called. Claim and finish name the
  // same page instance. A null code or headline is left out of the arguments, and the finished job
  // is returned.
  auto run = [&](std::string status, bj::value code, bj::value headline) {
    // The counter makes a new client request id for each run, so no two runs share one.
    const std::string key = "outcome-" + std::to_string(++n);
    const bj::value queued =
        ok("personal_agent_job_enqueue", bj::object{{"request", "look"}, {"clientRequestId", key}});
    const bj::value claimed = ok("personal_agent_job_claim", bj::object{{"pageInstanceId", "p"}});
    EXPECT_EQ(claimed.at("id"), queued.at("id"));
    bj::object args{{"jobId", queued.at("id")}, {"pageInstanceId", "p"}, {"status", status}};
    if (!code.is_null()) args["outcomeCode"] = code;
    if (!headline.is_null()) args["headline"] = headline;
    return ok("personal_agent_job_finish", std::move(args));
  };
  // json_extract turns the stored object into JSON text, which callers parse. Comparing the raw
  // text is enough to show that nothing was recorded.
  auto outcome = [&] {
    return scalar(
        "SELECT json_extract(config_json, '$.personalAgent.lastOutcome') FROM "
        "company_roles WHERE id = '" +
        id + "'");
  };
  // Hand-offs are found by source and by the role id in sourceSessionKey. Tasks marked done are
  // skipped, so an empty result means the hand-off was closed or was not made.
  auto hand_offs = [&] {
    std::vector<bj::object> open;
    for (const bj::value& t : inbox()) {
      if (t.at("source") == "personal_agent" && t.at("sourceSessionKey") == bj::value(id) &&
          t.at("status") != "done") {
        open.push_back(t.as_object());
      }
    }
    return open;
  };
  const std::string long_headline(250, 'h');
  // The headline is 250 letters with a blank on each side, 252 characters in all. The blanks go
  // first and the cut to 200 comes after. The other way round would leave one blank and 199
  // letters, not the 200 letters expected below.
  bj::value finished = run("completed", "needs_you", bj::value(" " + long_headline + " "));
  EXPECT_EQ(finished.at("outcomeCode"), "needs_you");
  bj::value last = bj::parse(outcome());
  EXPECT_EQ(last.at("outcome"), "needs_you");
  EXPECT_EQ(last.at("headline"), bj::value(std::string(200, 'h')));
  EXPECT_EQ(last.at("jobId"), finished.at("id"));
  EXPECT_EQ(last.at("source"), "work_bar");
  ASSERT_EQ(hand_offs().size(), 1u);
  EXPECT_EQ(hand_offs()[0].at("title"), "Personal Assistant needs you");
  EXPECT_EQ(hand_offs()[0].at("kind"), "result");
  EXPECT_EQ(hand_offs()[0].at("body"),
            bj::value(std::string(200, 'h') +
                      "\n\nOpen “Personal Assistant” under Personal Assistant in the sidebar to "
                      "continue."));

  // A failure rewrites the one open hand-off; a cancelled job records nothing.
  run("failed", nullptr, nullptr);
  // The count stays at one although a second run now needs attention: the open entry gets a new
  // title and body instead of a neighbour.
  ASSERT_EQ(hand_offs().size(), 1u);
  EXPECT_EQ(hand_offs()[0].at("title"), "Personal Assistant could not finish");
  EXPECT_EQ(hand_offs()[0].at("body"),
            "This scheduled run did not finish.\n\nOpen “Personal Assistant” under Personal "
            "Assistant in the sidebar to see why.");
  const std::string before_cancel = outcome();
  // The code "quiet" is passed along to show that the cancelled status decides. If the code
  // counted, the stored outcome would change.
  run("cancelled", "quiet", nullptr);
  EXPECT_EQ(outcome(), before_cancel);
  EXPECT_EQ(hand_offs().size(), 1u);
  // An outcome code that is no outcome reads as a new result; a hyphen drops the code.
  bj::value odd = run("completed", "done-now", "fine");
  EXPECT_EQ(odd.at("outcomeCode"), nullptr);
  EXPECT_EQ(bj::parse(outcome()).at("outcome"), "notify");
  EXPECT_TRUE(hand_offs().empty()) << "a new result closes the hand-off";
  // A quiet run still replaces the stored outcome, with a null headline since none was given. It
  // only keeps silent towards the user.
  run("completed", "quiet", nullptr);
  EXPECT_EQ(bj::parse(outcome()).at("outcome"), "quiet");
  EXPECT_EQ(bj::parse(outcome()).at("headline"), nullptr);

  // Notices: needs_you, failed and notify, each titled with the role; neither the cancelled job
  // nor the quiet one. Without a headline the body says what came of the run.
  notices(3);
  // The first call returns as soon as three lines are there. The extra half second gives an
  // unwanted fourth notice time to arrive before the file is read again and counted exactly.
  std::this_thread::sleep_for(500ms);
  const std::string all = notices(3);
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 3) << all;
  std::vector<std::pair<std::string, std::string>> shown;
  // Splits the text into lines by hand. If the last line has no newline, end is npos: substr then
  // takes the rest, and the break is needed because npos + 1 wraps to 0 and would start over from
  // the top.
  for (std::size_t start = 0; start < all.size();) {
    const std::size_t end = all.find('\n', start);
    const bj::value line = bj::parse(all.substr(start, end - start));
    shown.emplace_back(line.at("title").as_string(), line.at("body").as_string());
    if (end == std::string::npos) break;
    start = end + 1;
  }
  // Each notice goes out on its own task, so their order is not fixed.
  std::sort(shown.begin(), shown.end());
  std::vector<std::pair<std::string, std::string>> expected = {
      {"Personal Assistant", std::string(200, 'h')},
      {"Personal Assistant", "Could not finish this time — open Nuvra to see why."},
      {"Personal Assistant", "fine"},
  };
  // The expected list is sorted in the same way as the shown one. The titles are equal, so the
  // bodies decide: "Could…" comes before "fine", and that before the run of "h".
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(shown, expected) << all;
}

// Planned checks: the window, the reason, the daily budget, and who may plan at all.
TEST_F(PersonalAgentRulesTest, ChecksArePlannedWithinTheirLimits) {
  start_desktop();
  const std::string assistant = open_assistant();
  const std::string id(resident("Scout").at("roleId").as_string());
  // Only builds the arguments. The time is a plain JSON value, so that malformed times can be sent
  // as well.
  auto plan = [&](std::string role, bj::value at, std::string reason) {
    return bj::object{{"input", bj::object{{"roleId", std::move(role)},
                                           {"at", std::move(at)},
                                           {"reason", std::move(reason)}}}};
  };
  // A time that cannot be parsed gives -1, which is far from the expected distances and so fails
  // the comparison.
  auto seconds_from_now = [](const bj::value& at) {
    auto t = parse_rfc3339(at.as_string());
    return t ? std::chrono::duration_cast<std::chrono::seconds>(*t - now()).count() : -1;
  };
  // One minute ahead is too soon, so the check is moved to ten minutes from now and the answer
  // says it was adjusted. Runs of blanks, tabs and line breaks in the reason shrink to single
  // spaces. This is the first of six plans, which leaves 5.
  const bj::value soon =
      ok("assistant_plan_next_check",
         plan(id, bj::value(format_rfc3339(now() + 60s)), " look \n at\tthe  prices "));
  EXPECT_EQ(soon.at("adjusted"), true);
  EXPECT_EQ(soon.at("reason"), "look at the prices");
  EXPECT_EQ(soon.at("plansLeftToday"), 5);
  EXPECT_EQ(soon.at("replaced"), false);
  // The 5 seconds of slack cover the time that passes between the command and this reading of the
  // clock.
  EXPECT_NEAR(static_cast<double>(seconds_from_now(soon.at("at"))), 600.0, 5.0);
  // Forty days is beyond the far limit and is cut to 30 days, 2592000 seconds. An agent has one
  // planned check, so this second plan replaces the first.
  const bj::value far = ok("assistant_plan_next_check",
                           plan(id, bj::value(format_rfc3339(now() + 40 * 86400s)), "later"));
  EXPECT_EQ(far.at("replaced"), true);
  EXPECT_NEAR(static_cast<double>(seconds_from_now(far.at("at"))), 30.0 * 86400, 5.0);

  // The fourth row has both a bad time and an empty reason and gets the error for the reason,
  // which shows that the reason is checked first. The last row is valid in itself and fails only
  // because of the role.
  const struct {
    const char* what;
    bj::object args;
    std::string error;
  } refusals[] = {
      {"a reason of 201 characters", plan(id, "2099-01-01T00:00:00Z", std::string(201, 'r')),
       "assistant_next_check_invalid_reason"},
      {"a blank reason", plan(id, "2099-01-01T00:00:00Z", " \n "),
       "assistant_next_check_invalid_reason"},
      {"no time", plan(id, "tomorrow", "x"), "assistant_next_check_invalid_time"},
      {"the reason before the time", plan(id, "tomorrow", ""),
       "assistant_next_check_invalid_reason"},
      {"the personal assistant", plan(assistant, "2099-01-01T00:00:00Z", "x"),
       "assistant_next_check_unavailable"},
  };
  for (const auto& r : refusals) {
    EXPECT_EQ(refused("assistant_plan_next_check", r.args), r.error) << r.what;
  }
  EXPECT_EQ(refused("assistant_cancel_next_check", bj::object{{"roleId", assistant}}),
            "assistant_next_check_unavailable");
  // Six plans a day; the seventh is refused.
  for (int i = 3; i <= 6; ++i) {
    // The counter is the number of the accepted plan. Two were accepted above, so the third leaves
    // 3 and the sixth leaves 0. This works out only because the refused plans in the table did not
    // use up the day's budget.
    EXPECT_EQ(ok("assistant_plan_next_check", plan(id, "2099-01-01T00:00:00Z", "again"))
                  .at("plansLeftToday"),
              6 - i);
  }
  EXPECT_EQ(refused("assistant_plan_next_check", plan(id, "2099-01-01T00:00:00Z", "again")),
            "assistant_next_check_daily_limit");
  EXPECT_EQ(ok("assistant_cancel_next_check", bj::object{{"roleId", id}}), nullptr);
  // The second cancel finds nothing left to cancel and still answers with null, so callers need
  // not know whether a check is planned.
  EXPECT_EQ(ok("assistant_cancel_next_check", bj::object{{"roleId", id}}), nullptr);
  // A paused resident plans nothing, and is told so before its reason is read.
  ok("assistant_set_paused",
     bj::object{{"input", bj::object{{"roleIds", bj::array{bj::value(id)}}, {"paused", true}}}});
  // Three things are wrong with this plan at once: the day's budget is spent, the time is no time
  // and the reason is empty. The pause still decides the answer.
  EXPECT_EQ(refused("assistant_plan_next_check", plan(id, "x", "")), "assistant_paused");
}

// Starting a new conversation reviews the one it replaces once, when the user wrote in it and
// the review is on.
TEST_F(PersonalAgentRulesTest, AClosedConversationIsReviewedOnce) {
  start_desktop();
  const std::string id = open_assistant();
  // Collects the review jobs by the prefix of their source reference and checks source and request
  // text of each on the way. Other jobs may have no reference, hence the test for a string before
  // it is read.
  auto reviews = [&] {
    std::vector<std::string> refs;
    for (const bj::value& j : jobs()) {
      const bj::value& ref = j.at("sourceRef");
      if (ref.is_string() && ref.as_string().starts_with("memory-review:")) {
        refs.emplace_back(ref.as_string());
        EXPECT_EQ(j.at("source"), "schedule");
        EXPECT_EQ(j.at("requestText"),
                  "This conversation has ended. Review it and keep what is worth remembering.");
      }
    }
    return refs;
  };
  const std::string project(ok("personal_agent_open", bj::object{}).at("projectId").as_string());
  const std::string first(ok("personal_agent_open", bj::object{}).at("sessionId").as_string());
  // The only message comes from the assistant, so a thread with content exists but the user wrote
  // nothing in it.
  thread(first, project, "assistant");
  ok("personal_agent_new_conversation", bj::object{});
  EXPECT_TRUE(reviews().empty()) << "no user message, no review";

  const std::string second(ok("personal_agent_open", bj::object{}).at("sessionId").as_string());
  thread(second, project, "user");
  ok("personal_agent_new_conversation", bj::object{});
  // The reference names the role and the closed session. Comparing the whole list also shows that
  // the first conversation did not get a review afterwards.
  EXPECT_EQ(reviews(), std::vector<std::string>{"memory-review:" + id + ":closed:" + second});

  const std::string third(ok("personal_agent_open", bj::object{}).at("sessionId").as_string());
  // The user did write in this conversation, with a date later than the earlier ones, so the
  // switched-off review is what keeps a job from being made.
  thread(third, project, "user", "2099-01-01T00:00:00.000Z");
  // Without a roleId the setting goes to the personal assistant, and the answer is the value now
  // in force. The same setting is later switched back on by naming the role.
  EXPECT_EQ(ok("assistant_set_memory_review", bj::object{{"enabled", false}}), false);
  ok("personal_agent_new_conversation", bj::object{});
  EXPECT_EQ(reviews().size(), 1u) << "the review is off";
  EXPECT_EQ(ok("assistant_set_memory_review", bj::object{{"roleId", id}, {"enabled", true}}), true);
  EXPECT_EQ(ok("personal_agent_open", bj::object{}).at("memoryReview"), true);
}

// Hand-offs: what a proposal keeps, the limit of five pending ones, decisions made once.
TEST_F(PersonalAgentRulesTest, HandOffsKeepTheirLimitsAndAreDecidedOnce) {
  start_desktop();
  const std::string assistant = open_assistant();
  const std::string scout(resident("Scout").at("roleId").as_string());
  auto propose = [&](bj::object input) { return bj::object{{"input", std::move(input)}}; };
  bj::array links;
  links.emplace_back("ftp://x.example");
  links.emplace_back("htt");
  links.emplace_back(" http ");
  for (int i = 0; i < 10; ++i) links.emplace_back("https://l" + std::to_string(i) + ".example");
  const bj::value made = ok("assistant_handoff_propose", propose({{"fromRoleId", scout},
                                                                  {"task", std::string(2500, 't')},
                                                                  {"why", " yours "},
                                                                  {"context", "  "},
                                                                  {"links", links}}));
  ASSERT_TRUE(made.is_object()) << bj::serialize(made);
  // An overlong task is cut from 2500 to 2000 characters rather than refused. A context of blanks
  // only becomes null, while the same in the task or the reason is an error, as the table below
  // shows.
  EXPECT_EQ(made.at("task").as_string().size(), 2000u);
  EXPECT_EQ(made.at("why"), "yours");
  EXPECT_EQ(made.at("context"), nullptr);
  // No receiver was named, and a missing one stands for the personal assistant.
  EXPECT_EQ(made.at("toRoleId"), bj::value(assistant));
  EXPECT_EQ(made.at("toTitle"), "私人助理");
  EXPECT_EQ(made.at("fromTitle"), "Scout");
  EXPECT_EQ(made.at("status"), "pending");
  const bj::array& kept = made.at("links").as_array();
  ASSERT_EQ(kept.size(), 10u);
  EXPECT_EQ(kept[0], "http");
  EXPECT_EQ(kept[9], "https://l8.example");

  // The first three rows name no sender and no receiver, and both then default to the personal
  // assistant. The blank fields are reported before that clash, which shows only in the third row,
  // where task and reason are fine.
  const struct {
    const char* what;
    bj::object input;
    std::string error;
  } refusals[] = {
      {"a blank task", {{"task", "  "}, {"why", "w"}}, "assistant_handoff_invalid_input"},
      {"a blank reason", {{"task", "t"}, {"why", ""}}, "assistant_handoff_invalid_input"},
      {"to itself", {{"task", "t"}, {"why", "w"}}, "assistant_handoff_same_assistant"},
      {"from nobody",
       {{"fromRoleId", "nobody"}, {"task", "t"}, {"why", "w"}},
       "personal_agent_scope_unavailable"},
  };
  for (const auto& r : refusals) {
    EXPECT_EQ(refused("assistant_handoff_propose", propose(r.input)), r.error) << r.what;
  }
  // Together with the long proposal above these make five pending ones from the same sender. The
  // refused proposals in the table did not count, or this loop would already reach the limit.
  for (int i = 0; i < 4; ++i) {
    ok("assistant_handoff_propose", propose({{"fromRoleId", scout}, {"task", "t"}, {"why", "w"}}));
  }
  EXPECT_EQ(refused("assistant_handoff_propose",
                    propose({{"fromRoleId", scout}, {"task", "t"}, {"why", "w"}})),
            "assistant_handoff_too_many_pending");
  // The other way round is another agent's budget.
  const bj::value back = ok("assistant_handoff_propose",
                            propose({{"toRoleId", scout}, {"task", "check prices"}, {"why", "w"}}));
  EXPECT_EQ(back.at("fromTitle"), "私人助理");

  // A rejected hand-off starts no work. The answer still has the jobId key, with null in it.
  const bj::value declined = ok("assistant_handoff_decide",
                                bj::object{{"handoffId", back.at("handoffId")}, {"accept", false}});
  EXPECT_EQ(declined.at("status"), "rejected");
  EXPECT_EQ(declined.at("jobId"), nullptr);
  const bj::value accepted = ok("assistant_handoff_decide",
                                bj::object{{"handoffId", made.at("handoffId")}, {"accept", true}});
  EXPECT_EQ(accepted.at("status"), "approved");
  const bj::value again = ok("assistant_handoff_decide",
                             bj::object{{"handoffId", made.at("handoffId")}, {"accept", true}});
  EXPECT_EQ(again.at("status"), "approved");
  // The second decision reports the settled state without a jobId key, so a caller can tell it
  // from the decision that queued the job.
  EXPECT_FALSE(again.as_object().contains("jobId"));
  // Counts the jobs with the accepted id over the whole list. Exactly one must exist, given to the
  // receiver.
  int handed = 0;
  for (const bj::value& j : jobs()) {
    if (j.at("id") != accepted.at("jobId")) continue;
    ++handed;
    EXPECT_EQ(j.at("roleId"), bj::value(assistant));
    EXPECT_EQ(j.at("source"), "work_bar");
    // The reference is a JSON text compared as a string, so the order of the two keys, sender
    // first, is part of what is checked.
    EXPECT_EQ(j.at("sourceRef"), bj::value(bj::serialize(bj::object{
                                     {"fromRoleId", scout}, {"handoffId", made.at("handoffId")}})));
    EXPECT_TRUE(
        j.at("requestText").as_string().starts_with("「Scout」把这件事交给你（用户已确认）："))
        << j.at("requestText");
  }
  EXPECT_EQ(handed, 1);
  // Only the start of this message is fixed. rfind with position 0 looks at the beginning alone,
  // so a result of 0 means the text starts with the prefix.
  EXPECT_EQ(refused("assistant_handoff_decide", bj::object{{"handoffId", "nope"}, {"accept", true}})
                .rfind("Failed to read approval record: ", 0),
            0u);
  // Six proposals were stored: the long one, four short ones and the one in the other direction.
  // One was declined and one accepted, which leaves the 4 that are still pending.
  EXPECT_EQ(ok("assistant_handoff_list", nullptr).as_array().size(), 4u);
}

// Groups: their shape, colour and members, and the summary the open shows.
TEST_F(PersonalAgentRulesTest, GroupsAreMadeOnlyInTheirShape) {
  start_desktop();
  const std::string assistant = open_assistant();
  const bj::object scout = resident("Scout");
  const std::string scout_id(scout.at("roleId").as_string());
  const bj::value project = scout.at("projectId");
  // A null colour leaves the key out and asks for the default, whereas a blank string is sent as
  // it is and must be refused.
  auto group = [&](bj::value name, bj::array members, bj::value host, bj::value color) {
    bj::object input{{"name", std::move(name)},
                     {"projectId", project},
                     {"memberRoleIds", std::move(members)},
                     {"hostRoleId", std::move(host)}};
    if (!color.is_null()) input["color"] = std::move(color);
    return bj::object{{"input", std::move(input)}};
  };
  const bj::array pair{bj::value(assistant), bj::value(scout_id)};
  // The rows vary one thing at a time against a valid group. In the first, the two members differ
  // only by blanks, so they must be trimmed before they are compared. The colour row shows that
  // names are case-sensitive.
  const struct {
    const char* what;
    bj::object args;
    std::string error;
  } refusals[] = {
      {"duplicate after trimming",
       group("Desk", bj::array{bj::value(scout_id), bj::value(" " + scout_id + " ")},
             bj::value(scout_id), nullptr),
       "assistant_group_invalid_input"},
      {"a host outside", group("Desk", pair, "nobody", nullptr), "assistant_group_invalid_input"},
      {"41 characters", group(bj::value(std::string(41, 'n')), pair, bj::value(scout_id), nullptr),
       "assistant_group_invalid_input"},
      {"a blank name", group(" ", pair, bj::value(scout_id), nullptr),
       "assistant_group_invalid_input"},
      {"Teal", group("Desk", pair, bj::value(scout_id), "Teal"), "assistant_group_invalid_input"},
      {"a blank colour", group("Desk", pair, bj::value(scout_id), " "),
       "assistant_group_invalid_input"},
      {"an unknown project",
       [&] {
         // Starts from valid arguments and swaps only the project, because the helper fills in
         // Scout's project by itself.
         bj::object a = group("Desk", pair, bj::value(scout_id), nullptr);
         a["input"].as_object()["projectId"] = "nope";
         return a;
       }(),
       "assistant_group_project_unavailable"},
  };
  for (const auto& r : refusals) {
    EXPECT_EQ(refused("assistant_group_create", r.args), r.error) << r.what;
  }
  // "é" takes two bytes in UTF-8, so this name has 40 characters in 80 bytes. It is accepted where
  // 41 plain letters are refused, so the limit counts characters and not bytes.
  std::string forty;
  for (int i = 0; i < 40; ++i) forty += "é";
  const bj::value desk =
      ok("assistant_group_create",
         group(bj::value(forty), pair, bj::value(" " + scout_id + " "), " teal "));
  ASSERT_TRUE(desk.is_object()) << bj::serialize(desk);
  EXPECT_EQ(desk.at("color"), "teal");
  EXPECT_EQ(desk.at("title"), bj::value(forty));
  // The whole object is compared, so a missing or additional key would fail too. The members keep
  // the order in which they were given, and the host id is stored without its blanks.
  EXPECT_EQ(desk.at("group"), (bj::object{{"hostRoleId", scout_id},
                                          {"lanes", bj::array{}},
                                          {"ledgerId", nullptr},
                                          {"mailboxInstanceId", nullptr},
                                          {"memberRoleIds", pair}}));
  EXPECT_EQ(desk.at("summary"), bj::value("Group chat of the user's assistants in the project " +
                                          std::string(scout.at("projectName").as_string())));
  const bj::value plain =
      ok("assistant_group_create", group("Two", pair, bj::value(scout_id), nullptr));
  // A group made without a colour gets violet.
  EXPECT_EQ(plain.at("color"), "violet");
  EXPECT_NE(plain.at("roleId"), desk.at("roleId"));
  // A group has a role id of its own, so it could be named as a member. The other member and the
  // host are valid here, which leaves the nested group as the reason for the refusal.
  EXPECT_EQ(refused("assistant_group_create",
                    group("Nest", bj::array{desk.at("roleId"), bj::value(scout_id)},
                          bj::value(scout_id), nullptr)),
            "assistant_group_member_unavailable");
}

// The sessions the interface looks into for each agent's artifacts.
TEST_F(PersonalAgentRulesTest, ArtifactSourcesNameTheNewestSessions) {
  start_desktop();
  const std::string assistant = open_assistant();
  const bj::object scout = resident("Scout");
  const std::string scout_id(scout.at("roleId").as_string());
  const std::string gone(resident("Gone").at("roleId").as_string());
  // An archived resident must drop out of the sources, so one is made and archived before they are
  // read.
  ok("resident_role_archive", bj::object{{"roleId", gone}});
  const std::string base = "personal-agent:" + assistant;
  // Twelve conversations, one second apart. The id is the loop counter as 32 hex digits, so a
  // higher id is a newer thread: counter 11 ends in "b" and is dated 10:00:11.
  for (int i = 0; i < 12; ++i) {
    // Room for 32 digits and the terminating zero.
    char hex[33];
    std::snprintf(hex, sizeof hex, "%032x", i);
    thread(base + ":c:" + hex, std::nullopt, "user",
           "2026-01-01T10:00:" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".000Z");
  }
  // Dated half a second after conversation 9 and half a second before conversation 10, so the
  // default session's place shows whether it is sorted by time like the rest.
  thread(base, std::nullopt, "user", "2026-01-01T10:00:09.500Z");
  const bj::value sources = ok("assistant_artifact_sources", nullptr);
  ASSERT_TRUE(sources.is_array()) << bj::serialize(sources);
  std::map<std::string, bj::array> by_role;
  for (const bj::value& s : sources.as_array()) {
    by_role[std::string(s.at("roleId").as_string())] = s.at("sessionIds").as_array();
  }
  EXPECT_FALSE(by_role.contains(gone));
  ASSERT_TRUE(by_role.contains(scout_id));
  // Scout has no thread at all and is still listed, with its default session as the only entry.
  EXPECT_EQ(by_role[scout_id], bj::array{bj::value("personal-agent:" + scout_id)});
  const bj::array& mine = by_role[assistant];
  // Of the 13 threads the newest 8 are named. They start with conversations 11 and 10, then the
  // default session from 10:00:09.5, then conversation 9.
  ASSERT_EQ(mine.size(), 8u);
  EXPECT_EQ(mine[0], bj::value(base + ":c:0000000000000000000000000000000b"));
  EXPECT_EQ(mine[2], bj::value(base));
  EXPECT_EQ(mine[3], bj::value(base + ":c:00000000000000000000000000000009"));
  // An agent without a project is no source.
  sql("UPDATE company_roles SET config_json = json_set(config_json, '$.personalAgent.projectId', "
      "' ') WHERE id = '" +
      scout_id + "'");
  // The project id was set to a single blank, and a blank one counts as no project. The agent is
  // left out altogether rather than listed with an empty set of sessions.
  const bj::value without = ok("assistant_artifact_sources", nullptr);
  for (const bj::value& s : without.as_array()) {
    EXPECT_NE(s.at("roleId"), bj::value(scout_id));
  }
}

// Pausing and resuming with the resident's scheduled task and its scheduled jobs; the settings
// that any agent takes.
TEST_F(PersonalAgentRulesTest, APauseHoldsTheScheduleAndItsJobs) {
  start_desktop();
  const std::string assistant = open_assistant();
  const bj::object scout = resident("Scout", {{"cadence", "hourly"}, {"timezone", "  "}});
  const std::string id(scout.at("roleId").as_string());
  const bj::value task_id = scout.at("scheduledTaskId");
  const std::string other(resident("Other").at("roleId").as_string());
  // Each run gets its own request id, so three scheduled jobs are queued. The user's own request
  // is queued after them.
  for (int i = 0; i < 3; ++i) {
    ok("scheduled_task_run_now",
       bj::object{{"taskId", task_id}, {"requestId", "run-" + std::to_string(i)}});
  }
  ok("personal_agent_job_enqueue", bj::object{{"request", "mine"}, {"clientRequestId", "bar-1"}});
  // The claim takes a scheduled job, so the pause below meets the situation it needs: one
  // scheduled job running, two waiting, and one waiting job that the user asked for.
  const bj::value claimed = ok("personal_agent_job_claim", bj::object{{"pageInstanceId", "p"}});
  ASSERT_TRUE(claimed.is_object()) << bj::serialize(claimed);
  EXPECT_EQ(claimed.at("source"), "schedule");
  // The resident's task asks for its check with its mission; a blank timezone is none.
  EXPECT_EQ(claimed.at("requestText"), "Do your scheduled check now. Your standing mission:\nkeep watch");
  EXPECT_EQ(claimed.at("sourceRef"), bj::value("scheduled-task:" + std::string(task_id.as_string())));
  // Joins five columns into one text so that a single query checks them all. IFNULL is needed
  // because joining NULL gives NULL, which would hide the other four. The hourly cadence is stored
  // as an interval of "1h".
  EXPECT_EQ(scalar("SELECT IFNULL(timezone, 'none') || ' ' || schedule_type || ' ' || "
                   "schedule_value || ' ' || backend || ' ' || target_kind FROM scheduled_tasks "
                   "WHERE id = '" +
                   std::string(task_id.as_string()) + "'"),
            "none interval 1h nuvra_local chat");
  // Null leaves the ids out, which means everybody. An empty array is sent as it is and means
  // nobody, so the two must not be mixed up.
  auto pause = [&](bj::value ids, bool paused) {
    bj::object input{{"paused", paused}};
    if (!ids.is_null()) input["roleIds"] = std::move(ids);
    return ok("assistant_set_paused", bj::object{{"input", std::move(input)}});
  };
  auto task_status = [&] {
    return scalar("SELECT status FROM scheduled_tasks WHERE id = '" +
                  std::string(task_id.as_string()) + "'");
  };
  std::size_t cursor = 0;
  const bj::value paused = pause(bj::array{bj::value(id)}, true);
  ASSERT_EQ(paused.as_array().size(), 1u);
  EXPECT_EQ(paused.at(0).at("result"), "paused");
  // Only the two waiting jobs count as cancelled. The running one is reported separately by
  // stoppedRun, and the event looked for below asks for it to be stopped.
  EXPECT_EQ(paused.at(0).at("cancelledJobs"), 2);
  EXPECT_EQ(paused.at(0).at("stoppedRun"), true);
  EXPECT_EQ(paused.at(0).at("title"), "Scout");
  EXPECT_EQ(task_status(), "paused");
  auto stop = channel(0).next_from(cursor, [](const bj::object& o) {
    const bj::value* event = o.if_contains("event");
    return event && *event == "personal-agent-job-stop";
  });
  ASSERT_TRUE(stop);
  EXPECT_NE(bj::serialize(*stop).find(std::string(claimed.at("id").as_string())),
            std::string::npos);
  // The job list must agree with the answer: two jobs cancelled with the pause as their outcome
  // code, and the user's own request still queued.
  int cancelled = 0;
  for (const bj::value& j : jobs()) {
    if (j.at("status") == "cancelled") {
      ++cancelled;
      EXPECT_EQ(j.at("outcomeCode"), "assistant_paused");
    }
    if (j.at("source") == "work_bar") {
      EXPECT_EQ(j.at("status"), "queued");
    }
  }
  EXPECT_EQ(cancelled, 2);
  EXPECT_EQ(pause(bj::array{bj::value(id)}, true).at(0).at("result"), "already_paused");

  // Resuming everybody restores what the pause paused.
  const bj::value resumed = pause(nullptr, false);
  // Scout is the only one that was paused, so any other assistant in the answer has to say it was
  // already running.
  for (const bj::value& o : resumed.as_array()) {
    EXPECT_EQ(o.at("result"), o.at("roleId") == bj::value(id) ? "resumed" : "already_running")
        << bj::serialize(o);
  }
  EXPECT_EQ(task_status(), "active");
  // A task the user paused stays paused for everybody, not for the one named.
  sql("UPDATE scheduled_tasks SET status = 'paused' WHERE id = '" +
      std::string(task_id.as_string()) + "'");
  pause(bj::array{bj::value(id)}, true);
  // The schedule was already paused when the assistant was, so the stored note says that this
  // pause did not stop it. The resume for everybody relies on that note to leave the schedule
  // alone.
  EXPECT_EQ(bj::parse(scalar("SELECT json_extract(config_json, '$.personalAgent.paused') FROM "
                             "company_roles WHERE id = '" +
                             id + "'"))
                .at("pausedSchedule"),
            false);
  EXPECT_EQ(pause(nullptr, false).at(0).at("result"), "schedule_kept_paused");
  EXPECT_EQ(pause(bj::array{bj::value(id)}, false).at(0).at("result"), "resumed");
  EXPECT_EQ(task_status(), "active");

  // Named ids: each once, in byte order; an id that is no resident or group stays in the
  // answer as a failure, never as an empty success.
  auto outcome = [](const std::string& role, std::string title, std::string result,
                    bj::value error) {
    // Spells out all the keys of one answer row. The counts are fixed at 0 and false because none
    // of the cases below has a job to cancel or a run to stop.
    return bj::value(bj::object{{"roleId", role},
                                {"title", std::move(title)},
                                {"result", std::move(result)},
                                {"cancelledJobs", 0},
                                {"stoppedRun", false},
                                {"error", std::move(error)}});
  };
  const struct {
    const char* what;
    std::vector<std::string> ids;
    bool paused;
    std::vector<bj::value> outcomes;
  } named[] = {
      {"an unknown id",
       {"no-such-role"},
       true,
       {outcome("no-such-role", "", "failed", "assistant_not_found")}},
      {"the personal assistant",
       {assistant},
       true,
       {outcome(assistant, "", "failed", "assistant_not_pausable")}},
      {"repeats and strangers",
       {other, "zz-nobody", assistant, other, id},
       false,
       {outcome(other, "Other", "already_running", nullptr),
        outcome("zz-nobody", "", "failed", "assistant_not_found"),
        outcome(assistant, "", "failed", "assistant_not_pausable"),
        outcome(id, "Scout", "already_running", nullptr)}},
      {"an empty list", {}, true, {}},
  };
  for (const auto& n : named) {
    bj::array ids;
    for (const std::string& i : n.ids) ids.emplace_back(i);
    std::vector<bj::value> want = n.outcomes;
    // Role ids are made at run time, so their order is not known when the table is written. The
    // expected rows are sorted by the bytes of the id before the whole array is compared, order
    // included.
    std::sort(want.begin(), want.end(), [](const bj::value& l, const bj::value& r) {
      return l.at("roleId").as_string() < r.at("roleId").as_string();
    });
    EXPECT_EQ(pause(std::move(ids), n.paused), bj::value(bj::array(want.begin(), want.end())))
        << n.what;
    // The manager audit line names each assistant with its outcome, in the answer's order.
    std::string entries;
    // Builds the list as "id:result" pairs with commas between them. For the empty list it stays
    // empty, so the audit line ends directly after "assistants=".
    for (const bj::value& o : want) {
      if (!entries.empty()) entries += ",";
      entries +=
          std::string(o.at("roleId").as_string()) + ":" + std::string(o.at("result").as_string());
    }
    const std::string audit =
        testing::read_file(data_dir() / "observability" / "logs" / "manager-audit.log");
    // The log grows with each pause command, including those made earlier in this test. Only its
    // end is compared, so this must be read before the next command adds a line.
    EXPECT_TRUE(audit.ends_with(std::string("[personal_agent.assistant_pause] paused=") +
                                (n.paused ? "true" : "false") + ", assistants=" + entries + "\n"))
        << n.what << "\n"
        << audit;
  }
  // The assistant was named in two of the cases above, once to pause and once to resume. Both
  // attempts failed, and neither may leave a mark in its configuration.
  EXPECT_FALSE(
      bj::parse(scalar("SELECT config_json FROM company_roles WHERE id = '" + assistant + "'"))
          .at("personalAgent")
          .as_object()
          .contains("paused"));
  const std::string audit =
      testing::read_file(data_dir() / "observability" / "logs" / "manager-audit.log");
  EXPECT_NE(audit.find("[personal_agent.assistant_pause] paused=true, assistants=\n"),
            std::string::npos)
      << audit;

  // Approval mode and command target: exact values, checked before the role is looked up.
  const struct {
    const char* command;
    const char* key;
    const char* value;
    std::string error;
  } settings[] = {
      {"assistant_set_approval_mode", "mode", "Full_access", "assistant_approval_mode_invalid"},
      {"assistant_set_approval_mode", "mode", "", "assistant_approval_mode_invalid"},
      {"assistant_set_command_target", "target", "HOST", "assistant_command_target_invalid"},
      {"assistant_set_command_target", "target", "vm", "personal_agent_scope_unavailable"},
  };
  // The role does not exist in any of these rows. Bad values still get the error for the value,
  // and only the valid "vm" gets far enough to be refused for its role, which shows the order of
  // the two checks.
  for (const auto& s : settings) {
    EXPECT_EQ(refused(s.command, bj::object{{"roleId", "nobody"}, {s.key, s.value}}), s.error)
        << s.command << " " << s.value;
  }
  // An accepted setting answers with the value it stored. The open that follows reads both back,
  // so the answer is not taken on its word alone.
  EXPECT_EQ(ok("assistant_set_command_target", bj::object{{"roleId", id}, {"target", "vm"}}), "vm");
  EXPECT_EQ(ok("assistant_set_approval_mode", bj::object{{"roleId", id}, {"mode", "ask"}}), "ask");
  const bj::value opened = ok("personal_agent_open", bj::object{{"roleId", id}});
  EXPECT_EQ(opened.at("commandTarget"), "vm");
  EXPECT_EQ(opened.at("approvalMode"), "ask");
}

}  // namespace
}  // namespace nuvra
