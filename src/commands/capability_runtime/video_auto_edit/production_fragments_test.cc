// Production and caption request fragments and the canonical JSON text.
#include "commands/capability_runtime/video_auto_edit/production_fragments.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "utils/json_writer.h"

namespace nuvra::commands::capability_runtime::video_auto_edit {
namespace {

namespace bj = boost::json;

// The three assets cover a blank digest that falls back to the hash, a width that is not finite,
// and an entry that is not an object at all.
TEST(ProductionFragments, AssetRefsInBothForms) {
  const std::vector<bj::value> assets = {
      bj::parse(R"({"hash":"h1","contentDigest":"  ","durationMs":"1200"})"),
      bj::parse(R"({"id":" a ","width":"inf","height":720})"),
      bj::value(7),
  };
  // Numeric strings are read as numbers, so "1200" comes out as 1200.0, while "inf" becomes null.
  // Keys appear sorted, not in the order they were added.
  EXPECT_EQ(json::write(production_asset_refs(assets, 12)),
            R"([{"contentDigest":"h1","durationMs":1200.0,"height":null,"id":null,"kind":null,"width":null},)"
            R"({"contentDigest":null,"durationMs":null,"height":720.0,"id":"a","kind":null,"width":null},)"
            R"({"contentDigest":null,"durationMs":null,"height":null,"id":null,"kind":null,"width":null}])");
  // The same assets without their empty keys; the number 7 still holds its place as an empty
  // object.
  EXPECT_EQ(json::write(production_asset_fingerprint_refs(assets, 12)),
            R"([{"contentDigest":"h1","durationMs":1200.0},{"height":720.0,"id":"a"},{}])");
  // Fourteen assets against a limit of twelve show the cut in both forms.
  const std::vector<bj::value> fourteen(14, bj::object{});
  EXPECT_EQ(production_asset_refs(fourteen, 12).size(), 12u);
  EXPECT_EQ(production_asset_fingerprint_refs(fourteen, 12).size(), 12u);
}

TEST(ProductionFragments, CanonicalText) {
  // The key that starts with a space checks two rules at once: it keeps its blanks and its
  // escapes, and it sorts first because a space is a lower byte than any letter.
  const bj::value value = bj::parse(
      R"({"b":[1.0,2.5,-3,18446744073709551615,true,null],"a":"  x  "," k\"\\ ":{"z":1,"y":{}}})");
  EXPECT_EQ(*canonical_json_text(value),
            R"({" k\"\\ ":{"y":{},"z":1},"a":"x","b":[1,2.5,-3,18446744073709551615,true,null]})");
  // 1e19 lies above the signed maximum but within the unsigned range, so it is still written
  // without an exponent.
  EXPECT_EQ(*canonical_json_text(bj::value(1e19)), "10000000000000000000");
  // The two range ends saturate rather than spill into the next form.
  EXPECT_EQ(*canonical_json_text(bj::value(9223372036854775808.0)), "9223372036854775807");
  EXPECT_EQ(*canonical_json_text(bj::value(18446744073709551616.0)), "18446744073709551615");
  EXPECT_EQ(*canonical_json_text(bj::value(-9.0)), "-9");
  // Members follow the order of the request, and an unknown key is given as null.
  EXPECT_EQ(*canonical_json_members(value.as_object(), {"a", "missing"}),
            (std::vector<std::string>{R"("a":"x")", R"("missing":null)"}));
}

TEST(ProductionFragments, StrategyChecksAndCaptionItems) {
  // An object under the right key is refused just like a missing list.
  EXPECT_EQ(require_strategy_beats(bj::parse(R"({"beats":{}})")).error(),
            "concept.scenarioStrategy 缺少 beats。");
  EXPECT_EQ(require_strategy_beats(bj::parse(R"({"beats":[1]})"))->size(), 1u);
  // A duration given as a padded string is accepted and read as 30.
  EXPECT_EQ(require_output_duration(bj::parse(R"({"outputIntent":{"durationSeconds":" 30 "}})")),
            30.0);
  EXPECT_EQ(require_output_duration(bj::parse(R"({"outputIntent":{}})")).error(),
            "concept.scenarioStrategy.outputIntent 缺少 durationSeconds");
  // The blanks around the first line survive, unlike in the canonical text.
  EXPECT_EQ(json::write(caption_line_items({" hi ", "there"})),
            R"([{"i":0,"text":" hi "},{"i":1,"text":"there"}])");
}

}  // namespace
}  // namespace nuvra::commands::capability_runtime::video_auto_edit
