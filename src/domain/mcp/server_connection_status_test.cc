/*
 * Runs small JSON texts through the connection status reader and compares either the value read or
 * a part of the error. It then checks that an unknown name is answered with the accepted ones, and
 * how a status is written.
 */
#include "domain/mcp/server_connection_status.h"

#include <gtest/gtest.h>

#include "utils/json_reader.h"

namespace nuvra::domain::mcp {
namespace {

TEST(McpServerConnectionStatusRead, NamesAndTheTaggedFormReadAlikeAndEverythingElseFails) {
  struct Case {
    const char* json;
    std::optional<McpServerConnectionStatus> read;
    const char* error_part;
  };
  // Names are case-sensitive, so "Connected" fails. The tagged form needs exactly one key with a
  // null value: no key, two keys or the value 1 are all refused.
  const Case cases[] = {
      {R"("connected")", McpServerConnectionStatus::kConnected, ""},
      {R"({"connected":null})", McpServerConnectionStatus::kConnected, ""},
      {R"("authenticationRequired")", McpServerConnectionStatus::kAuthenticationRequired, ""},
      {R"("Connected")", std::nullopt, "unknown variant `Connected`"},
      {R"({"connected":1})", std::nullopt, "invalid type"},
      {R"({})", std::nullopt, "invalid"},
      {R"({"connected":null,"failed":null})", std::nullopt, "invalid"},
      {R"(null)", std::nullopt, "invalid type"},
      {R"(3)", std::nullopt, "invalid type"},
      {R"(["connected"])", std::nullopt, "invalid type"},
  };
  for (const Case& c : cases) {
    // The parse result is dereferenced unchecked, so each text in the table must be valid JSON;
    // the failures tested are the reader's, not the parser's.
    auto read = read_mcp_server_connection_status(*json::parse(c.json));
    if (c.read) {
      ASSERT_TRUE(read) << c.json << ": " << read.error().text();
      EXPECT_EQ(*read, *c.read) << c.json;
    } else {
      ASSERT_FALSE(read) << c.json;
      EXPECT_NE(read.error().text().find(c.error_part), std::string::npos)
          << c.json << ": " << read.error().text();
    }
  }
  // The unknown-variant error lists the seven names.
  auto unknown = read_mcp_server_connection_status(*json::parse(R"("ready")"));
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().text().find("`notStarted`, `starting`, `connected`, "
                                        "`authenticationRequired`, `failed`, `cancelled`, "
                                        "`disabled`"),
            std::string::npos)
      << unknown.error().text();
  // Writing uses the plain name, not the tagged object that reading also accepts.
  EXPECT_EQ(to_json_text(McpServerConnectionStatus::kNotStarted), R"("notStarted")");
}

}  // namespace
}  // namespace nuvra::domain::mcp
