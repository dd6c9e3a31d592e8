// The setup reference summary, missing reference groups and the text utilities.
#include "domain/company/setup_references.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

namespace nuvra::domain::company {
namespace {

namespace bj = boost::json;

// Runs the setup reference functions on small literal inputs and compares whole results, so an
// extra or missing key fails a test. The text helpers and the grouping of missing references are
// checked alone first. The groups are then fed into the summary, the way the two calls are meant
// to be chained.
TEST(SetupReferences, TextUtilities) {
  EXPECT_TRUE(validate_assignment_kind("runtime_adapter"));
  // The match is case-sensitive, and the refused text is repeated in the error.
  auto refused = validate_assignment_kind("Skill");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "不支持的 assignment kind: Skill");
  // The input a\"b holds one backslash and one quote and becomes a\\\"b. Escaping quotes first
  // would also double the backslash added for the quote.
  EXPECT_EQ(escape_double_quoted("a\\\"b"), "a\\\\\\\"b");
  EXPECT_TRUE(sorted_unique_texts({}).empty());
  EXPECT_EQ(sorted_unique_texts({"b", "a", "b"}), (std::vector<std::string>{"a", "b"}));
}

TEST(SetupReferences, SummaryListsAreSortedUniqueAndExact) {
  // Covers a repeated id, an entry that is no object, a kind in the wrong case, a numeric
  // targetRef and a list that is a string. Each is dropped without an error, and " r1 " keeps its
  // spaces.
  const bj::value payload = bj::parse(R"({
    "workflowBindings": [{"workflowId": "b"}, {"workflowId": "a"}, {"workflowId": "b"}, 7],
    "agentAssignments": [
      {"assignmentKind": "skill", "targetRef": "s1"},
      {"assignmentKind": "Skill", "targetRef": "s2"},
      {"assignmentKind": "skill", "targetRef": 5},
      {"assignmentKind": "runtime_adapter", "targetRef": "runtime/x"}],
    "roles": [{"id": " r1 "}],
    "goals": "not an array"
  })");
  auto summary = build_setup_reference_summary(payload, {});
  ASSERT_TRUE(summary);
  EXPECT_EQ(bj::value(*summary), bj::parse(R"({"workflowRefs":["a","b"],"skillRefs":["s1"],
    "runtimeRefs":["runtime/x"],"roleIds":[" r1 "],"goalIds":[],"policyIds":[],
    "missingRefGroups":[]})"));
  // A payload that is not an object gives empty lists, not a failure.
  auto empty = build_setup_reference_summary(bj::array{}, {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->at("roleIds").as_array().empty());
}

TEST(SetupReferences, MissingReferencesGroupByKindInByteOrder) {
  const std::vector<bj::value> items = {
      bj::object{{"kind", "skill"}, {"ref", "a"}}, bj::object{{"kind", "workflow"}},
      bj::object{{"kind", "skill"}, {"ref", "b"}}, bj::object{{"ref", "c"}}};
  const std::vector<MissingRefGroup> groups = group_missing_refs(items);
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0].kind, "skill");
  EXPECT_EQ(groups[0].count, 2u);
  // Items keep their input order within a group.
  EXPECT_EQ(groups[0].items[1].at("ref"), "b");
  EXPECT_EQ(groups[1].kind, "unknown");
  EXPECT_EQ(groups[2].kind, "workflow");
  auto summary = build_setup_reference_summary(bj::object{}, groups);
  ASSERT_TRUE(summary);
  // The item without a kind is filed under "unknown" but is itself left unchanged.
  EXPECT_EQ(summary->at("missingRefGroups").at(1),
            bj::parse(R"({"kind":"unknown","count":1,"items":[{"ref":"c"}]})"));
}

}  // namespace
}  // namespace nuvra::domain::company
