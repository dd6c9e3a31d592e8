// Removing the sidecar's own model entries from the gateway settings before they are written
// again: only exact markers go, in name order, and what stays keeps its order.
#include "commands/config/managed_gateway.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "utils/json_reader.h"
#include "utils/json_writer.h"

namespace nuvra::commands::config {
namespace {

namespace bj = boost::json;

bj::object object_of(std::string_view text) {
  Result<bj::value> v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? v->as_object() : bj::object{};
}

std::vector<std::string> names_in_order(const bj::object& o) {
  std::vector<std::string> out;
  for (const auto& e : o) out.emplace_back(e.key());
  return out;
}

struct PruneCase {
  const char* map;
  std::vector<std::string> removed;
  std::vector<std::string> left;
};

TEST(SidecarPruning, RemovesOnlyExactMarkersInNameOrder) {
  const std::vector<PruneCase> cases = {
      {R"({})", {}, {}},
      {R"({"own":{"baseUrl":"u"},"x":1})", {}, {"own", "x"}},
      // Near misses stay: trailing space, upper case, a non-string, a marker one level down.
      {R"({"a":{"managedBy":"nuvra-sidecar "},"b":{"managedBy":"NUVRA-SIDECAR"},
           "c":{"managedBy":true},"d":{"inner":{"managedBy":"nuvra-sidecar"}},
           "e":"nuvra-sidecar","f":["nuvra-sidecar"],"g":null})",
       {},
       {"a", "b", "c", "d", "e", "f", "g"}},
      // Stored out of name order: removals come back sorted, the rest keeps its order.
      {R"({"zeta":{"managedBy":"nuvra-sidecar","k":1},"own":{},"alpha":{"managedBy":"nuvra-sidecar"},
           "mid":{"managedBy":"other"},"beta":{"managedBy":"nuvra-sidecar"},"last":{}})",
       {"alpha", "beta", "zeta"},
       {"own", "mid", "last"}},
      {R"({"b":{"managedBy":"nuvra-sidecar"},"a":{"managedBy":"nuvra-sidecar"}})", {"a", "b"}, {}},
  };
  for (const PruneCase& c : cases) {
    bj::object map = object_of(c.map);
    const bj::object before = map;
    auto removed = prune_sidecar_managed_entries(map);
    std::vector<std::string> removed_names;
    for (const auto& [name, value] : removed) {
      removed_names.push_back(name);
      // The value handed back is the stored one, not a copy emptied by the move.
      EXPECT_EQ(value, before.at(name)) << c.map;
    }
    EXPECT_EQ(removed_names, c.removed) << c.map;
    EXPECT_EQ(names_in_order(map), c.left) << c.map;
    for (const auto& e : map) EXPECT_EQ(e.value(), before.at(e.key())) << c.map;
  }
}

TEST(SidecarPruning, DocumentSectionsArePrunedAndOtherShapesLeftAlone) {
  Result<bj::value> document = json::parse(R"({
    "models": {"providers": {"velkora": {"managedBy": "nuvra-sidecar"}}},
    "agents": {"defaults": {"models": {"own/z": {}, "velkora/a": {"managedBy": "nuvra-sidecar"},
                                       "own/a": {}}}},
    "elsewhere": {"velkora": {"managedBy": "nuvra-sidecar"}}})");
  ASSERT_TRUE(document);
  strip_managed_gateway_projection(*document);
  // An emptied section stays as an empty object.
  EXPECT_EQ(document->at("models").at("providers"), bj::object{});
  EXPECT_EQ(names_in_order(document->at("agents").at("defaults").at("models").as_object()),
            (std::vector<std::string>{"own/z", "own/a"}));
  EXPECT_TRUE(document->at("elsewhere").as_object().contains("velkora"));

  for (const char* text : {R"({"models":{"providers":["x"]},"agents":{"defaults":7}})",
                           R"({"models":null})", R"([1,2])", R"("text")"}) {
    Result<bj::value> other = json::parse(text);
    ASSERT_TRUE(other) << text;
    const bj::value before = *other;
    strip_managed_gateway_projection(*other);
    EXPECT_EQ(*other, before) << text;
  }
}

}  // namespace
}  // namespace nuvra::commands::config
