// Node input rendering, the each-item fan-out and the domain pack registry.
#include "domain/workflow_expressions/node_input.h"

#include <gtest/gtest.h>

#include "domain/workflow_expressions/domain_packs.h"
#include "domain/workflow_expressions/each_item.h"
#include "domain/workflow_expressions/test_json.h"
#include "utils/json_writer.h"

namespace nuvra::domain::workflow_expressions {
namespace {

namespace bj = boost::json;
using workflow::WorkflowNode;
using workflow::WorkflowRunDetail;

using testing::test_json;

// Node texts in the tests leave out the name.
WorkflowNode node_of(std::string_view text) {
  // Drops the opening brace of the text and puts the name in front of what follows. The text must
  // therefore start with '{' and have at least one member, or the added comma leaves invalid JSON.
  auto node = from_json_text<WorkflowNode>("{\"name\":\"N\"," + std::string(text.substr(1)));
  // A text that does not parse marks the test as failed but does not stop it; the caller goes on
  // with an empty node.
  EXPECT_TRUE(node) << text << ": " << (node ? std::string() : node.error().text());
  return node ? *node : WorkflowNode{};
}

// Builds a run with the given input and one succeeded node run for each member of node_outputs,
// which must be a JSON object mapping node id to output.
WorkflowRunDetail run_with(std::string_view input, std::string_view node_outputs = "{}") {
  WorkflowRunDetail detail;
  detail.run.id = "run-1";
  detail.run.workflow_id = "wf";
  detail.run.status = "running";
  detail.run.input = test_json(input);
  // Kept in a named variable because the loop holds references into it; iterating over the object
  // of a temporary would leave them dangling.
  const bj::value outputs = test_json(node_outputs);
  for (const auto& [id, output] : outputs.get_object()) {
    workflow::WorkflowRunNode node_run;
    node_run.node_id = std::string(id);
    node_run.status = "succeeded";
    node_run.output = output;
    detail.node_runs.push_back(node_run);
  }
  return detail;
}

// Folds success and failure into one string, so a case can compare either with a single EXPECT_EQ.
// Goes through render_node_input_for_run, which means the scope is built from the detail as well.
std::string rendered(const WorkflowNode& node, const WorkflowRunDetail& detail,
                     const NodeInputServices& services = default_node_input_services()) {
  auto result = render_node_input_for_run(node, detail, services);
  return result ? json::write(*result) : "error: " + result.error().text();
}

TEST(RuntimeContextTest, MergesTheSnapshotUnderTheInput) {
  auto detail = run_with(R"({"projectId":" p ","runtimeSnapshot":{"projectId":"q","extra":1}})",
                         R"({"a":{"v":1}})");
  auto context = build_workflow_runtime_context(detail);
  // The expected texts list keys in alphabetical order, not in order of insertion: extra is merged
  // in last but stands first. The snapshot also stays inside the input next to the keys copied
  // from it.
  EXPECT_EQ(json::write(context.at("run").at("input")),
            R"({"extra":1,"projectId":" p ","runtimeSnapshot":{"extra":1,"projectId":"q"}})");
  EXPECT_EQ(json::write(context.at("nodes").at("a").at("output")), R"({"v":1})");
  // An array input has no snapshot to take, yet the context still has the key, with null; at()
  // would throw if it were absent.
  EXPECT_TRUE(build_workflow_runtime_context(run_with("[1]")).at("runtimeSnapshot").is_null());
}

TEST(RenderTemplateTest, PlaceholdersOutsideAndInsideValues) {
  // The scope is written by hand instead of being built from a run, so "nodes" can be a plain
  // {"a":1} and the cases depend on path lookup and text replacement alone.
  auto scope = test_json(R"({"run":{"input":{"name":"Ann","n":3,"z":null}},"nodes":{"a":1}})");
  // The cases cover a string, a number and a null value, expressions without '$', a missing close,
  // an object, two adjacent placeholders, nested opening braces and a malformed path. The last
  // one, "{{ $.run[ }}x", shows that a path error removes the placeholder and keeps the text after
  // it.
  struct Case {
    const char* tmpl;
    const char* text;
  } cases[] = {
      {"Hi {{ $.run.input.name }}!", "Hi Ann!"},
      {"{{$.run.input.n}} items", "3 items"},
      {"{{$.run.input.z}} items", " items"},
      {"{{ word }} and {{}}", "{{ word }} and {{}}"},
      {"{{ $.run.input.name", "{{ $.run.input.name"},
      {"{{$.nodes}}", R"({"a":1})"},
      {"{{$.run.input.n}}{{$.run.input.name}}", "3Ann"},
      {"{{ {{$.run.input.n}}", "{{ {{$.run.input.n}}"},
      {"{{ $.run[ }}x", "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(render_input_template(scope, c.tmpl), c.text) << c.tmpl;
  // A lone placeholder keeps its type: n is the number 3 and the list gets the object {"a":1}.
  // Mixed text and two placeholders give strings, "x 3" and "33". The spaces around {{$.missing}}
  // do not stop it from counting as a whole value, so gone is null and not a blank string.
  EXPECT_EQ(json::write(render_json_template(
                scope, test_json(R"({"n":"{{ $.run.input.n }}","t":"x {{ $.run.input.n }}",)"
                                 R"("two":"{{ $.run.input.n }}{{ $.run.input.n }}",)"
                                 R"("gone":" {{$.missing}} ","l":[true,"{{$.nodes}}"]})"))),
            R"({"gone":null,"l":[true,{"a":1}],"n":3,"t":"x 3","two":"33"})");
}

TEST(RenderTemplateTest, ArraysResolveElementByElement) {
  auto scope = test_json(R"({"run":{"input":{"n":3,"tags":["a","b"]}}})");
  // A placeholder that resolves to an array fills one element and is not spread: tags becomes
  // ["a","b"] inside its parent, so length and order hold. Unresolved elements become null instead
  // of dropping out.
  struct Case {
    const char* array;
    const char* resolved;
  } cases[] = {
      {"[]", "[]"},
      {R"(["{{$.run.input.n}}","n={{ $.run.input.n }}",null,1.5,"{{$.gone}}"])",
       R"([3,"n=3",null,1.5,null])"},
      {R"([["{{$.run.input.tags}}",[{"k":"{{$.run.input.n}}"}]],"{{ word }}"])",
       R"([[["a","b"],[{"k":3}]],"{{ word }}"])"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::write(resolve_template_array(scope, test_json(c.array).as_array())), c.resolved)
        << c.array;
  }
}

TEST(RenderNodeInputTest, SourcesAsTheRulesSay) {
  auto detail = run_with(R"({"name":"Ann","count":4})", R"({"a":{"title":"T"}})");
  // One map with each kind of source: a path with a leading space, a JSON number, a JSON string
  // used as a template, and a JSON object with a lone placeholder and a mixed one. Inside obj, n
  // stays the number 4 while t becomes the string "x 4".
  EXPECT_EQ(
      rendered(
          node_of(
              R"({"id":"n","type":"capability","capabilityId":"web.read",)"
              R"("inputMap":{"p":" $.run.input.name","num":"42",)"
              R"("text":"\"Hi {{ $.nodes.a.output.title }}\"",)"
              R"("obj":"{\"n\":\"{{ $.run.input.count }}\",\"t\":\"x {{ $.run.input.count }}\"}"}})"),
          detail),
      R"({"num":42,"obj":{"n":4,"t":"x 4"},"p":"Ann","text":"Hi T"})");
  // hello is neither a path nor valid JSON, so the path resolver's complaint that an expression
  // must start with $ is what the caller sees.
  EXPECT_EQ(rendered(node_of(R"({"id":"n","type":"capability","inputMap":{"x":"hello"}})"), detail),
            "error: 表达式必须以 $ 开头");
  // The next three nodes each have a path that does not resolve. This one has no reason to be
  // lenient, so the whole rendering fails and names the path.
  EXPECT_EQ(rendered(node_of(R"({"id":"n","type":"capability","capabilityId":"web.read",)"
                             R"("inputMap":{"t":"$.run.input.topic"}})"),
                     detail),
            "error: 引用不存在: $.run.input.topic");
  // The same node with a domainPack string in its metadata gets null, because the path lies under
  // $.run.input.
  EXPECT_EQ(rendered(node_of(R"({"id":"n","type":"capability","capabilityId":"web.read",)"
                             R"("metadata":{"domainPack":"research"},)"
                             R"("inputMap":{"t":"$.run.input.topic"}})"),
                     detail),
            R"({"t":null})");
  // An agent capability gets null for a missing path of any kind, here one into a node that did
  // not run, with no metadata needed.
  EXPECT_EQ(rendered(node_of(R"({"id":"n","type":"capability","capabilityId":"agent.task.run",)"
                             R"("inputMap":{"t":"$.nodes.zz.output"}})"),
                     detail),
            R"({"t":null})");
}

// An executor that serves only its descriptor. The ownership mark is always the owned one, so a
// test decides through the source mark alone whether run input is copied.
class FixedExecutor final : public DomainPackExecutor {
 public:
  FixedExecutor(std::string id, std::string source_mark)
      : id_(std::move(id)), source_mark_(std::move(source_mark)) {}
  DomainPackDescriptor descriptor() const override {
    DomainPackDescriptor d;
    d.id = id_;
    d.source_mark = source_mark_;
    d.ownership_mark = std::string(kOwnedOwnershipMark);
    // The runs in these tests have topic and depth but not absent, which shows that a declared key
    // missing from the input is skipped.
    d.run_input_keys = {"topic", "depth", "absent"};
    return d;
  }
  // Returns an empty result; rendering reads the descriptor and does not execute anything.
  DomainPackResult execute(DomainPackRequest) const override { return {}; }

 private:
  std::string id_;
  std::string source_mark_;
};

TEST(RenderNodeInputTest, BuiltInDomainPackNodesCopyTheirRunInputKeys) {
  auto registry = list_domain_pack_executors();
  register_domain_pack_executor(
      registry, {"r", "p", std::make_shared<FixedExecutor>("pack.run", "nuvra_builtin")});
  register_domain_pack_executor(
      registry, {"r", "p", std::make_shared<FixedExecutor>("pack.other", "plugin")});
  NodeInputServices services = default_node_input_services();
  // The services hold a plain pointer, so the registry has to outlive each rendering that uses
  // them; here both are locals of the same test.
  services.registry = &registry;
  auto detail = run_with(R"({"topic":"from run","depth":2})");
  // The capability id has spaces around it and is still found, since it is trimmed before the
  // lookup. The mapped topic stays "mine" although the run has its own, and only depth is copied.
  EXPECT_EQ(rendered(node_of(R"({"id":"n","type":"capability","capabilityId":" pack.run ",)"
                             R"("inputMap":{"topic":"\"mine\""}})"),
                     detail, services),
            R"({"depth":2,"topic":"mine"})");
  // Same executor class and the same declared keys, but the source mark is "plugin", so nothing is
  // copied and the input stays empty.
  EXPECT_EQ(rendered(node_of(R"({"id":"n","type":"capability","capabilityId":"pack.other"})"),
                     detail, services),
            "{}");
}

TEST(DomainPackRegistryTest, ListsTheInstalledEntriesFindsByIdAndReplaces) {
  // The installed list is shared by the whole process, so this holds only while no earlier test
  // has left executors installed.
  EXPECT_TRUE(list_domain_pack_executors().entries().empty());
  install_builtin_domain_pack_executors(
      {{"research", "domain-pack-research",
        std::make_shared<FixedExecutor>("research.report.workflow", "nuvra_builtin")},
       {"spreadsheet", "domain-pack-spreadsheet",
        std::make_shared<FixedExecutor>("spreadsheet.workflow.run", "nuvra_builtin")}});
  auto registry = list_domain_pack_executors();
  ASSERT_EQ(registry.entries().size(), 2u);
  EXPECT_EQ(registry.entries().front().label, "research");
  // Entries are found by the id in the executor's descriptor; the label "research" finds nothing.
  EXPECT_EQ(find_domain_pack_executor(registry, "research.report.workflow")->label, "research");
  EXPECT_FALSE(find_domain_pack_executor(registry, "research").has_value());
  // Registering an id that is already present replaces its entry: the size stays 2, and the new
  // entry stands at the end instead of in the old one's place.
  register_domain_pack_executor(
      registry, {"mine", "p", std::make_shared<FixedExecutor>("research.report.workflow", "x")});
  ASSERT_EQ(registry.entries().size(), 2u);
  EXPECT_EQ(registry.entries().back().label, "mine");
  // Each list is a new registry: what one caller registers stays its own.
  EXPECT_EQ(
      find_domain_pack_executor(list_domain_pack_executors(), "research.report.workflow")->label,
      "research");
  // A built-in node copies the run input keys its installed executor declares.
  auto detail = run_with(R"({"topic":"from run","depth":2})");
  // The default services have no registry, so rendering reads the installed list at this moment
  // and sees the executors installed above.
  EXPECT_EQ(
      rendered(
          node_of(R"({"id":"n","type":"capability","capabilityId":"spreadsheet.workflow.run"})"),
          detail, default_node_input_services()),
      R"({"depth":2,"topic":"from run"})");
  // Empties the process-wide list again, so that tests run later in the same process do not see
  // these executors.
  install_builtin_domain_pack_executors({});
}

// ---- each item ----

WorkflowNode each_node(std::string_view each_item, std::string_view capability = "web.read",
                       std::string_view input_map = R"({"u":"$.item"})") {
  // The pieces are joined as raw text: each_item and input_map must be complete JSON values, while
  // capability goes between quotes and must need no escaping.
  return node_of(std::string(R"({"id":"n","type":"capability","capabilityId":")") +
                 std::string(capability) + R"(","inputMap":)" + std::string(input_map) +
                 R"(,"config":{"eachItem":)" + std::string(each_item) + "}}");
}

// Writes a parsed spec as one line. The parser's answer has two levels: an error, or a success
// that may hold no spec, shown as "none" for a node without each-item settings.
std::string settings_answer(const WorkflowNode& node) {
  auto parsed = parse_each_item_spec(node);
  if (!parsed) return "error: " + parsed.error().text();
  if (!*parsed) return "none";
  std::string out = (*parsed)->items + " max " + std::to_string((*parsed)->max);
  if ((*parsed)->collect) out += " collect " + *(*parsed)->collect;
  if ((*parsed)->split_lines) out += " lines";
  // Pairs are listed in the order the spec holds them; the last case expects b before a, as
  // written in the settings and not sorted.
  for (const auto& [name, path] : (*parsed)->pairs) out += " " + name + "=" + path;
  return out;
}

TEST(EachItemSpecTest, SettingsErrorsExactly) {
  // The limit depends on the capability: web.read allows up to 100, which is also the default,
  // while image.generate refuses 21 with a limit of 20. Zero and the fraction 2.5 get the same
  // range error as 101. Paths are trimmed before they are checked, and "$" by itself is not
  // accepted as a list path.
  struct Case {
    const char* each_item;
    const char* capability;
    const char* answer;
  } cases[] = {
      {"null", "web.read", "none"},
      {"[1]", "web.read", "error: eachItem.items must be a $. path to the list"},
      {R"({"items":"$"})", "web.read", "error: eachItem.items must be a $. path to the list"},
      {R"({"items":" $.run.input.list "})", "web.read", "$.run.input.list max 100"},
      {R"({"items":"$.l","collect":"$.url"})", "web.read",
       "error: eachItem.collect must be a path inside each output"},
      {R"({"items":"$.l","collect":" url "})", "web.read", "$.l max 100 collect url"},
      {R"({"items":"$.l","max":0})", "web.read", "error: eachItem.max must be between 1 and 100"},
      {R"({"items":"$.l","max":101})", "web.read", "error: eachItem.max must be between 1 and 100"},
      {R"({"items":"$.l","max":21})", "image.generate",
       "error: eachItem.max must be between 1 and 20"},
      {R"({"items":"$.l","max":2.5})", "web.read", "error: eachItem.max must be between 1 and 100"},
      {R"({"items":"$.l","max":20})", "audio.synthesize", "$.l max 20"},
      {R"({"items":"$.l","split":"words"})", "web.read",
       "error: eachItem.split can only be \"lines\""},
      {R"({"items":"$.l","split":"lines"})", "web.read", "$.l max 100 lines"},
      {R"({"items":"$.l","pair":[]})", "web.read",
       "error: eachItem.pair must map names to $. paths"},
      {R"({"items":"$.l","pair":{"a-b":"$.x"}})", "web.read",
       "error: eachItem.pair.a-b must be a $. path to a list"},
      {R"({"items":"$.l","pair":{"b":"$.x","a":" $.y "}})", "web.read", "$.l max 100 b=$.x a=$.y"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(settings_answer(each_node(c.each_item, c.capability)), c.answer) << c.each_item;
  }
}

// Shows the resolved input, or the error with a prefix, so the cases below compare plain text. The
// detail supplies both the list and the values the input map refers to.
std::string fan_out(const WorkflowNode& node, const WorkflowRunDetail& detail) {
  auto result = resolve_each_item_list(node, detail, default_node_input_services());
  return result ? json::write(*result) : "error: " + result.error().text();
}

TEST(EachItemListTest, ItemsPairsAndRenderedInputs) {
  auto detail =
      run_with(R"({"one":{"k":1},"text":" a \n\n  b  \r\n","list":[{"url":"u1"},{"url":"u2"}],)"
               R"("names":["x","y"],"short":["x"]})");
  // A value that is not a list counts as a list of one, so the object itself becomes $.item.
  EXPECT_EQ(fan_out(each_node(R"({"items":"$.run.input.one"})"), detail),
            R"({"eachItem":{"count":1},"items":[{"u":{"k":1}}]})");
  // With split, the text gives two items, a and b: lines are trimmed and the blank one is dropped.
  // Without split, the next case keeps the same text as one unchanged item.
  EXPECT_EQ(fan_out(each_node(R"({"items":"$.run.input.text","split":"lines"})"), detail),
            R"({"eachItem":{"count":2},"items":[{"u":"a"},{"u":"b"}]})");
  EXPECT_EQ(fan_out(each_node(R"({"items":"$.run.input.text"})"), detail),
            R"({"eachItem":{"count":1},"items":[{"u":" a \n\n  b  \r\n"}]})");
  // Pairs are matched by position: item 0 goes with "x" and item 1 with "y". Indexes count from 0.
  // The rendered inputs also hold an itemIndex that the map does not name, next to the i that it
  // does.
  EXPECT_EQ(fan_out(each_node(R"({"items":"$.run.input.list","pair":{"name":"$.run.input.names"}})",
                              "image.generate",
                              R"({"url":"$.item.url","name":"$.pair.name","i":"$.itemIndex"})"),
                    detail),
            R"({"eachItem":{"count":2},"items":[{"i":0,"itemIndex":0,"name":"x","url":"u1"},)"
            R"({"i":1,"itemIndex":1,"name":"y","url":"u2"}]})");
  // Lists of different length are an error, not cut to the shorter one: 2 items against 1 in s.
  EXPECT_EQ(fan_out(each_node(R"({"items":"$.run.input.list","pair":{"s":"$.run.input.short"}})"),
                    detail),
            "error: each_item_pair_mismatch: 2 items, but s has 1");
  EXPECT_EQ(
      fan_out(each_node(R"({"items":"$.run.input.list","pair":{"s":"$.run.input.nope"}})"), detail),
      "error: the list paired as s is missing ($.run.input.nope): 引用不存在: $.run.input.nope");
  EXPECT_EQ(fan_out(each_node(R"({"items":"$.run.input.gone"})"), detail),
            "error: the list this step runs for is missing ($.run.input.gone): 引用不存在: "
            "$.run.input.gone");
  // Going over max fails the step as a whole instead of running the first item only.
  EXPECT_EQ(fan_out(each_node(R"({"items":"$.run.input.list","max":1})"), detail),
            "error: each_item_too_many: 2 items, this step runs for at most 1");
  // A path that fails inside one item's input is reported with the item's number, counted from 1,
  // unlike itemIndex.
  EXPECT_EQ(
      fan_out(each_node(R"({"items":"$.run.input.list"})", "web.read", R"({"u":"$.item.no"})"),
              detail),
      "error: item 1: 引用不存在: $.item.no");
  // Without settings the node gets its plain input.
  EXPECT_EQ(fan_out(node_of(R"({"id":"n","type":"capability","inputMap":{"a":"$.run.input.one"}})"),
                    detail),
            R"({"a":{"k":1}})");
}

// Brackets around each line make leftover spaces or an empty line visible in the comparison.
TEST(EachItemLinesTest, LinesAreTrimmedAndBlankOnesDropped) {
  auto texts = [](std::string_view text) {
    std::string out;
    for (const auto& v : each_item_lines(text)) out += "[" + std::string(v.get_string()) + "]";
    return out;
  };
  EXPECT_EQ(texts("a\r\nb\r\n"), "[a][b]");
  EXPECT_EQ(texts("  x  \n \t \n\ny"), "[x][y]");
  EXPECT_EQ(texts("  one  "), "[one]");
  EXPECT_EQ(texts("   "), "");
  EXPECT_EQ(texts(""), "");
  // Null gives no items at all, while a number gives one item even with splitting on, since there
  // is no text to split.
  EXPECT_TRUE(each_item_values(bj::value(), true).empty());
  EXPECT_EQ(each_item_values(bj::value(5), true).size(), 1u);
}

TEST(EachItemRunTest, ItemsRunInOrderAndTheFirstFailureStops) {
  auto node = each_node(R"({"items":"$.l","collect":"url"})");
  // The input has the shape fan_out gives, with a count and a list of items; the runner gets the
  // items one at a time.
  auto input =
      test_json(R"({"eachItem":{"count":5},"items":[{"n":1},{"n":2},{"n":3},{"n":4},{"n":5}]})");
  std::vector<std::uint64_t> seen;
  auto outcome =
      run_each_item_node(node, input, [&](const bj::value& item) -> CapabilityStepOutcome {
        seen.push_back(item.at("n").as_uint64());
        // The failure comes on the third call. seen ending at 3 proves that items 4 and 5 were not
        // started, and the message counts the 2 items whose effects may already exist.
        if (seen.size() == 3) return std::unexpected(CapabilityStepFailure{"http_failed", "boom"});
        return CapabilityStepOutput{bj::object{{"url", "u"}}, {}, {}};
      });
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().code, "http_failed");
  EXPECT_EQ(outcome.error().message, "item 3 of 5 (2 earlier item(s) already ran): boom");
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{1, 2, 3}));

  auto first = run_each_item_node(node, input, [](const bj::value&) -> CapabilityStepOutcome {
    return std::unexpected(CapabilityStepFailure{"x", "no"});
  });
  // When the first item fails, the part about earlier items is left out, as none has run.
  EXPECT_EQ(first.error().message, "item 1 of 5: no");
}

TEST(EachItemRunTest, GathersItemsRunsAndLogs) {
  auto node = each_node(R"({"items":"$.l","collect":"url"})");
  // There is no eachItem count here, so the total in "item 1 of 2 done" has to come from the list
  // itself.
  auto input = test_json(R"({"items":[{"n":1},{"n":2}]})");
  int calls = 0;
  auto outcome = run_each_item_node(node, input, [&](const bj::value&) -> CapabilityStepOutcome {
    ++calls;
    bj::object out;
    // Only the first output has the url to collect. The second puts null into items, which keeps
    // items and runs lined up by position, and runs keeps each whole output.
    if (calls == 1) out["url"] = "u1";
    return CapabilityStepOutput{out, {"fetched"}, {bj::object{{"id", calls}}}};
  });
  ASSERT_TRUE(outcome);
  EXPECT_EQ(json::write(outcome->output),
            R"({"count":2,"items":["u1",null],"runs":[{"url":"u1"},{}]})");
  // The line for a finished item comes before that item's own logs, and the logs of all items
  // follow in run order.
  EXPECT_EQ(outcome->logs, (std::vector<std::string>{"item 1 of 2 done", "fetched",
                                                     "item 2 of 2 done", "fetched"}));
  EXPECT_EQ(outcome->artifacts.size(), 2u);

  // An empty list is a success with empty results and one log line; the callback fails the test if
  // it is called at all.
  auto empty = run_each_item_node(node, test_json(R"({"items":[]})"),
                                  [](const bj::value&) -> CapabilityStepOutcome {
                                    ADD_FAILURE() << "no item to run";
                                    return CapabilityStepOutput{};
                                  });
  ASSERT_TRUE(empty);
  EXPECT_EQ(json::write(empty->output), R"({"count":0,"items":[],"runs":[]})");
  EXPECT_EQ(empty->logs, (std::vector<std::string>{"no items: nothing to run"}));

  // A node without each-item settings is refused even though the input has items. The callback
  // would return a success, so the error can only come from the check of the settings.
  auto plain = run_each_item_node(node_of(R"({"id":"n","type":"capability"})"), input,
                                  [](const bj::value&) { return CapabilityStepOutcome{}; });
  EXPECT_EQ(plain.error().code, "each_item_invalid");
  EXPECT_EQ(plain.error().message, "no eachItem");
}

}  // namespace
}  // namespace nuvra::domain::workflow_expressions
