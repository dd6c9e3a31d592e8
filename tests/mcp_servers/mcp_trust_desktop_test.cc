// Per-chat MCP server trust through head-less nuvra_desktop's outside test channel: grants in
// two chats, the second grant answered by the first, a revoke in one chat leaving the other, a
// deleted chat no longer counted, a disabled server unlisted, and revoke-all.
#include <string>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "testing/desktop_channel_fixture.h"

namespace nuvra::testing {
namespace {

namespace bj = boost::json;

// Each test gets its own program through the base fixture; the helpers here only shape the JSON of
// the calls. `ok` gives back the answer's value and `refused` the error text.
class McpTrustDesktopTest : public DesktopChannelTest {
 protected:
  McpTrustDesktopTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}

  // One id serves as thread id and session key, so the sessionId of a later trust call can name
  // the chat by the same string.
  void chat(const std::string& id) {
    ok("upsert_chat_thread", bj::object{{"input", bj::object{{"threadId", id},
                                                             {"sourceSessionKey", id},
                                                             {"source", "chat_v2"},
                                                             {"title", id},
                                                             {"pinned", false},
                                                             {"status", "active"}}}});
  }
  static bj::object trust(const std::string& session, const std::string& server) {
    return bj::object{{"input", bj::object{{"sessionId", session}, {"serverId", server}}}};
  }
  // An answer that is not an array also counts as zero, so the zero checks lean on the checks of 1
  // made through this same helper.
  std::size_t listed(const std::string& session) {
    const bj::value list = ok("mcp_server_trust_list", bj::object{{"sessionId", session}});
    return list.is_array() ? list.as_array().size() : 0;
  }
  std::int64_t count(const std::string& server) {
    return ok("mcp_server_trust_count", bj::object{{"serverId", server}}).as_int64();
  }
};

TEST_F(McpTrustDesktopTest, TrustAcrossTwoChats) {
  start_desktop();
  const bj::value added =
      ok("mcp_add_server", bj::object{{"server", bj::object{{"name", "tools"}, {"command", "c"}}}});
  const std::string server(added.at("id").as_string());
  chat("c1");
  chat("c2");

  // The 201-character id names no chat, yet the answer is not the one for a missing chat: the id's
  // form is checked before the chat is looked up.
  EXPECT_EQ(refused("mcp_server_trust_grant", trust(std::string(201, 'x'), server)),
            "mcp_server_trust_session_invalid");
  EXPECT_EQ(refused("mcp_server_trust_grant", trust("   ", server)),
            "mcp_server_trust_session_invalid");
  EXPECT_EQ(refused("mcp_server_trust_grant", trust("c1", " ")), "mcp_server_trust_server_invalid");
  EXPECT_EQ(refused("mcp_server_trust_grant", trust("c1", "other")),
            "mcp_server_trust_server_unavailable");
  EXPECT_EQ(refused("mcp_server_trust_grant", trust("gone", server)),
            "mcp_server_trust_chat_missing");

  // The spaces are trimmed before the grant is stored: " c1 " and "c1" must give the same
  // recordId, which also shows that a repeated grant makes no second record.
  const bj::value first = ok("mcp_server_trust_grant", trust(" c1 ", server));
  EXPECT_EQ(first.at("serverName").as_string(), "tools");
  const bj::value again = ok("mcp_server_trust_grant", trust("c1", server));
  EXPECT_EQ(again.at("recordId"), first.at("recordId"));
  ok("mcp_server_trust_grant", trust("c2", server));
  // Three grants were accepted, but the two for c1 are one record, so the count is 2.
  EXPECT_EQ(count(server), 2);
  EXPECT_EQ(listed("c1"), 1u);
  EXPECT_EQ(listed("missing"), 0u);

  ok("mcp_server_trust_revoke", trust("c1", server));
  EXPECT_EQ(listed("c1"), 0u);
  EXPECT_EQ(listed("c2"), 1u);
  EXPECT_EQ(count(server), 1);
  // Revoking what was never granted succeeds, so callers need no check beforehand.
  ok("mcp_server_trust_revoke", trust("c1", "never-trusted"));

  // Disabled: unlisted, still counted; enabled again: listed again.
  ok("mcp_set_server_enabled", bj::object{{"serverId", server}, {"enabled", false}});
  EXPECT_EQ(listed("c2"), 0u);
  EXPECT_EQ(count(server), 1);
  ok("mcp_set_server_enabled", bj::object{{"serverId", server}, {"enabled", true}});
  EXPECT_EQ(listed("c2"), 1u);

  // Both chats hold a grant again. Deleting c1 lowers the count to 1, yet revoke-all answers 2,
  // because the deleted chat's record is still stored and is removed too.
  ok("mcp_server_trust_grant", trust("c1", server));
  ok("soft_delete_chat_session", bj::object{{"sessionId", "c1"}});
  EXPECT_EQ(count(server), 1);
  EXPECT_EQ(ok("mcp_server_trust_revoke_all", bj::object{{"serverId", server}}).as_int64(), 2);
  EXPECT_EQ(count(server), 0);
  EXPECT_EQ(listed("c2"), 0u);
  EXPECT_EQ(ok("mcp_server_trust_revoke_all", bj::object{{"serverId", server}}).as_int64(), 0);
}

}  // namespace
}  // namespace nuvra::testing
