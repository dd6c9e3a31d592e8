#include "commands/config/neighbour_checks.h"

#include <algorithm>

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <pugixml.hpp>

namespace nuvra::commands::config {
namespace {

TEST(NeighbourChecks, ErrorValues) {
  EXPECT_EQ(err_headless_storage_failed().code(), "headless_storage_failed");
  EXPECT_EQ(err_headless_canonical_rejected().text(), "headless_canonical_rejected");
  EXPECT_EQ(provider_secret_metadata_error("Permission denied").text(),
            "重新读取 provider secret 元数据失败: Permission denied");
}

TEST(NeighbourChecks, AgentKinds) {
  EXPECT_TRUE(check_agent_kinds({}));
  EXPECT_TRUE(check_agent_kinds({"media", "browser_automation", "code_diagnostics"}));
  for (const char* bad : {"Media", "coding", "", "media "}) {
    auto got = check_agent_kinds({"office", bad});
    ASSERT_FALSE(got) << bad;
    EXPECT_NE(got.error().text().find(bad), std::string::npos);
  }
}

TEST(NeighbourChecks, RelationshipAttributes) {
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(
      R"(<Relationships><Relationship Id="rId1" Target="media/a.png"/><Relationship Id="rId2"/><Relationship Target="x"/></Relationships>)"));
  std::vector<std::optional<std::pair<std::string, std::string>>> got;
  for (pugi::xml_node node : doc.child("Relationships").children())
    got.push_back(relationship_id_and_target(node));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], (std::pair<std::string, std::string>{"rId1", "media/a.png"}));
  EXPECT_FALSE(got[1]);
  EXPECT_FALSE(got[2]);
}

TEST(NeighbourChecks, ForEachItemPaths) {
  EXPECT_TRUE(check_for_each_item_paths({"$.item", "$.item.name", "$.item[0]"}));
  for (const char* bad : {"$.items", "$.itemname", "$item", " $.item", "$.item "}) {
    auto got = check_for_each_item_paths({"$.item", bad, "$.also.bad"});
    ASSERT_FALSE(got) << bad;
    EXPECT_NE(got.error().text().find(bad), std::string::npos) << got.error().text();
  }
}

TEST(NeighbourChecks, SourceRefsAndMaterialTexts) {
  EXPECT_EQ(source_ref_text(boost::json::parse(R"({"sourceRef":"  doc:1 "})")), "  doc:1 ");
  EXPECT_FALSE(source_ref_text(boost::json::parse(R"({"sourceRef":1})")));
  EXPECT_FALSE(source_ref_text(boost::json::parse(R"(["sourceRef"])")));

  std::string two_hundred;
  for (int i = 0; i < 200; ++i) two_hundred += "字";
  EXPECT_TRUE(check_material_text_lengths({two_hundred, ""}));
  EXPECT_FALSE(check_material_text_lengths({"ok", two_hundred + "a"}));
}

TEST(NeighbourChecks, MemoryReadingOrder) {
  std::vector<MemoryReading> readings = {
      {"confirmed", 1, "2026-01-01"},
      {"candidate", 9, "2026-03-01"},
      {"candidate", 2, "2026-02-01"},
      {"candidate", 2, "2026-02"},
  };
  std::sort(readings.begin(), readings.end(), order_memory_readings);
  EXPECT_EQ(readings[0].last_supported_at, "2026-02");  // a prefix sorts first
  EXPECT_EQ(readings[1].last_supported_at, "2026-02-01");
  EXPECT_EQ(readings[2].support_count, 9u);
  EXPECT_EQ(readings[3].status, "confirmed");

  EXPECT_TRUE(differs_from_text(std::nullopt, "a"));
  EXPECT_TRUE(differs_from_text("a ", "a"));
  EXPECT_FALSE(differs_from_text("a", "a"));
}

TEST(NeighbourChecks, ProcessListings) {
  EXPECT_EQ(process_ids_from_listing({"  101 /opt/chrome --remote-debugging-port=9222",
                                      "102 /opt/chrome --type=renderer --remote-debugging-port",
                                      "abc /opt/chrome", "103 /usr/bin/bash", "104 chrome"},
                                     "chrome"),
            (std::vector<std::uint32_t>{101, 104}));

  EXPECT_EQ(listening_process_id({"  TCP 0.0.0.0:8080 0.0.0.0:0 LISTENING 4321",
                                  "  TCP 0.0.0.0:9000 0.0.0.0:0 ESTABLISHED 1",
                                  "  TCP 0.0.0.0:9000 0.0.0.0:0 LISTENING pid",
                                  "  TCP 0.0.0.0:9000 0.0.0.0:0 LISTENING 77",
                                  "  TCP 0.0.0.0:9000 0.0.0.0:0 LISTENING 88"},
                                 9000),
            77u);
  EXPECT_FALSE(listening_process_id({"TCP 0.0.0.0:8080 LISTENING 1"}, 9000));
}

}  // namespace
}  // namespace nuvra::commands::config
