// Artifact sources: agents without a project left out, eight newest sessions, LIKE escaping.
#include "domain/personal_agents/artifact_sources.h"

#include <algorithm>
#include <map>

#include "domain/personal_agents/personal_agent_test_fixture.h"

namespace nuvra::domain::personal_agents {
namespace {

namespace bj = boost::json;

class ArtifactSourcesTest : public PersonalAgentTest {
 protected:
  // Leaves the last message time unset, so threads are ranked by their update time. The minute is
  // padded to two digits because the times are stored as text, where "9" would sort after "10"; it
  // must stay below 60.
  void thread(const std::string& id, int minute) {
    const std::string at = "2025-03-07T09:" + std::string(minute < 10 ? "0" : "") +
                           std::to_string(minute) + ":00.000Z";
    exec(
        "INSERT INTO chat_threads (thread_id, source_session_key, source, title, created_at, "
        "updated_at) VALUES ('" +
        id + "', '" + id + "', 'chat_v2', 't', '" + at + "', '" + at + "')");
  }
};

TEST_F(ArtifactSourcesTest, NewestEightSessionsOfAgentsWithAProject) {
  const std::string assistant(open_assistant().at("roleId").as_string());
  add_agent("a_b", "resident", assistant, 1);
  // Differs from "a_b" only where that id has its underscore, which an unescaped LIKE pattern
  // would match.
  add_agent("axb", "resident", assistant, 2);
  // Overrides the project with blanks, which must count as having none.
  add_agent("lost", "resident", assistant, 3, ", '$.personalAgent.projectId', '  '");
  const std::string base = "personal-agent:" + assistant;
  thread(base, 1);
  for (int i = 0; i < 12; ++i) {
    // Twelve conversations at minutes 10 to 21. The "x" keeps the last two ids apart from those of
    // 0 and 1, so the newest ends in "1x".
    thread(base + ":c:" + std::string(31, 'a') + std::to_string(i % 10) + (i >= 10 ? "x" : ""),
           10 + i);
  }
  thread("personal-agent:axb:c:1", 50);
  auto sources = assistant_artifact_sources();
  ASSERT_TRUE(sources) << sources.error().text();
  std::map<std::string, bj::array> by_role;
  for (const bj::value& v : sources->as_array()) {
    by_role[std::string(v.at("roleId").as_string())] = v.at("sessionIds").as_array();
  }
  // The assistant, "a_b" and "axb".
  ASSERT_EQ(by_role.size(), 3u);
  EXPECT_FALSE(by_role.contains("lost"));
  ASSERT_EQ(by_role[assistant].size(), 8u);
  // The default session is older than the eight newest conversations, so it is left out.
  EXPECT_EQ(by_role[assistant].front(), bj::value(base + ":c:" + std::string(31, 'a') + "1x"));
  EXPECT_EQ(std::find(by_role[assistant].begin(), by_role[assistant].end(), bj::value(base)),
            by_role[assistant].end());
  // "a_b" must not take the session of "axb".
  EXPECT_EQ(by_role["a_b"], (bj::array{"personal-agent:a_b"}));
  // Once a conversation exists, a default session that is not stored is not added.
  EXPECT_EQ(by_role["axb"], (bj::array{"personal-agent:axb:c:1"}));
}

}  // namespace
}  // namespace nuvra::domain::personal_agents
