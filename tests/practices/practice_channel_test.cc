// Practices as the assistant page drives them on head-less nuvra_desktop: proposed from the
// personal assistant's turns, confirmed with an edit, revised, published again after a switch
// to Chinese and archived, with SKILL.md and PRACTICES.md read back byte for byte.
#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "testing/desktop_channel_fixture.h"
#include "testing/files.h"
#include "utils/time.h"

namespace nuvra {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// Each test drives one head-less desktop over temporary folders, sending commands through ok(),
// whose reply it inspects, or refused(), whose error text it compares. SetUp fixes the
// environment, start_desktop launches the program, and open_assistant must follow before any
// proposal, because it fills the role id that scope() and propose() send. From there a draft id
// leads to a published skill id, and that id to the files on disk. Steps within a test build on
// the drafts and practices left by earlier ones, so moving or adding a command can change later
// counts and expected texts.
constexpr std::string_view kNoteEn =
    "The user confirmed this way of working; follow it, and when it conflicts with what the user "
    "asks now, do what they ask.";
// The language decides which of the two notes is written. PRACTICES.md repeats the note after each
// practice, so the expected text for two practices holds it twice.
constexpr std::string_view kNoteZh =
    "这是用户确认过的做法，按它做；和用户这次说的冲突时，以用户为准。";

// Adds to the desktop fixture what the practice commands need: an assistant with citable turns, a
// shorthand for chat proposals, and the paths of the two kinds of file that publishing writes.
class PracticeChannelTest : public testing::DesktopChannelTest {
 protected:
  PracticeChannelTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}

  // The base class goes first, then the variables, and the tests launch the program only after
  // that: a process receives its environment at launch, so a later env_.set needs a restart to
  // count. UTC keeps calendar days independent of the machine's own zone, and en_US gives the
  // English wording expected before the switch.
  void SetUp() override {
    DesktopChannelTest::SetUp();
    env_.set("TZ", "UTC");
    env_.set("NUVRA_LOCALE", "en_US.UTF-8");
  }

  // The assistant's conversation with two assistant turns in it.
  void open_assistant() {
    const bj::value opened = ok("personal_agent_open", bj::object{});
    // A failed ASSERT leaves only this helper, not the test that called it; role_ would then stay
    // empty and the later commands would run with an empty scope id.
    ASSERT_TRUE(opened.is_object());
    role_ = std::string(opened.at("roleId").as_string());
    title_ = std::string(opened.at("title").as_string());
    const std::string session(opened.at("sessionId").as_string());
    session_ = session;
    // The thread takes the session id as its own id, so the messages below and those added later
    // by the tests join it through threadId.
    ok("upsert_chat_thread",
       bj::object{{"input", bj::object{{"threadId", session},
                                       {"sourceSessionKey", session},
                                       {"source", "chat_v2"},
                                       {"title", "Talk"},
                                       {"pinned", false},
                                       {"status", "active"}}}});
    // These two ids are the turns the proposals cite as evidence, and a1 is also the one read back
    // as text.
    for (const char* id : {"a1", "a2"}) {
      bj::value m = message(id, "assistant", "complete",
                            bj::array{bj::object{{"type", "text"}, {"text", "done"}}});
      // message() is given no thread, so the thread id is written into the built value before it
      // is sent.
      m.as_object()["input"].as_object()["threadId"] = session;
      ok("append_chat_message", m);
    }
  }

  // Built from role_ at each call, so it is usable only after open_assistant.
  bj::object scope() const { return {{"kind", "role"}, {"id", role_}}; }

  // Returns the id of the stored draft, which confirm and dismiss take, or an empty string when
  // the reply is no object. Origin and session are fixed; the caller varies the turn, because
  // drafts are limited per turn.
  std::string propose(std::string turn, bj::object draft) {
    const bj::value made =
        ok("practice_propose", bj::object{{"request", bj::object{{"scope", scope()},
                                                                 {"origin", "chat"},
                                                                 {"sessionId", "s"},
                                                                 {"turnId", turn},
                                                                 {"draft", draft}}}});
    return made.is_object() ? std::string(made.at("id").as_string()) : "";
  }

  // The skill id doubles as the folder name, so a revision that keeps its id is read from the same
  // path as the practice it revises.
  fs::path skill_md(const std::string& id) const {
    return data_dir() / "components" / "skills" / id / "SKILL.md";
  }
  // PRACTICES.md beside the assistant's MEMORY.md, wherever its workspace lies.
  // Other roles have a MEMORY.md too: the practices file is the one beside the role folder
  // that has one, else beside the first MEMORY.md found.
  fs::path practices_md() const {
    // The walk has no fixed order, so with several MEMORY.md files and no practices file yet, the
    // fallback is whichever came first and need not exist. With no MEMORY.md at all the path stays
    // empty, which the caller asserts against.
    fs::path first;
    for (const auto& e : fs::recursive_directory_iterator(temp_path())) {
      if (e.path().filename() != "MEMORY.md") continue;
      const fs::path practices = e.path().parent_path() / "PRACTICES.md";
      if (fs::exists(practices)) return practices;
      if (first.empty()) first = practices;
    }
    return first;
  }

  std::string role_;
  // Heads PRACTICES.md, so the expected texts are built from it instead of a fixed name.
  std::string title_;
  // The thread that really holds the messages; proposals carry the plain session \"s\" instead.
  std::string session_;
};

// One practice is followed from draft to archive, with a second one joining after the restart. The
// ids and file texts saved on the way are what later steps compare against, so the order matters.
TEST_F(PracticeChannelTest, ProposedConfirmedRevisedAndArchivedInTwoLanguages) {
  start_desktop();
  open_assistant();

  // The evidence has a repeat and a leading space on purpose: \"a1\", \"a1\", \" a2\" must come
  // back from the confirmation as a1, a2, trimmed and with the duplicate dropped.
  const std::string first = propose(
      "t1", {{"title", "Check links"}, {"when", "before a report goes out"},
             {"steps", bj::array{"open each link"}}, {"evidence", bj::array{"a1", "a1", " a2"}}});
  ASSERT_FALSE(first.empty());
  // The edit's title and checks are taken; its evidence is not.
  const bj::value published = ok(
      "practice_confirm",
      bj::object{{"draftId", first},
                 {"edited", bj::object{{"title", "Check \"every\" link"},
                                       {"when", "before a report goes out"},
                                       {"steps", bj::array{"open each link", "fix broken ones"}},
                                       {"checks", bj::array{"no link 404s"}},
                                       {"evidence", bj::array{"zzz"}}}}});
  ASSERT_TRUE(published.is_object());
  const std::string id(published.at("skillId").as_string());
  EXPECT_EQ(published.at("evidence"), (bj::array{"a1", "a2"}));
  // Title and when text are joined by a dash in the description, where the quotes around \"every\"
  // are escaped because the value itself is quoted. The heading below carries the same title with
  // its quotes bare.
  const std::string english =
      "---\nname: " + id +
      "\ndescription: \"Check \\\"every\\\" link — before a report goes out\"\ncategory: "
      "practice\n---\n<!-- nuvra:practice v1 -->\n# Check \"every\" link\n\n**When to use**: "
      "before a report goes out\n\n## How to do it\n1. open each link\n2. fix broken ones\n\n## "
      "Check before delivering\n- no link 404s\n\n" +
      std::string(kNoteEn) + "\n";
  EXPECT_EQ(testing::read_file(skill_md(id)), english);
  // Looked up only after the first publication, so the search can find the file itself. The path
  // is kept for the whole test, as the restart keeps the same folders.
  const fs::path practices = practices_md();
  ASSERT_FALSE(practices.empty());
  // Cutting at the first \"# Check\" drops the front matter and the marker and keeps the rest,
  // note included. The \"## Check before delivering\" heading would match too, but it comes later
  // in the text.
  EXPECT_EQ(testing::read_file(practices),
            "<!-- nuvra:practice v1 -->\n# " + title_ + " — Practices\n\n" +
                english.substr(english.find("# Check")));

  // A revision keeps the skill id; the same words again are refused and the draft stays.
  const std::string same = propose(
      "t2", {{"title", "Check \"every\" link"}, {"when", "before a report goes out"},
             {"steps", bj::array{"open each link", "fix broken ones"}},
             {"checks", bj::array{"no link 404s"}}, {"evidence", bj::array{"a2"}},
             {"revises", id}});
  EXPECT_EQ(refused("practice_confirm", bj::object{{"draftId", same}}),
            "practice_unchanged: the revision says the same as the practice it revises");
  // The same draft id works again because the refusal kept the draft. The edit leaves out the
  // checks as well as the second step, and both go: the PRACTICES.md compared further down has no
  // checks section for this practice.
  const bj::value revised = ok(
      "practice_confirm",
      bj::object{{"draftId", same},
                 {"edited", bj::object{{"title", "Check \"every\" link"},
                                       {"when", "before a report goes out"},
                                       {"steps", bj::array{"open each link"}}}}});
  EXPECT_EQ(revised.at("skillId").as_string(), id);
  const bj::value listed = ok("practice_list", bj::object{{"scope", scope()}});
  // One entry, not two: the revision replaces the earlier one in the listing, and the matching
  // revisionRef shows that it is the new one that is listed.
  ASSERT_EQ(listed.at("published").as_array().size(), 1u);
  EXPECT_EQ(listed.at("published").as_array()[0].at("revisionRef"), revised.at("revisionRef"));
  EXPECT_TRUE(listed.at("drafts").as_array().empty());
  // A stored draft that leaves out its days and the lists that default to empty still lists,
  // with those keys written back as empty lists.
  bj::object stored{{"id", "pd-older"},    {"scope", scope()},
                    {"origin", "chat"},    {"sessionId", "s"},
                    {"turnId", "t0"},      {"title", "Older draft"},
                    {"when", "sometimes"}, {"steps", bj::array{"go"}},
                    {"revises", nullptr},  {"createdAt", "2026-01-01T00:00:00Z"}};
  // The file is put in place while the program runs, so it can appear in the next listing only if
  // drafts are read from disk at the request.
  testing::write_file(data_dir() / "state" / "practices" / "drafts" / "pd-older.json",
                      bj::serialize(stored));
  const bj::array old_drafts =
      ok("practice_list", bj::object{{"scope", scope()}}).at("drafts").as_array();
  ASSERT_EQ(old_drafts.size(), 1u);
  EXPECT_EQ(old_drafts[0].at("title"), "Older draft");
  EXPECT_EQ(old_drafts[0].at("evidenceDays"), bj::array{});
  EXPECT_EQ(old_drafts[0].at("checks"), bj::array{});
  EXPECT_EQ(old_drafts[0].at("evidence"), bj::array{});
  // Takes the hand-written draft away again, which also shows that it can be dismissed by its id
  // like a proposed one.
  EXPECT_EQ(ok("practice_dismiss", bj::object{{"draftId", "pd-older"}}), true);
  // Kept to prove, after the switch to Chinese, that publishing another practice leaves this
  // file's bytes alone.
  const std::string revised_md = testing::read_file(skill_md(id));
  EXPECT_EQ(revised_md.find("fix broken ones"), std::string::npos);

  // In Chinese the next publication writes Chinese, and PRACTICES.md renders every practice in
  // Chinese; the English SKILL.md stays as it was published.
  ::kill(pid_, SIGKILL);
  (void)testing::wait_exit_code(pid_);
  // The process has been waited for, so its number may be given to another one; clearing it keeps
  // a stale pid from being used.
  pid_ = -1;
  env_.set("NUVRA_LOCALE", "zh_CN.UTF-8");
  start_desktop();
  // The role id from the first run still holds, as the data directory outlives the restart. The
  // title has four characters, the fewest the title limit allows.
  const std::string second = propose(
      "t3", {{"title", "命名文件"}, {"when", "保存交付物的时候"},
             {"steps", bj::array{"用日期开头"}}, {"evidence", bj::array{"a2"}}});
  const bj::value chinese = ok("practice_confirm", bj::object{{"draftId", second}});
  const std::string id2(chinese.at("skillId").as_string());
  // No checks were given, so the section for them is left out entirely instead of standing empty.
  EXPECT_EQ(testing::read_file(skill_md(id2)),
            "---\nname: " + id2 +
                "\ndescription: \"命名文件 — 保存交付物的时候\"\ncategory: practice\n---\n"
                "<!-- nuvra:practice v1 -->\n# 命名文件\n\n**什么时候用**: 保存交付物的时候\n\n"
                "## 做法\n1. 用日期开头\n\n" +
                std::string(kNoteZh) + "\n");
  EXPECT_EQ(testing::read_file(skill_md(id)), revised_md);
  const std::string both = testing::read_file(practices);
  // The practice published last comes first. Only the headings and the note change language; the
  // user's own words, such as \"before a report goes out\", stay as they were written.
  EXPECT_EQ(both,
            "<!-- nuvra:practice v1 -->\n# " + title_ + " — 做法\n\n# 命名文件\n\n"
            "**什么时候用**: 保存交付物的时候\n\n## 做法\n1. 用日期开头\n\n" +
                std::string(kNoteZh) +
                "\n\n# Check \"every\" link\n\n**什么时候用**: before a report goes out\n\n"
                "## 做法\n1. open each link\n\n" +
                std::string(kNoteZh) + "\n");

  // Archived practices leave their folders but not the listing or PRACTICES.md.
  EXPECT_EQ(ok("practice_archive", bj::object{{"scope", scope()}, {"skillId", id}}), true);
  // Archiving again is no error: true tells that something changed, false that the practice was
  // already archived.
  EXPECT_EQ(ok("practice_archive", bj::object{{"scope", scope()}, {"skillId", id}}), false);
  EXPECT_EQ(ok("practice_archive", bj::object{{"scope", scope()}, {"skillId", id2}}), true);
  EXPECT_TRUE(ok("practice_list", bj::object{{"scope", scope()}}).at("published").as_array().empty());
  // With nothing left to list the file is rewritten, not deleted: the heading stays, followed by
  // one sentence and no final newline.
  EXPECT_EQ(testing::read_file(practices),
            "<!-- nuvra:practice v1 -->\n# " + title_ + " — 做法\n\n还没有做法。");
  EXPECT_TRUE(fs::exists(skill_md(id)));
}

// The limits of proposals, the readers of the records, turns read back, the review switches
// and read-only mode, case by case.
TEST_F(PracticeChannelTest, ProposalsKeepTheirLimitsAndTheRecordsTheirShape) {
  start_desktop();
  open_assistant();
  // Takes the draft as any JSON value, so that a case can send the array form or a malformed draft
  // in place of an object.
  auto request = [&](std::string origin, std::string turn, bj::value draft) {
    return bj::object{{"request", bj::object{{"scope", scope()},
                                             {"origin", std::move(origin)},
                                             {"sessionId", "s"},
                                             {"turnId", std::move(turn)},
                                             {"draft", std::move(draft)}}}};
  };
  // The defaults make a draft that passes, so each refusal below comes from the one thing its case
  // changes. \"Four\" is just long enough as a title, \"Tri\" one character too short.
  auto draft = [](std::string title, bj::value steps = bj::array{"do it"},
                  bj::value evidence = bj::array{"a1"}) {
    return bj::object{{"title", std::move(title)},
                      {"when", "whenever it applies"},
                      {"steps", std::move(steps)},
                      {"evidence", std::move(evidence)}};
  };
  // Two stages refuse a request. Reading its shape fails with this prefix; a request that reads
  // well but breaks a limit fails with a practice_ code instead.
  const std::string reader = "invalid args `request` for command `practice_propose`: ";
  // Ids m0 to m8, one more than the eight turns a draft may cite.
  bj::array nine;
  for (int i = 0; i < 9; ++i) nine.emplace_back("m" + std::to_string(i));
  // The label in `what` is printed on a mismatch, since the loop below reports the same source
  // line for every case.
  const struct {
    const char* what;
    bj::object args;
    std::string error;
  } refusals[] = {
      {"an unknown origin", request("bot", "t", draft("Four")),
       reader + "unknown variant `bot`, expected `review` or `chat`"},
      {"null steps", request("chat", "t", draft("Four", nullptr)),
       reader + "invalid type: null, expected a sequence"},
      {"a short title", request("chat", "t", draft("Tri")),
       "practice_title_length: title must be 4–80 characters"},
      {"no steps", request("chat", "t", draft("Four", bj::array{})),
       "practice_steps_count: give 1–12 steps"},
      // The array form may stop after the title and the when text; validation then refuses.
      {"a draft of its title and when only",
       request("chat", "t", bj::array{"Four words", "whenever it applies"}),
       "practice_steps_count: give 1–12 steps"},
      {"a draft of its title only", request("chat", "t", bj::array{"Four words"}),
       reader + "invalid length 1, expected struct PracticeDraftInput with 6 elements"},
      {"nine turns", request("chat", "t", draft("Four", bj::array{"x"}, nine)),
       "practice_evidence_count: cite 1–8 turns"},
      {"a review of one day", request("review", "t", draft("Four")),
       "practice_evidence_too_thin: cite episodes from practice_episodes that happened on at "
       "least two different days"},
      {"an unknown revision",
       [&] {
         // The extra key needs statements, which an initializer cannot hold, so a lambda called on
         // the spot builds the request.
         bj::object d = draft("Four");
         d["revises"] = "practice-none";
         return request("chat", "t", d);
       }(),
       "practice_revises_unknown: revises must name one of this scope's practices"},
  };
  for (const auto& r : refusals) {
    EXPECT_EQ(refused("practice_propose", r.args), r.error) << r.what;
  }
  EXPECT_EQ(refused("practice_list", bj::object{{"scope", bj::object{{"kind", "team"}, {"id", "x"}}}}),
            "invalid args `scope` for command `practice_list`: unknown variant `team`, expected "
            "`role` or `project`");
  // This scope reads well, so its refusal is a bare code: the kind is known and the id is a
  // string, but one with a space in it. The cases around it fail in reading and name the argument.
  EXPECT_EQ(refused("practice_list", bj::object{{"scope", bj::object{{"kind", "role"}, {"id", "a b"}}}}),
            "practice_scope_invalid");
  EXPECT_EQ(refused("practice_list", bj::object{{"scope", "role"}}),
            "invalid args `scope` for command `practice_list`: invalid type: string \"role\", "
            "expected adjacently tagged enum PracticeScope");
  EXPECT_EQ(refused("practice_list", bj::object{{"scope", bj::object{{"kind", "role"}}}}),
            "invalid args `scope` for command `practice_list`: missing field `id`");

  // Three drafts of one turn; the fourth is refused whatever it says.
  for (int i = 0; i < 3; ++i) {
    ok("practice_propose", request("chat", "same", draft("Same turn " + std::to_string(i))));
  }
  EXPECT_EQ(refused("practice_propose", request("chat", "same", draft("Something else"))),
            "practice_turn_limit: at most 3 drafts per turn");
  // Ten pending drafts at most: the oldest leave first.
  for (int i = 0; i < 8; ++i) {
    // A turn id of its own for each keeps these clear of the per-turn limit. Three drafts and
    // eight make eleven, so one has to leave: \"Same turn 0\". Listed newest first, \"Later 7\" to
    // \"Later 0\" fill places 0 to 7, then come \"Same turn 2\" and \"Same turn 1\".
    ok("practice_propose", request("chat", "t" + std::to_string(i), draft("Later " + std::to_string(i))));
  }
  const bj::value listed = ok("practice_list", bj::object{{"scope", scope()}});
  // Refers into `listed`, a reply already received, so the proposals and dismissals below do not
  // alter it.
  const bj::array& drafts = listed.at("drafts").as_array();
  ASSERT_EQ(drafts.size(), 10u);
  EXPECT_EQ(drafts[0].at("title"), "Later 7");
  EXPECT_EQ(drafts[9].at("title"), "Same turn 1") << "the first draft left";
  EXPECT_TRUE(drafts[0].at("id").as_string().starts_with("pd-"));
  EXPECT_EQ(drafts[0].at("sessionId"), "s");
  // Only the first 240 characters of the session and 160 of the turn are kept.
  const bj::value long_ids = ok(
      "practice_propose",
      bj::object{{"request", bj::object{{"scope", scope()},
                                        {"origin", "chat"},
                                        {"sessionId", std::string(300, 's')},
                                        {"turnId", std::string(200, 't')},
                                        {"draft", draft("Long ids")}}}});
  EXPECT_EQ(long_ids.at("sessionId").as_string().size(), 240u);
  EXPECT_EQ(long_ids.at("turnId").as_string().size(), 160u);
  // The proposal named no revision, yet the key is present as null; at() would throw if it were
  // left out.
  EXPECT_EQ(drafts[0].at("revises"), nullptr);

  // Dismissing needs a well-formed id, not an existing draft; confirming needs both.
  EXPECT_EQ(ok("practice_dismiss", bj::object{{"draftId", "pd-gone"}}), true);
  // A malformed id gets the same code as a missing draft does in the confirmation below.
  EXPECT_EQ(refused("practice_dismiss", bj::object{{"draftId", "pd gone"}}), "practice_not_found");
  EXPECT_EQ(refused("practice_confirm", bj::object{{"draftId", "pd-gone"}}), "practice_not_found");
  // A null edit counts as no edit: the draft is published in its own words.
  const bj::value plain = ok("practice_confirm", bj::object{{"draftId", drafts[0].at("id")},
                                                            {"edited", nullptr}});
  EXPECT_EQ(plain.at("title"), "Later 7");
  EXPECT_EQ(plain.at("steps"), bj::array{"do it"});

  // Turns read back: an assistant turn of the scope, never a user's.
  const std::string turn(
      ok("practice_turn_read", bj::object{{"scope", scope()}, {"messageId", "a1"}}).as_string());
  EXPECT_TRUE(turn.starts_with("Turn a1 on ")) << turn;
  EXPECT_NE(turn.find("\nThe answer: done"), std::string::npos) << turn;
  // The user's message goes into the same thread as a1, so its refusal rests on who wrote it and
  // not on where it lies.
  bj::value user = message("u1", "user", "complete", bj::array{bj::object{{"type", "text"}, {"text", "hi"}}});
  user.as_object()["input"].as_object()["threadId"] = session_;
  ok("append_chat_message", user);
  EXPECT_EQ(refused("practice_turn_read", bj::object{{"scope", scope()}, {"messageId", "u1"}}),
            "practice_turn_unknown");

  // The review switches; a role that is no personal agent is refused.
  EXPECT_EQ(ok("assistant_set_practice_review", bj::object{{"roleId", " "}, {"enabled", false}}),
            false);
  EXPECT_EQ(ok("personal_agent_open", bj::object{}).at("practiceReview"), false);
  EXPECT_EQ(refused("assistant_set_practice_review", bj::object{{"roleId", "nobody"}, {"enabled", true}}),
            "personal_agent_scope_unavailable");
  EXPECT_EQ(ok("assistant_set_project_practice_review", bj::object{{"enabled", false}}), false);

  // Read-only: the changes are refused, the reads still answer.
  const auto mode = data_dir() / "state" / "operations" / "system-mode.json";
  // Written under the running program and obeyed by the very next command, so the mode is not
  // something fixed at launch.
  testing::write_file(mode, R"({"readOnly":true})");
  // This message is Chinese although the program runs in en_US: it does not follow the language as
  // the practice files do.
  EXPECT_EQ(refused("practice_propose", request("chat", "ro", draft("Read only"))),
            "当前处于只读模式，已阻止写操作: practices.propose");
  // Outside read-only mode a well-formed id is dismissed with true even when no such draft exists,
  // so this refusal comes from the mode alone.
  EXPECT_EQ(refused("practice_dismiss", bj::object{{"draftId", "pd-x"}}),
            "当前处于只读模式，已阻止写操作: practices.dismiss");
  EXPECT_TRUE(ok("practice_list", bj::object{{"scope", scope()}}).is_object());
  EXPECT_TRUE(ok("practice_episodes", bj::object{{"scope", scope()}}).is_array());
  EXPECT_TRUE(ok("practice_turn_read", bj::object{{"scope", scope()}, {"messageId", "a1"}}).is_string());
  fs::remove(mode);
}

// The review's episodes of the assistant's chats: a tool failing the same way on two days is
// one episode, newest message first, written with the record's keys in order.
TEST_F(PracticeChannelTest, EpisodesOfTheAssistantsChats) {
  start_desktop();
  open_assistant();
  // The review reads the threads the assistant's runtime keeps.
  ok("upsert_chat_thread", bj::object{{"input", bj::object{{"threadId", session_},
                                                           {"sourceSessionKey", session_},
                                                           {"source", "nuvra_runtime"},
                                                           {"title", "Talk"},
                                                           {"pinned", false},
                                                           {"status", "active"}}}});
  // Whole seconds let the times survive being written as text and compared again as text.
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  std::string times[2];
  std::string days[2];
  for (int i = 0; i < 2; ++i) {
    // Index 0 lies 48 hours back and index 1 lies 24, so f1 is the older message and the two fall
    // on different UTC days.
    times[i] = format_rfc3339(now - std::chrono::hours(24 * (2 - i)));
    // The first ten characters of an RFC 3339 time are its date, as in 2026-01-01.
    days[i] = times[i].substr(0, 10);
  }
  const char* ids[] = {"f1", "f2"};
  for (int i = 0; i < 2; ++i) {
    // Tool name and error text are the same in both messages, which is what joins them into one
    // episode. The fingerprint keeps connection_refused without the \"Error: \" before it.
    bj::value m = message(ids[i], "assistant", "complete",
                          bj::array{bj::object{{"toolName", "web_fetch"},
                                               {"state", "output-error"},
                                               {"errorText", "Error: connection_refused"}}});
    m.as_object()["input"].as_object()["threadId"] = session_;
    // Set by hand so that the failures lie on two days, although both messages are sent within
    // moments.
    m.as_object()["input"].as_object()["createdAt"] = times[i];
    ok("append_chat_message", m);
  }
  // Compared as text because equality of Boost.JSON objects ignores the order of keys, and the
  // order is part of what is checked.
  const std::string answer =
      bj::serialize(ok("practice_episodes", bj::object{{"scope", scope()}}));
  // The two lists run in opposite directions: messageIds from f2 back to f1, days from the older
  // to the newer. latestAt is the time of f2. The finished turns a1 and a2 hold no tool failure
  // and add no episode.
  EXPECT_EQ(answer, R"([{"fingerprint":"tool:web_fetch:connection_refused","kind":"tool_failed",)"
                    R"("messageIds":["f2","f1"],"days":[")" +
                        days[0] + R"(",")" + days[1] + R"("],"latestAt":")" + times[1] +
                        R"(","covered":false}])");
  const struct {
    bj::object scope;
    std::string error;
  } refusals[] = {
      {{{"kind", "team"}, {"id", role_}}, "invalid args `scope` for command `practice_episodes`"},
      {{{"kind", "project"}, {"id", "no-such-project"}}, "practice_scope_unavailable"},
  };
  for (const auto& r : refusals) {
    const std::string error = refused("practice_episodes", bj::object{{"scope", r.scope}});
    // Only the start is compared, so a case can give the stable beginning of a longer message; on
    // a mismatch the whole text is printed.
    EXPECT_EQ(error.substr(0, r.error.size()), r.error) << error;
  }
}

}  // namespace
}  // namespace nuvra
