// Readers of the personal-agent object, the personal assistant's provisioning, opening with its
// workspace files, sessions and new conversations.
#include <filesystem>
#include <fstream>

#include "domain/personal_agents/personal_agent_config.h"
#include "domain/personal_agents/personal_agent_test_fixture.h"
#include "testing/files.h"
#include "utils/json_reader.h"

namespace nuvra::domain::personal_agents {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// Checks how personal agents are read from config, opened and given new conversations. The config
// readers are run on plain JSON texts, which config_of parses and which must be valid because the
// result is dereferenced unchecked. The other tests open the assistant first and then look at the
// answer, at database rows through scalar and role_config, or at files on disk. Several change the
// stored row with exec between two openings, so that the second one shows what is kept, replaced
// or refused.
bj::value config_of(std::string_view text) { return *json::parse(text); }

TEST(PersonalAgentConfigTest, ReadersTakeOnlyWellTypedValues) {
  // Each case pairs a config with what every reader should give for it. The target and colour are
  // JSON values because their results can be null, and the colour can be a number too.
  struct Case {
    std::string_view config;
    std::string purpose;
    std::string approval;
    bj::value target;
    bool memory;
    bool paused;
    bj::value color;
  };
  // The first two cases have no agent object, once with an empty object and once with an array at
  // the root. The last one has a value of the wrong case or type under nearly every key: "paused"
  // as true leaves the agent unpaused, and "memoryReview" as the text "false" stays on.
  const Case cases[] = {
      {R"({})", "", "ask", nullptr, true, false, nullptr},
      {R"([1])", "", "ask", nullptr, true, false, nullptr},
      {R"({"personalAgent":{"purpose":"Resident"}})", "", "ask", nullptr, true, false, nullptr},
      {R"({"personalAgent":{"purpose":" resident"}})", "", "ask", nullptr, true, false, nullptr},
      {R"({"personalAgent":{"purpose":"resident","approvalMode":"full_access",
          "commandTarget":"vm","memoryReview":false,"paused":{"at":"x"},
          "appearance":{"color":"teal"}}})",
       "resident", "full_access", "vm", false, true, "teal"},
      {R"({"personalAgent":{"purpose":"group","approvalMode":"FULL_ACCESS",
          "commandTarget":"HOST","memoryReview":"false","paused":true,"appearance":{"color":7}}})",
       "group", "ask", nullptr, true, false, 7},
  };
  for (const Case& c : cases) {
    const bj::value config = config_of(c.config);
    // The config text is added to each message because the loop would otherwise not tell which
    // case failed.
    EXPECT_EQ(personal_agent_purpose(config), c.purpose) << c.config;
    EXPECT_EQ(personal_agent_approval_mode(config), c.approval) << c.config;
    EXPECT_EQ(personal_agent_command_target(config), c.target) << c.config;
    EXPECT_EQ(memory_review_enabled(config), c.memory) << c.config;
    // No case sets "practiceReview", so this covers its default alone.
    EXPECT_EQ(practice_review_enabled(config), true) << c.config;
    EXPECT_EQ(is_personal_agent_paused(config), c.paused) << c.config;
    EXPECT_EQ(personal_agent_color(config), c.color) << c.config;
  }
}

using PersonalAgentOpenTest = PersonalAgentTest;

TEST_F(PersonalAgentOpenTest, FirstOpenMakesOneProjectAndRoleAndTheSecondFindsThem) {
  const bj::object first = open_assistant();
  ASSERT_FALSE(first.empty());
  const std::string role_id(first.at("roleId").as_string());
  const std::string project_id(first.at("projectId").as_string());
  // rfind with position 0 can match only at the start, so a result of 0 means the id has this
  // prefix.
  EXPECT_EQ(role_id.rfind("personal-role-", 0), 0u);
  // The tail is the first 24 hex characters of the digest made from the tenant and owner ids.
  EXPECT_EQ(role_id.size(), std::string("personal-role-").size() + 24);
  EXPECT_EQ(project_id.rfind("personal-project-", 0), 0u);
  EXPECT_EQ(first.at("kind"), "assistant");
  EXPECT_EQ(first.at("title"), "Personal Assistant");
  EXPECT_EQ(first.at("projectName"), "Nuvra Personal");
  EXPECT_EQ(first.at("missionMd"), "help the user");
  // Until a conversation is started, the session id is just the prefix and the role id, without a
  // ":c:" part.
  EXPECT_EQ(first.at("sessionId").as_string(), "personal-agent:" + role_id);
  EXPECT_EQ(first.at("approvalMode"), "ask");
  EXPECT_EQ(first.at("color"), nullptr);
  EXPECT_FALSE(first.contains("group"));

  // The second opening has to find the stored role through its purpose, and the counts below show
  // that no second role, project or template copy was made.
  const bj::object second = open_assistant();
  EXPECT_EQ(second.at("roleId"), first.at("roleId"));
  EXPECT_EQ(second.at("projectId"), first.at("projectId"));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM company_roles WHERE json_extract(config_json, "
                   "'$.personalAgent.purpose') = 'personal_assistant'"),
            "1");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM projects WHERE id LIKE 'personal-project-%'"), "1");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM role_templates WHERE source_kind = 'builtin_copy'"), "1");
  const bj::value config = config_of(role_config(role_id));
  EXPECT_EQ(config.at("createdFrom"), "personal_agent");
  // The owner reference and project id are written at creation. Later openings read the project id
  // from here to find the project.
  EXPECT_EQ(config.at("personalAgent").at("ownerRef").as_string(), "user:" + tenant_.owner_user_id);
  EXPECT_EQ(config.at("personalAgent").at("projectId").as_string(), project_id);
}

TEST_F(PersonalAgentOpenTest, WorkspaceFilesAreWrittenOnceAndNeverReplaced) {
  const bj::object opened = open_assistant();
  const std::string root = scalar("SELECT workspace_root FROM projects WHERE id = '" +
                                  std::string(opened.at("projectId").as_string()) + "'");
  // The last folder is the role's slug, not its id or title.
  const fs::path dir = fs::path(root) / "Roles" / "personal-assistant";
  for (const char* name : {"AGENTS.md", "HEARTBEAT.md", "TOOLS.md", "MEMORY.md"}) {
    EXPECT_TRUE(fs::is_regular_file(dir / name)) << name;
  }
  const std::string tools = testing::read_file(dir / "TOOLS.md");
  // The title and the suffix " Tools" form the heading, followed by an empty line and the
  // organization entry.
  EXPECT_EQ(tools.rfind("# Personal Assistant Tools\n\n- Organization: ", 0), 0u) << tools;
  EXPECT_NE(tools.find("## Allowed Tools\n"), std::string::npos);
  EXPECT_EQ(tools.back(), '\n');
  // This text differs from the rendered one, so a rewrite during the next opening would show.
  testing::write_file(dir / "HEARTBEAT.md", "mine\n");
  open_assistant();
  EXPECT_EQ(testing::read_file(dir / "HEARTBEAT.md"), "mine\n");
}

TEST_F(PersonalAgentOpenTest, AnEditedMissionIsKeptAndAnOldTitleIsReplaced) {
  const std::string role_id(open_assistant().at("roleId").as_string());
  // The role keeps its template link and one text that isn't blank, which makes link_to_template
  // return early. That is why the empty summary stays empty instead of being filled from the
  // template. The title is replaced by a separate statement that runs either way.
  exec(
      "UPDATE company_roles SET mission_md = 'my own', summary = '', title = 'Nuvra Bot', "
      "config_json = json_set(config_json, '$.personalAgent.promptSeedVersion', 3) WHERE id = '" +
      role_id + "'");
  const bj::object again = open_assistant();
  EXPECT_EQ(again.at("missionMd"), "my own");
  EXPECT_EQ(again.at("summary"), "");
  EXPECT_EQ(again.at("title"), "Personal Assistant");
  // Linked already and not all blank: the seed version is left alone.
  EXPECT_NE(role_config(role_id).find("promptSeedVersion"), std::string::npos);
}

TEST_F(PersonalAgentOpenTest, TwoAssistantsInATenantAreAmbiguous) {
  const std::string role_id(open_assistant().at("roleId").as_string());
  // The copy takes over config_json, and with it the purpose "personal_assistant". Being archived
  // doesn't hide it, because the search for assistants has no condition on status.
  exec(
      "INSERT INTO company_roles (id, tenant_id, company_id, slug, title, headcount_mode, "
      "status, config_json, created_by, updated_by, created_at, updated_at, archived_at) "
      "SELECT 'second', tenant_id, company_id, 'second', 't', 'single_agent', 'archived', "
      "config_json, created_by, updated_by, created_at, updated_at, 'x' FROM company_roles "
      "WHERE id = '" +
      role_id + "'");
  auto opened = open_personal_agent(std::nullopt);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().text(), "personal_agent_scope_ambiguous");
  // The archived copy cannot be opened by its id either.
  auto archived = open_personal_agent(std::string("second"));
  ASSERT_FALSE(archived);
  EXPECT_EQ(archived.error().text(), "personal_scope_local_bound_role_required");
}

TEST_F(PersonalAgentOpenTest, RolesThatAreNoPersonalAgentsAreRefused) {
  const std::string role_id(open_assistant().at("roleId").as_string());
  // One purpose in the wrong case, one unknown and one empty: all three read as no purpose. Each
  // pass overwrites the value left by the one before.
  for (std::string_view purpose : {"Resident", "helper", ""}) {
    exec(
        "UPDATE company_roles SET config_json = json_set(config_json, "
        "'$.personalAgent.purpose', '" +
        std::string(purpose) + "') WHERE id = '" + role_id + "'");
    auto opened = open_personal_agent("  " + role_id + " ");
    ASSERT_FALSE(opened) << purpose;
    EXPECT_EQ(opened.error().text(), "personal_agent_scope_unavailable") << purpose;
  }
  auto missing = open_personal_agent(std::string("nope"));
  ASSERT_FALSE(missing);
  // An id that doesn't exist gives the same error as a role with the wrong purpose, so a caller
  // can't tell the two apart.
  EXPECT_EQ(missing.error().text(), "personal_agent_scope_unavailable");
}

TEST_F(PersonalAgentOpenTest, ANewConversationBecomesTheSession) {
  const bj::object opened = open_assistant();
  const std::string role_id(opened.at("roleId").as_string());
  // Without an id this acts on the default assistant, the same role that was opened above.
  auto fresh = start_personal_agent_conversation(std::nullopt);
  ASSERT_TRUE(fresh) << fresh.error().text();
  const std::string session(fresh->at("sessionId").as_string());
  const std::string prefix = "personal-agent:" + role_id + ":c:";
  ASSERT_EQ(session.rfind(prefix, 0), 0u);
  // What follows the prefix is the random part: 32 lowercase hex digits and no dashes.
  const std::string hex = session.substr(prefix.size());
  EXPECT_EQ(hex.size(), 32u);
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << hex;
  // Opening again reads the session from the database, which shows that the new id was stored and
  // not merely returned.
  EXPECT_EQ(open_assistant().at("sessionId").as_string(), session);
  auto next = start_personal_agent_conversation(role_id);
  ASSERT_TRUE(next);
  // Each start makes a new id, even for the same role.
  EXPECT_NE(next->at("sessionId").as_string(), session);
}

TEST_F(PersonalAgentOpenTest, ReadOnlyModeRefusesOpeningAndNewConversations) {
  // The assistant is created while writing is still allowed, so the refusals below come from the
  // mode and not from a role that couldn't be set up.
  open_assistant();
  set_read_only(true);
  auto opened = open_personal_agent(std::nullopt);
  ASSERT_FALSE(opened);
  // The error names the refused operation, which tells the two guards apart.
  EXPECT_NE(opened.error().text().find("personal_agent.open"), std::string::npos);
  auto fresh = start_personal_agent_conversation(std::nullopt);
  ASSERT_FALSE(fresh);
  EXPECT_NE(fresh.error().text().find("personal_agent.new_conversation"), std::string::npos);
  set_read_only(false);
}

}  // namespace
}  // namespace nuvra::domain::personal_agents
