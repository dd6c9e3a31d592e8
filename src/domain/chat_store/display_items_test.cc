// Display items: artifact cards and video proposals of an oversized message, shareable web
// sources, and hydration from the externalised body.
#include "domain/chat_store/display_items.h"

#include <fstream>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/chat_store/chat_store_test_fixture.h"
#include "domain/chat_store/session_projection.h"
#include "domain/chat_store/storage_boundary.h"

namespace nuvra::domain::chat_store {
namespace {

namespace bj = boost::json;

// Checks the display item builders on hand-made parts, then the round trip through a stored
// message. artifact_part and proposal_part build parts that qualify by default, and their
// arguments or a later edit spoil one property at a time. The hydration test stores an oversized
// message, reads the missing proposal back from its body file, and then reuses the stored record
// with altered parts or metadata to reach the cases that add nothing.
bj::value artifact_part(std::string id, std::string kind = "deck") {
  return bj::object{
      {"type", "artifact"},
      {"artifact",
       bj::object{{"artifactId", id},
                  {"title", "Deck " + id},
                  {"kind", kind},
                  {"previewPath", "p.html"},
                  {"internal", "dropped"},
                  {"presentationSource",
                   bj::object{{"sources",
                               bj::array{bj::object{{"url", "https://example.com/a?x=1&API_KEY=s"},
                                                    {"title", "  A  "}}}}}}}}};
}

// Approval set to false fails in find_rvml_proposal_item, and secrets set to true fails on the
// redaction flag. The empty before text still qualifies, since the sides of the diff need only be
// text.
bj::value proposal_part(bool approval = true, bool secrets = false) {
  bj::object proposal{{"approvalRequired", approval},
                      {"revision", bj::object{{"revisionId", "r1"}, {"contentHash", "h1"}}},
                      {"sourceDiff", bj::object{{"before", ""}, {"after", "x"}}}};
  return bj::object{
      {"type", "tool"},
      {"name", "video.edit.propose"},
      {"toolCallId", "call-1"},
      {"resultContract",
       bj::object{{"schemaVersion", 2},
                  {"redaction", bj::object{{"secretsIncluded", secrets}}},
                  {"displayItems",
                   bj::array{bj::object{{"metadata", bj::object{{"rvmlProposal", proposal},
                                                                {"projectId", "p"},
                                                                {"videoProjectId", "v"}}}}}}}}};
}

TEST(DisplayItems, WebSourcesKeepOnlyShareableUrls) {
  auto item = [](bj::value source) { return web_source_item(source); };
  EXPECT_FALSE(item(bj::object{{"url", "ftp://example.com/x"}}));
  EXPECT_FALSE(item(bj::object{{"url", "https://user@example.com/x"}}));
  // The user name is empty here, so it is the password test that refuses the URL.
  EXPECT_FALSE(item(bj::object{{"url", "https://:pw@example.com/x"}}));
  EXPECT_FALSE(item(bj::object{{"url", "not a url"}}));
  // Several rules meet here: outer spaces are trimmed, api_key and Token go whatever their case,
  // the remaining pairs are encoded again and the fragment stays.
  auto kept =
      item(bj::object{{"url", " https://example.com/p?a=1&api_key=k&Token=t&b=two+words#f "},
                      {"snippet", "  "},
                      {"provider", " web "}});
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->at("url"), "https://example.com/p?a=1&b=two+words#f");
  // Without a title the URL text takes its place, while a snippet of blanks becomes null.
  EXPECT_EQ(kept->at("title"), kept->at("url"));
  EXPECT_EQ(kept->at("snippet"), nullptr);
  EXPECT_EQ(kept->at("provider"), "web");
  // The only pair is dropped, and the question mark goes with it.
  EXPECT_EQ(item(bj::object{{"url", "http://example.com/?secret=1"}})->at("url"),
            "http://example.com/");
  // 200 characters go in and the title cap of 160 cuts them.
  EXPECT_EQ(item(bj::object{{"url", "https://e.com/"}, {"title", std::string(200, 't')}})
                ->at("title")
                .as_string()
                .size(),
            160u);
  bj::array nine;
  for (int i = 0; i < 9; ++i)
    nine.push_back(bj::object{{"url", "https://e.com/" + std::to_string(i)}});
  auto summary = presentation_source_summary(
      bj::object{{"presentationSource", bj::object{{"sources", nine}}}});
  EXPECT_EQ(summary->at("sources").as_array().size(), 8u);
  EXPECT_TRUE(is_shareable_query_key("page"));
  // The key is compared in lower case, so the ending Signature matches signature.
  EXPECT_FALSE(is_shareable_query_key("X-Amz-Signature"));
}

TEST(DisplayItems, ArtifactAndProposalItems) {
  auto card = artifact_display_item(artifact_part("a1"));
  ASSERT_TRUE(card);
  // The part has neither status nor summary, so both take their fallbacks.
  EXPECT_EQ(card->at("status"), "created");
  EXPECT_EQ(card->at("summary"), nullptr);
  EXPECT_FALSE(card->at("artifact").as_object().contains("internal"));
  EXPECT_EQ(card->at("artifact").at("presentationSource").at("sources").at(0).at("url"),
            "https://example.com/a?x=1");
  // A blank kind fails the required-key test even though the key exists.
  EXPECT_FALSE(artifact_display_item(artifact_part("a1", "  ")));

  auto proposal = tool_proposal_display_item(proposal_part());
  ASSERT_TRUE(proposal);
  EXPECT_EQ(proposal->at("status"), "complete");
  EXPECT_EQ(proposal->at("resultContract").at("schemaVersion"), 2);
  EXPECT_EQ(proposal->at("resultContract").at("displayItems").as_array().size(), 1u);
  EXPECT_FALSE(tool_proposal_display_item(proposal_part(false)));
  EXPECT_FALSE(tool_proposal_display_item(proposal_part(true, true)));
  // The edit reaches into a qualifying part so that only the content hash differs; a single space
  // counts as blank.
  auto blank_hash = proposal_part();
  blank_hash.as_object()["resultContract"]
      .as_object()["displayItems"]
      .as_array()[0]
      .as_object()["metadata"]
      .as_object()["rvmlProposal"]
      .as_object()["revision"]
      .as_object()["contentHash"] = " ";
  EXPECT_FALSE(tool_proposal_display_item(blank_hash));
}

class HydrationTest : public ChatStoreTest {};

TEST_F(HydrationTest, AnOversizedBodyKeepsItsCardsAndHydratesItsProposal) {
  thread("t1", project_id_);
  // The long text makes the body too large to store whole, and the cards on either side of the
  // proposal show that the artifacts keep their order.
  bj::array parts{bj::object{{"type", "text"}, {"text", std::string(140000, 'x')}},
                  artifact_part("a1"), proposal_part(), artifact_part("a2")};
  AppendChatMessageInput in;
  in.message_id = "m1";
  in.thread_id = "t1";
  in.role = "assistant";
  in.source = "chat_v2";
  in.status = "complete";
  in.message_schema_version = 1;
  in.protocol_version = 1;
  in.parts_json = parts;
  in.metadata_json = bj::object{};
  auto stored = store_chat_message(c_, in);
  ASSERT_TRUE(stored) << stored.error().text();
  const auto& preview = stored->parts_json.as_array();
  // Four parts went in and three remain: the proposal is the one the preview lacks.
  ASSERT_EQ(preview.size(), 3u);
  EXPECT_EQ(preview[0].at("type"), "text");
  EXPECT_EQ(preview[1].at("artifact").at("artifactId"), "a1");
  EXPECT_EQ(preview[2].at("artifact").at("artifactId"), "a2");

  const bj::value hydrated = hydrate_externalized_parts(c_, *stored);
  // The stored cards suppress the artifact pass, so only the proposal is appended, at index 3.
  ASSERT_EQ(hydrated.as_array().size(), 4u);
  EXPECT_EQ(hydrated.as_array()[3].at("name"), "video.edit.propose");

  // A preview that has both kinds is returned without reading; a climbing path is ignored.
  ChatMessageRecord both = *stored;
  both.parts_json = hydrated;
  both.metadata_json = bj::object{
      {"nuvra", bj::object{{"storageBoundary",
                            bj::object{{"parts", bj::object{{"relativePath", "../x.json"}}}}}}}};
  EXPECT_EQ(hydrate_externalized_parts(c_, both), hydrated);
  ChatMessageRecord climbing = *stored;
  // These parts still lack a proposal, so unlike the case above the path check is reached.
  climbing.metadata_json = both.metadata_json;
  EXPECT_EQ(hydrate_externalized_parts(c_, climbing), stored->parts_json);
  // The metadata still names the real body file, but an object cannot be extended, so it is
  // returned as it was.
  ChatMessageRecord not_array = *stored;
  not_array.parts_json = bj::object{};
  EXPECT_EQ(hydrate_externalized_parts(c_, not_array), bj::object{});
}

}  // namespace
}  // namespace nuvra::domain::chat_store
