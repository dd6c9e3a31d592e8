// data.transform specs, runs and value helpers as tables of JSON in and JSON or text out.
#include "domain/workflow_expressions/data_transform.h"

#include <gtest/gtest.h>

#include "domain/workflow_expressions/test_json.h"
#include "domain/workflow_expressions/transform_values.h"
#include "utils/json_writer.h"

namespace nuvra::domain::workflow_expressions {
namespace {

using testing::test_json;

// A spec with the version and the operation filled in.
std::string spec_of(std::string_view operation, std::string_view more = "") {
  // `more` is pasted in as raw JSON members without outer braces, such as "key":"k", and an empty
  // one adds no comma. The operation is not escaped, so " sort " keeps its spaces for the trimming
  // case, but a name with a quote would break the JSON.
  std::string out = R"({"schemaVersion":"nuvra.data_transform.v1","operation":")";
  out += operation;
  out += "\"";
  if (!more.empty()) out += "," + std::string(more);
  return out + "}";
}

// The spec is an owned string because many rows build it at run time through spec_of. The answer
// can stay a plain pointer, since the rows give it string literals.
struct SpecCase {
  std::string spec;
  const char* answer;  // "ok" or the error
};

// Several rows hold more than one problem, and the answer fixes which one is reported.
// {"operation":"sort"} lacks both the version and the key but must name the version, and "Sort"
// without a key must be refused as an operation before the key is asked for.
TEST(DataTransformSpecTest, ReportsTheFirstProblem) {
  // Names are trimmed but stay case-sensitive: " sort " passes and "Sort" does not, and the
  // version error shows the trimmed text, without the trailing space of the spec. Limits are
  // tested on both sides where the edge matters, with offsets 10000 and 10001 and templates of
  // 65536 and 65537 bytes. For doubled spellings, chunkSize 5 hides a chunk_size of 0.
  const SpecCase cases[] = {
      {R"({"operation":"sort"})", "data.transform requires schemaVersion nuvra.data_transform.v1"},
      {R"({"schema_version":" nuvra.data_transform.v1 ","operation":"passthrough"})", "ok"},
      {R"({"schemaVersion":"Nuvra.data_transform.v1 ","operation":"sort"})",
       "data.transform schemaVersion must be nuvra.data_transform.v1, got Nuvra.data_transform.v1"},
      {R"({"schemaVersion":"nuvra.data_transform.v1"})", "data.transform requires operation"},
      {spec_of(" sort ", R"("key":"k")"), "ok"},
      {spec_of("Sort"), "unsupported data.transform operation: Sort"},
      {spec_of("passthrough", R"("source":"items[0]")"),
       "data.transform source only supports JSON pointer or dot path"},
      {spec_of("passthrough", R"("source":"/items/0")"), "ok"},
      {spec_of("passthrough", R"("source":"$.items")"), "ok"},
      {spec_of("passthrough", R"("source":".items")"), "ok"},
      {spec_of("passthrough", R"("source":"items.list")"), "ok"},
      {spec_of("passthrough", R"("source":"a$b")"),
       "data.transform source only supports JSON pointer or dot path"},
      {spec_of("pick", R"("fields":[" ",3])"), "pick requires at least one field"},
      {spec_of("pick", R"("fields":[1," id ",2])"), "ok"},
      {spec_of("merge", R"("mode":"fields","fields":[])"),
       "merge by fields requires fields as [input1 field, input2 field] pairs"},
      {spec_of("merge", R"("mode":"fields","fields":[["a","b"],["a","b","c"]])"),
       "merge by fields requires fields as [input1 field, input2 field] pairs"},
      {spec_of("merge", R"("mode":"fields","fields":[["a"," "]])"),
       "merge by fields requires fields as [input1 field, input2 field] pairs"},
      {spec_of("rename", R"("defaults":{})"), "rename requires fieldMap, defaults, or mergeFields"},
      {spec_of("rename", R"("field_map":{"a":1,"b":true})"),
       "rename requires fieldMap, defaults, or mergeFields"},
      {spec_of("rename", R"("field_map":{"a":"b"})"), "ok"},
      {spec_of("rename", R"("merge_fields":[{"target":"t","fields":["a"]}])"), "ok"},
      {spec_of("filter", R"("condition":null)"), "filter condition is not a valid condition"},
      {spec_of("group"), "group requires key"},
      {spec_of("limit", R"("offset":10000)"), "ok"},
      {spec_of("limit", R"("offset":10001)"), "limit offset must be a non-negative integer."},
      {spec_of("limit", R"("offset":-1)"), "limit offset must be a non-negative integer."},
      {spec_of("limit", R"("offset":2.0)"), "limit offset must be a non-negative integer."},
      {spec_of("limit", R"("skip":20000)"), "limit offset must be a non-negative integer."},
      {spec_of("limit", R"("limit":0)"), "limit must be greater than 0"},
      {spec_of("limit", R"("limit":"5")"), "limit must be a positive integer"},
      {spec_of("split", R"("chunkSize":5,"chunk_size":0)"), "ok"},
      {spec_of("split", R"("chunk_size":0)"), "chunk_size must be greater than 0"},
      {spec_of("split", R"("chunkBy":"words")"), "unsupported split chunkBy: words"},
      {spec_of("merge", R"("mode":"zip")"), "unsupported merge mode: zip"},
      {spec_of("merge", R"("mode":"fields","fields":[["a"]])"),
       "merge by fields requires fields as [input1 field, input2 field] pairs"},
      {spec_of("merge", R"("mode":"fields","fields":[["a","b"]],"join":"outer")"),
       "unsupported merge join: outer"},
      {spec_of("rename", R"("defaults":[])"), "rename defaults must be an object"},
      {spec_of("rename", R"("defaults":{" ":1})"),
       "rename defaults cannot contain empty field names"},
      {spec_of("rename", R"("mergeFields":{})"), "rename mergeFields must be an array"},
      {spec_of("rename", R"("mergeFields":[1])"), "rename mergeFields entries must be objects"},
      {spec_of("rename", R"("mergeFields":[{"fields":["a"]}])"),
       "rename mergeFields entries require target"},
      {spec_of("rename", R"("mergeFields":[{"target":"t","fields":[]}])"),
       "rename mergeFields entries require fields"},
      {spec_of("rename", R"("keepOnly":true)"),
       "rename requires fieldMap, defaults, or mergeFields"},
      {spec_of("rename", R"("fieldMap":{"a":" "})"),
       "rename requires fieldMap, defaults, or mergeFields"},
      {spec_of("filter", R"("condition":"$.items.length > 1")"),
       "filter condition can only read the item ($.item)"},
      {spec_of("filter", R"("condition":"$.item.n > 1","where":{"op":"zz"})"), "ok"},
      {spec_of("filter", R"("condition":5,"where":{})"),
       "filter condition is not a valid condition"},
      {spec_of("filter", R"("condition":"","where":{})"),
       "filter condition is not a valid condition"},
      {spec_of("filter"), "filter requires where or condition"},
      {spec_of("filter", R"("where":{"op":"like"})"), "unsupported filter operator: like"},
      {spec_of("filter", R"("where":7)"), "ok"},
      {spec_of("format", R"("format":"xml")"), "unsupported format operation output: xml"},
      {spec_of("format", R"("template":1)"), "format template must be a string"},
      {spec_of("format", R"("template":"{{ user name }}")"),
       "format template placeholders only support field paths like {{name}}, {{data.name}}, or "
       "{{/name}}"},
      {spec_of("format", R"("template":"{{ data.user name }}")"), "ok"},
      {spec_of("format", R"("template":"a {{ }}")"),
       "format template placeholders cannot be empty"},
      {spec_of("format", R"("row_template":"{{a")"), "format template has an unclosed placeholder"},
      {spec_of("format", R"("rowSeparator":1)"), "format rowSeparator must be a string"},
      {spec_of("format", "\"template\":\"" + std::string(65536, 'x') + "\""), "ok"},
      {spec_of("format", "\"template\":\"" + std::string(65537, 'x') + "\""),
       "format template must be 64 KB or smaller"},
      {spec_of("split_out"), "split_out requires field"},
      {spec_of("partition", R"("branches":[])"), "partition requires 1 to 32 branches"},
      {spec_of(
           "partition", "\"branches\":[" +
                            [] {
                              // Builds "null,null,..." with 33 entries, one above the limit, and a
                              // comma before each entry but the first. A null branch is valid by
                              // itself, so the count is the only thing that can refuse this spec.
                              std::string b;
                              for (int i = 0; i < 33; ++i) b += std::string(i ? "," : "") + "null";
                              return b;
                            }() +
                            "]"),
       "partition requires 1 to 32 branches"},
      {spec_of("partition", R"("branches":[1])"), "partition branch is not a valid condition"},
      {spec_of("partition", R"("branches":["$.x > 1"])"),
       "partition branch can only read the item ($.item)"},
      {spec_of("aggregate", R"("fields":[{"field":"a"}])"),
       "aggregate requires all or fields with field and output"},
      {spec_of("aggregate", R"("all":true)"), "ok"},
      {spec_of("text_chunk", R"("separator":1)"), "text_chunk separator must be a string"},
      {spec_of("jsonl_parse", R"("strict":"yes")"), "jsonl_parse strict must be boolean"},
  };
  for (const auto& c : cases) {
    auto status = parse_data_transform_spec(test_json(c.spec));
    // Both arms of the conditional are strings, so "ok" and an error text can share one column of
    // the table. The spec is printed on failure because the rows have no names.
    EXPECT_EQ(status ? std::string("ok") : status.error().text(), c.answer) << c.spec;
  }
}

// The four predicates run over the same values to show that they do not accept each other's
// shapes: [["a","b"]] is a pair list but holds no nonblank field, as its one element is an array.
// {"a":" "} separates the two map rules, since its blank value makes it useless as a field map
// while its key still names a default.
TEST(DataTransformSpecTest, FieldRulePredicates) {
  struct Case {
    const char* value;  // "absent" for no member
    bool nonblank_field, field_pairs, usable_map, named_default;
  };
  const Case cases[] = {
      {"absent", false, false, false, false},
      {"null", false, false, false, false},
      {R"([])", false, false, false, false},
      {R"([" ", "\t"])", false, false, false, false},
      {R"([3, " x "])", true, false, false, false},
      {R"([["a", "b"]])", false, true, false, false},
      {R"([["a", "b"], ["c"]])", false, false, false, false},
      {R"([["a", 1]])", false, false, false, false},
      {R"({})", false, false, false, false},
      {R"({" ": "x"})", false, false, false, false},
      {R"({"a": " "})", false, false, false, true},
      {R"({"a": 5, "b": "c"})", false, false, true, true},
  };
  for (const Case& c : cases) {
    // The word "absent" turns into a null pointer, the way a missing member reaches these
    // predicates. The row "null" passes a real pointer to a JSON null instead, and both must give
    // false throughout.
    const bool absent = std::string_view(c.value) == "absent";
    const boost::json::value v = absent ? boost::json::value() : test_json(c.value);
    const boost::json::value* p = absent ? nullptr : &v;
    EXPECT_EQ(has_nonblank_field(p), c.nonblank_field) << c.value;
    EXPECT_EQ(are_field_pairs(p), c.field_pairs) << c.value;
    EXPECT_EQ(has_usable_field_map(p), c.usable_map) << c.value;
    EXPECT_EQ(has_named_default(p), c.named_default) << c.value;
  }
  // The value needs a name here because the accepted result is a view into its characters. Passing
  // the address of a value that ends before the comparison would leave that view dangling.
  const boost::json::value good = test_json(R"("$.item.n > 1")");
  auto accepted = require_valid_condition(&good);
  ASSERT_TRUE(accepted);
  EXPECT_EQ(*accepted, "$.item.n > 1");
  // The three refusals come from different places: 5 is not a text, "" is a text but not a
  // condition, and "$.item.n >" stops before its right side. They must end in the same message.
  for (const char* bad : {"5", R"("")", R"("$.item.n >")"}) {
    const boost::json::value v = test_json(bad);
    auto refused = require_valid_condition(&v);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().text(), "filter condition is not a valid condition");
  }
  EXPECT_FALSE(require_valid_condition(nullptr));
}

// These functions read a spec without validating it, so the cases can use objects that
// parse_data_transform_spec would refuse, such as one with no version or operation.
TEST(DataTransformSpecTest, SourceRootAndSummary) {
  auto root = [](std::string_view source) {
    boost::json::object spec;
    spec["source"] = source;
    return data_transform_source_root(spec).value_or("<none>");
  };
  EXPECT_EQ(root("/a~1b/c"), "a/b");
  EXPECT_EQ(root("$.node1.items"), "node1");
  EXPECT_EQ(root("items.list"), "items");
  EXPECT_EQ(root("  "), "<none>");
  EXPECT_EQ(root("$"), "<none>");
  EXPECT_EQ(root("$.rows.a"), "rows");
  // The segment is "a~1b~0c". Decoding "~1" gives "a/b~0c" and decoding "~0" then gives "a/b~c".
  // The "/d" part is cut off beforehand, so the slash that comes out of decoding does not split
  // the root.
  EXPECT_EQ(root("/a~1b~0c/d"), "a/b~c");
  EXPECT_EQ(root("/"), "<none>");
  EXPECT_EQ(data_transform_source_root(boost::json::object()), std::nullopt);
  // The expected text lists the keys in alphabetical order, although the summary inserts
  // schemaVersion first. Rows that compare written JSON have to follow that order and not the
  // order of insertion.
  EXPECT_EQ(json::write(summarize_data_transform_spec(nullptr)),
            R"({"operation":"passthrough","outputKey":"output","schemaVersion":)"
            R"("nuvra.data_transform_manifest_summary.v1","source":"/"})");
  // The spec mixes members of several operations, because the summary reads them whatever the
  // operation is. The template " Hi {{name}} " trims to "Hi {{name}}", which is 2 + 1 + 8 = 11
  // bytes. The field name "secret" must show up just as a count of 1, and the compared value [1]
  // just as the type "array".
  auto spec = test_json(spec_of("filter", R"("where":{"field":" n ","op":"gt","value":[1]},)"
                                          R"("separator":"\n\n","fields":["secret"],)"
                                          R"("template":" Hi {{name}} ","delimiter":";")"));
  auto summary = summarize_data_transform_spec(&spec);
  EXPECT_EQ(
      json::write(summary),
      R"({"chunkBy":null,"chunkSize":null,"defaultsCount":null,"delimiterKind":"semicolon",)"
      R"("direction":null,"fieldMapCount":null,"fieldsCount":1,"format":null,)"
      R"("hasHeader":null,"hasKey":false,"hasRowTemplate":false,"hasTemplate":true,)"
      R"("maxChars":null,"mergeFieldsCount":null,"operation":"filter","outputKey":"output",)"
      R"("rowTemplateLength":null,"schemaVersion":"nuvra.data_transform_manifest_summary.v1",)"
      R"("separatorKind":"paragraph","source":"/","strict":null,"templateLength":11,)"
      R"("where":{"field":"n","operator":"gt","valueType":"array"}})");
}

// A row is a spec, an input and one expected text. Success and failure share the answer column, so
// an envelope that turns into an error shows up as a plain text mismatch.
struct RunCase {
  std::string spec;
  // Rows without a source show how the input is picked: {"data":null,"items":[1]} works on the
  // items list, while a bare list such as [1,2,3,4,5] is used as it stands. Rows with "source":"$"
  // ask for the input itself.
  const char* input;
  // Envelope keys are written in alphabetical order, so an outputKey of "first" comes before
  // "operation" and the default "output" after it. Numbers keep their kind, which is why 1 and 1.0
  // both survive the dedupe row.
  const char* answer;  // the compact envelope, or the error
};

// Ties and offsets are the easy things to break here. A descending sort keeps items with equal
// keys in input order, so a stays before b. For limit 2 with fromEnd and offset 1 over
// [1,2,3,4,5], the offset drops the 5 at the end and the two items before it, 3 and 4, are the
// answer.
TEST(DataTransformRunTest, OperationsGiveTheirEnvelopes) {
  // Text sizes count characters, not bytes: "a中bcd" in twos gives "a中", "bc" and "d". In the
  // text_chunk row with 10 characters, "One" and "Two" join with their separator into 8
  // characters. The last piece has 21, too many for one chunk, so it is cut into 10, 10 and 1.
  const RunCase cases[] = {
      {spec_of("passthrough"), R"({"data":null,"items":[1]})",
       R"({"operation":"passthrough","output":[1]})"},
      {spec_of("sort", R"("key":"k")"), R"({"data":null})", R"({"operation":"sort","output":[]})"},
      {spec_of("split"), R"({"data":null})", "split requires array or text input"},
      {spec_of("passthrough", R"("source":"$.missing")"), "{}",
       "data.transform source not found: $.missing"},
      {spec_of("passthrough", R"("source":"/items/0","outputKey":"first")"), R"({"items":[7,8]})",
       R"({"first":7,"operation":"passthrough"})"},
      {spec_of("pick", R"("fields":["a.b","c"])"), R"({"a":{"b":1}})",
       R"({"operation":"pick","output":{"a.b":1}})"},
      {spec_of("pick", R"("fields":["a.b","c"],"source":"$")"), R"([1,{"c":2}])",
       R"({"operation":"pick","output":[{},{"c":2}]})"},
      {spec_of("rename", R"("fieldMap":{"old":"new"},"keepOnly":true,"source":"$")"),
       R"({"old":1,"x":2})", R"({"operation":"rename","output":{"new":1}})"},
      {spec_of("rename", R"("defaults":{"x":0},"source":"$")"), R"({"x":null})",
       R"({"operation":"rename","output":{"x":0}})"},
      {spec_of(
           "rename",
           R"("mergeFields":[{"target":"full","fields":["first","last","n"],"separator":"-"}])"),
       R"({"items":[{"first":" Ann ","last":"","n":3},{"x":1}]})",
       R"({"operation":"rename","output":[{"first":" Ann ","full":"Ann-3","last":"","n":3},{"x":1}]})"},
      {spec_of("sort", R"("key":"k","direction":"DESC")"),
       R"({"items":[{"k":1,"id":"a"},{"k":1,"id":"b"},{"k":2}]})",
       R"({"operation":"sort","output":[{"k":2},{"id":"a","k":1},{"id":"b","k":1}]})"},
      {spec_of("sort", R"("key":"v")"), R"([{"v":3},{"v":"10"},{"v":2.5},{}])",
       R"({"operation":"sort","output":[{},{"v":"10"},{"v":2.5},{"v":3}]})"},
      {spec_of("sort", R"("key":"k")"), R"({"items":"x"})", "sort requires a list or an item"},
      {spec_of("group", R"("key":"k")"), R"([{"k":"x"},{},{"k":null},{"k":5}])",
       R"({"operation":"group","output":{"5":[{"k":5}],"null":[{"k":null}],"undefined":[{}],"x":[{"k":"x"}]}})"},
      {spec_of("dedupe"), R"([1,1.0,1])", R"({"operation":"dedupe","output":[1,1.0]})"},
      {spec_of("dedupe", R"("key":"id")"), R"([{"id":"1"},{"id":1},{},{"x":2}])",
       R"({"operation":"dedupe","output":[{"id":"1"},{"id":1},{}]})"},
      {spec_of("limit", R"("limit":2,"fromEnd":true,"offset":1)"), "[1,2,3,4,5]",
       R"({"operation":"limit","output":[3,4]})"},
      {spec_of("limit", R"("limit":2,"fromEnd":true,"offset":10)"), "[1,2,3,4,5]",
       R"({"operation":"limit","output":[]})"},
      {spec_of("limit", R"("limit":2,"skip":1)"), "[1,2,3,4,5]",
       R"({"operation":"limit","output":[2,3]})"},
      {spec_of("filter", R"("condition":"$.item.n > 1")"), R"([{"n":0},{"n":2}])",
       R"({"operation":"filter","output":[{"n":2}]})"},
      {spec_of("filter", R"("condition":"$.item.n > 'a'")"), R"([{"n":true}])",
       "不同类型的值不支持操作符: >"},
      {spec_of("filter", R"("where":{"field":"missing","operator":"lt","value":0})"),
       R"([{"n":1},{"missing":-1},{"missing":1}])",
       R"({"operation":"filter","output":[{"n":1},{"missing":-1}]})"},
      {spec_of("filter", R"("where":{"field":"n","value":1})"), R"([{"n":1.0},{"n":1}])",
       R"({"operation":"filter","output":[{"n":1}]})"},
      {spec_of("split", R"("chunkSize":2,"chunkBy":"lines")"), "\"a\\r\\nb\\n\\n  c  \"",
       R"({"operation":"split","output":[["a","b"],["c"]]})"},
      {spec_of("split", R"("chunkSize":2)"), "\"a中bcd\"",
       R"({"operation":"split","output":["a中","bc","d"]})"},
      {spec_of("split", R"("chunkSize":2)"), R"([1,2,3])",
       R"({"operation":"split","output":[[1,2],[3]]})"},
      {spec_of("split", R"("chunkBy":"paragraphs")"), "\"a\\n\\n\\n\\nb\"",
       R"({"operation":"split","output":[["a","b"]]})"},
      {spec_of("split_out", R"("field":"tags")"), R"({"id":1,"tags":["x","y"]})",
       R"({"operation":"split_out","output":[{"tags":"x"},{"tags":"y"}]})"},
      {spec_of("split_out", R"("field":"tags","include":"all")"), R"({"id":1,"tags":["x","y"]})",
       R"({"operation":"split_out","output":[{"id":1,"tags":"x"},{"id":1,"tags":"y"}]})"},
      {spec_of("split_out", R"("field":"tags")"), R"({"id":1,"tags":null})",
       R"({"operation":"split_out","output":[]})"},
      {spec_of("split_out", R"("field":"a.list")"), R"([{"a":{"list":[{"k":1},2]}}])",
       R"({"operation":"split_out","output":[{"k":1},{"list":2}]})"},
      {spec_of("aggregate", R"("fields":[{"field":"n","output":"ns"}])"),
       R"([{"n":1},{},{"n":null}])", R"({"operation":"aggregate","output":{"ns":[1]}})"},
      {spec_of("aggregate", R"("all":true)"), R"([{"n":1},{},{"n":null}])",
       R"({"operation":"aggregate","output":{"data":[{"n":1},{},{"n":null}]}})"},
      {spec_of("partition", R"("branches":["$.item.n > 1",null])"), R"([{"n":0},{"n":2}])",
       R"({"operation":"partition","output":[[{"n":2}],[{"n":0}]],"summary":{"counts":[1,1]}})"},
      {spec_of("partition", R"("branches":["$.item.n > 1"])"), R"([{"n":0},{"n":2}])",
       R"({"operation":"partition","output":[[{"n":2}]],"summary":{"counts":[1]}})"},
      {spec_of("partition", R"("branches":["$.item.n > 1","$.item.n > 0",null])"),
       R"([{"n":0},{"n":2}])",
       R"({"operation":"partition","output":[[{"n":2}],[{"n":2}],[{"n":0}]],"summary":{"counts":[1,1,1]}})"},
      // merge
      {spec_of("merge"), R"({"inputs":[[{"a":1}],{"b":2},null]})",
       R"({"operation":"merge","output":[{"a":1},{"b":2}]})"},
      {spec_of("merge"), R"({"inputs":[[{"a":1}],{"b":2},null],"ran":["succeeded","skipped"]})",
       R"({"operation":"merge","output":[{"a":1}]})"},
      {spec_of("merge"), R"({"inputs":["x"]})", "merge requires a list or an item"},
      {spec_of("merge"), R"({"inputs":["x"],"ran":["failed"]})",
       R"({"operation":"merge","output":[]})"},
      {spec_of("merge"), R"({"items":[]})", "merge requires inputs"},
      {spec_of("merge", R"("mode":"position")"),
       R"({"inputs":[[{"a":1},{"a":2}],[{"a":9,"b":3}]]})",
       R"({"operation":"merge","output":[{"a":9,"b":3}]})"},
      {spec_of("merge", R"("mode":"position","includeUnpaired":true)"),
       R"({"inputs":[[{"a":1},{"a":2}],[{"a":9,"b":3}]]})",
       R"({"operation":"merge","output":[{"a":9,"b":3},{"a":2}]})"},
      {spec_of("merge", R"("mode":"all")"), R"({"inputs":[[{"a":1},{"a":2}],[{"b":1},{"b":2}]]})",
       R"({"operation":"merge","output":[{"a":1,"b":1},{"a":1,"b":2},{"a":2,"b":1},{"a":2,"b":2}]})"},
      {spec_of("merge", R"("mode":"branch","branch":1)"), R"({"inputs":[[1],[2,3]]})",
       R"({"operation":"merge","output":[2,3]})"},
      {spec_of("merge", R"("mode":"branch","branch":5)"), R"({"inputs":[[{"a":1}],[{"b":2}]]})",
       R"({"operation":"merge","output":[]})"},
      {spec_of("merge", R"("mode":"fields","fields":[["id","userId"]])"),
       R"({"inputs":[[{"id":1},{"id":2}],[{"userId":"1","x":true}]]})",
       R"({"operation":"merge","output":[{"id":1,"userId":"1","x":true}]})"},
      {spec_of("merge", R"("mode":"fields","fields":[["id","userId"]],"join":"enrichInput1")"),
       R"({"inputs":[[{"id":1},{"id":2}],[{"userId":"1","x":true}]]})",
       R"({"operation":"merge","output":[{"id":1,"userId":"1","x":true},{"id":2}]})"},
      {spec_of("merge", R"("mode":"fields","fields":[["id","userId"]],"join":"keepNonMatches")"),
       R"({"inputs":[[{"id":1},{"id":2}],[{"userId":"1","x":true}]]})",
       R"({"operation":"merge","output":[{"id":2}]})"},
      {spec_of("merge", R"("mode":"fields","fields":[["id","id"]],"join":"enrichInput2")"),
       R"({"inputs":[[{"id":1,"v":"a"}],[{"id":1,"v":"b"},{"id":3}]]})",
       R"({"operation":"merge","output":[{"id":1,"v":"b"},{"id":3}]})"},
      {spec_of("merge", R"("mode":"fields","fields":[["id","id"]],"join":"keepEverything")"),
       R"({"inputs":[[{"id":null},{"id":1}],[{},{"id":1}]]})",
       R"({"operation":"merge","output":[{"id":1},{"id":null},{}]})"},
      {spec_of("merge", R"("single":true)"), R"({"inputs":[[{"a":1}]]})",
       R"({"operation":"merge","output":{"a":1}})"},
      {spec_of("merge", R"("single":true)"), R"({"inputs":[[{"a":1},{"a":2}]]})",
       R"({"operation":"merge","output":[{"a":1},{"a":2}]})"},
      // text operations
      {spec_of("text_chunk", R"("maxChars":10,"separator":". ")"),
       "\"One. Two. Three is long enough.\"",
       R"({"operation":"text_chunk","output":["One. Two","Three is l","ong enough","."]})"},
      {spec_of("text_chunk", R"("maxChars":3,"separator":"")"), "\"abcdefg\"",
       R"({"operation":"text_chunk","output":["abc","def","g"]})"},
      {spec_of("text_chunk"), "[1]", "text_chunk requires text input"},
      {spec_of("csv_parse"), "\"name,age\\nAnn, 31\\n\\n\\\"B, C\\\",\\\"4\\\"\\\"2\\\"\"",
       R"({"operation":"csv_parse","output":[{"age":"31","name":"Ann"},{"age":"4\"2","name":"B, C"}]})"},
      {spec_of("csv_parse", R"("hasHeader":false)"),
       "\"name,age\\nAnn, 31\\n\\n\\\"B, C\\\",\\\"4\\\"\\\"2\\\"\"",
       R"({"operation":"csv_parse","output":[["name","age"],["Ann","31"],["B, C","4\"2"]]})"},
      {spec_of("csv_parse"), "\"a,b\\n1\"",
       R"({"operation":"csv_parse","output":[{"a":"1","b":""}]})"},
      {spec_of("csv_parse", R"("delimiter":" ; ")"), "\"a;b\\n1;2;3\"",
       R"({"operation":"csv_parse","output":[{"a":"1","b":"2"}]})"},
      {spec_of("jsonl_parse", R"("strict":false)"), "\"{\\\"a\\\":1}\\n\\nnot json\\n[2]\"",
       R"({"operation":"jsonl_parse","output":[{"a":1},[2]],"summary":{"parsedRows":2,"skippedRows":1,"strict":false,"totalLines":3}})"},
      {spec_of("format", R"("format":"csv")"), R"([{"b":1,"a":"x,y"},{"c":null}])",
       "{\"operation\":\"format\",\"output\":\"a,b,c\\n\\\"x,y\\\",1,\\n,,\"}"},
      {spec_of("format", R"x("format":"text","template":"Hello {{name}} ({{/tags/0}})")x"),
       R"({"name":"Ann","tags":["x"]})", R"x({"operation":"format","output":"Hello Ann (x)"})x"},
      {spec_of("format", R"x("format":"text","template":"Hello {{name}} ({{/tags/0}})")x"),
       R"({"tags":["x"]})", R"x({"operation":"format","output":"Hello  (x)"})x"},
      {spec_of("format", R"("format":"markdown","rowTemplate":"- {{title}}","rowSeparator":"")"),
       R"([{"title":"a"},{"title":"b"}])", R"({"operation":"format","output":"- a- b"})"},
      {spec_of("format", R"("format":"text","rowTemplate":"- {{title}}")"), R"({"title":"a"})",
       "format rowTemplate requires array input"},
      {spec_of("format"), R"({"a":[1]})",
       "{\"operation\":\"format\",\"output\":\"{\\n  \\\"a\\\": [\\n    1\\n  ]\\n}\"}"},
      {spec_of("format", R"("format":"text")"), R"({"a":[1]})",
       "{\"operation\":\"format\",\"output\":\"{\\n  \\\"a\\\": [\\n    1\\n  ]\\n}\"}"},
      {spec_of("format", R"("format":"text")"), "\"plain\"",
       R"({"operation":"format","output":"plain"})"},
      {spec_of("format", R"("format":"jsonl")"), R"([{"b":1,"a":2},3])",
       "{\"operation\":\"format\",\"output\":\"{\\\"a\\\":2,\\\"b\\\":1}\\n3\"}"},
  };
  // In the merge rows a list of statuses under "ran" can silence an input: "x" is an error by
  // itself but adds nothing once its upstream is marked failed. Keys match across types, so id 1
  // pairs with userId "1", yet a null or missing id pairs with nothing, and keepEverything then
  // lists both sides separately.
  for (const auto& c : cases) {
    auto result = apply_data_transform(test_json(c.spec), test_json(c.input));
    // The spec and the input are both printed, because many rows share one spec and differ in the
    // input alone.
    EXPECT_EQ(result ? json::write(*result) : result.error().text(), c.answer)
        << c.spec << " over " << c.input;
  }
}

TEST(DataTransformRunTest, LimitsBoundInputAndOutput) {
  // Despite its name this spec is a passthrough. That operation adds no requirements and hands its
  // input on unchanged, so the size limits are the only thing these two calls can run into.
  auto sort_spec = test_json(spec_of("passthrough"));
  // The limit is 5 × 1024 × 1024 = 5242880, and this text is one letter longer. The expected
  // message gives 5242881, so the quotes that JSON puts around a text are not part of the count.
  boost::json::value big(std::string(5242881, 'a'));
  EXPECT_EQ(apply_data_transform(sort_spec, big).error().text(),
            "data.transform input exceeds 5 MB limit (5242881 bytes)");
  // 10001 small numbers are one item above the limit but far below the byte limit, so the item
  // count has to be what refuses them.
  boost::json::array many(10001, boost::json::value(1));
  EXPECT_EQ(apply_data_transform(sort_spec, boost::json::value(many)).error().text(),
            "data.transform input has 10001 items, limit is 10000");
  // split_out can grow the list: 2 items of 6,000 tags give 12,000 outputs.
  boost::json::array tags(6000, boost::json::value("t"));
  boost::json::array items;
  // The outer list has 2 items and the lists inside hold 6000 tags apiece. For the answer to name
  // the output, those inner lists must not be added up to 12000 against the limit on the input.
  items.push_back(boost::json::object{{"tags", tags}});
  items.push_back(boost::json::object{{"tags", tags}});
  EXPECT_EQ(apply_data_transform(test_json(spec_of("split_out", R"("field":"tags")")),
                                 boost::json::value(items))
                .error()
                .text(),
            "data.transform output has 12000 items, limit is 10000");
  // A join that would pass 10,000 pairs stops with its own text.
  boost::json::array side(200, boost::json::object{{"id", 1}});
  // Both sides hold 200 rows with the same id, so each row of one side matches the whole other
  // side and the join would give 200 × 200 = 40000 pairs. The input itself has just 400 rows and
  // stays within its limits.
  boost::json::object inputs{{"inputs", boost::json::array{side, side}}};
  EXPECT_EQ(apply_data_transform(
                test_json(spec_of("merge", R"("mode":"fields","fields":[["id","id"]])")), inputs)
                .error()
                .text(),
            "merge would produce too many items");
}

// The input is compared as text before and after two runs. Its data is chosen so that work done in
// place would show: rename with keepOnly would drop k, and sorting by k would swap the two items.
TEST(DataTransformRunTest, LeavesTheInputUnchanged) {
  auto input = test_json(R"({"items":[{"old":1,"k":2},{"old":3,"k":1}]})");
  auto before = json::write(input);
  // The runs are asserted to succeed, because a refused spec would also leave the input unchanged
  // and the test would then prove nothing.
  ASSERT_TRUE(apply_data_transform(
      test_json(spec_of("rename", R"("fieldMap":{"old":"new"},"keepOnly":true)")), input));
  ASSERT_TRUE(apply_data_transform(test_json(spec_of("sort", R"("key":"k")")), input));
  EXPECT_EQ(json::write(input), before);
}

TEST(TransformValuesTest, SharedRules) {
  auto v = test_json(R"({"a":{"b":1},"l":[5],"$":2})");
  // The empty segment in "$.a..b" is passed over, so the path reads a and then b. The literal 1u
  // builds an unsigned value while a parsed 1 may be signed; Boost.JSON compares the two integer
  // kinds by value.
  EXPECT_EQ(*json_dot_path_lookup(v, "$.a..b"), boost::json::value(1u));
  // Dot paths do not index into lists, so "l.0" finds nothing although l has an element 0. The
  // format rows reach list elements with a pointer such as "/tags/0" instead.
  EXPECT_EQ(json_dot_path_lookup(v, "l.0"), nullptr);
  // A blank path must give the value itself and not a copy, which is why addresses are compared
  // here.
  EXPECT_EQ(json_dot_path_lookup(v, " "), &v);
  // A lone "$" is looked up as an ordinary member name. The prefix is dropped when a dot follows,
  // as in the "$.a..b" case above.
  EXPECT_EQ(*json_dot_path_lookup(v, "$"), boost::json::value(2u));
  EXPECT_EQ(json_value_as_item_list(boost::json::value("x"), "dedupe").error().text(),
            "dedupe requires a list or an item");
  // Equality respects the number kind, so 1.0 does not equal 1. The filter row over
  // [{"n":1.0},{"n":1}] expects the same rule.
  EXPECT_FALSE(evaluate_where_condition(test_json(R"({"n":1.0})"),
                                        test_json(R"({"field":"n","operator":"eq","value":1})")));
  // Without a field the condition looks at the item itself. An object does not contain "ab" merely
  // because one of its members does, while the text "xaby" in the next check does contain it.
  EXPECT_FALSE(evaluate_where_condition(test_json(R"({"a":"ab"})"),
                                        test_json(R"({"operator":"contains","value":"ab"})")));
  EXPECT_TRUE(evaluate_where_condition(test_json(R"("xaby")"),
                                       test_json(R"({"operator":"contains","value":"ab"})")));
  EXPECT_TRUE(evaluate_where_condition(test_json(R"("x")"),
                                       test_json(R"({"operator":"contains","value":3})")));
  // The input already includes its quotes. They are doubled and the result is wrapped in another
  // pair, giving three quotes at either end. A text with nothing to escape comes back without
  // quotes.
  EXPECT_EQ(escape_csv_field("\"a b\""), "\"\"\"a b\"\"\"");
  EXPECT_EQ(escape_csv_field("plain"), "plain");
  EXPECT_EQ(compact_redacted_preview("  a\n\n b  ", 10), "a b");
  // The limit applies to the kept characters, and the ellipsis comes on top of it, so a limit of 3
  // gives four characters. In the check above, runs of white space shrink to one space and the
  // ends are trimmed.
  EXPECT_EQ(compact_redacted_preview("abcdef", 3), "abc…");
  EXPECT_EQ(absolute_path_field_fallback(std::nullopt, test_json(R"({"absolutePath":""})")), "");
  // Missing < strings < numbers < arrays < false < null < true < objects.
  const char* order[] = {R"("z")", "-5", "[]", "false", "null", "true", "{}"};
  // Seven values give six neighbouring pairs, and stopping at i + 1 keeps the second index inside
  // the array. Both directions are compared, because a comparison that is not symmetric would
  // break sorting.
  for (std::size_t i = 0; i + 1 < std::size(order); ++i) {
    auto a = test_json(order[i]);
    auto b = test_json(order[i + 1]);
    EXPECT_LT(compare_json_values(&a, &b), 0) << order[i];
    EXPECT_GT(compare_json_values(&b, &a), 0) << order[i];
  }
  // A null pointer stands for a missing key and sorts first. This is why the run row that sorts by
  // v puts {} before "10", and the text "10" before the numbers 2.5 and 3.
  EXPECT_LT(compare_json_values(nullptr, &v), 0);
}

// Inputs and statuses are matched by position. The null status at index 1 does not silence its
// input, so {"a":1} still counts as a list of one item, while the null input at index 2 gives an
// empty list.
TEST(MergeInputs, ItemListsPerInputAndSkippedUpstreams) {
  const boost::json::value inputs = *json::parse(R"([[1,2],{"a":1},null,"x"])");
  const boost::json::value statuses = *json::parse(R"(["succeeded",null,"failed","skipped"])");
  auto lists = merge_transform_input_items(inputs.as_array(), &statuses.as_array());
  ASSERT_TRUE(lists) << lists.error().text();
  ASSERT_EQ(lists->size(), 4u);
  EXPECT_EQ((*lists)[0].size(), 2u);
  // The lists hold pointers to items, hence the extra dereference. `inputs` is a named value that
  // stays alive through these checks.
  EXPECT_EQ(json::write(*(*lists)[1][0]), R"({"a":1})");
  EXPECT_TRUE((*lists)[2].empty());
  EXPECT_TRUE((*lists)[3].empty()) << "a skipped upstream contributes nothing, and no error";
  // The same inputs run again with the last upstream marked as succeeded. Now "x" counts and is
  // refused, which shows that the status, and not the value, made it pass above.
  const boost::json::value ran =
      *json::parse(R"(["succeeded","succeeded","succeeded","succeeded"])");
  EXPECT_EQ(merge_transform_input_items(inputs.as_array(), &ran.as_array()).error().text(),
            "merge requires a list or an item");
  // Without a status list the inputs are treated as having run, so "x" is refused here too.
  EXPECT_EQ(merge_transform_input_items(inputs.as_array(), nullptr).error().text(),
            "merge requires a list or an item");
}

// These helpers are looser than the spec checks. field_pair_from_item accepts ["",""] and ignores
// a third item, while are_field_pairs refuses both, so a pair taken from here may still fail
// validation.
TEST(FieldPairsTest, PairsAndMapEntriesTakeOnlyUsableTexts) {
  struct Pair {
    const char* item;
    const char* expected;
  } pairs[] = {
      {R"(["a","b","c"])", "a|b"}, {R"(["a",2])", "none"}, {R"("a")", "none"},
      {R"(["a"])", "none"},        {R"(["",""])", "|"},
  };
  for (const auto& c : pairs) {
    auto pair = field_pair_from_item(*json::parse(c.item));
    // The two halves are joined with "|" so that one text shows both. Two empty halves give "|",
    // which stays different from "none", the mark for no pair.
    EXPECT_EQ(pair ? pair->first + "|" + pair->second : "none", c.expected) << c.item;
  }
  struct Entry {
    const char* value;
    const char* expected;
  } entries[] = {
      {R"("  title  ")", "name|title"}, {R"("   ")", "none"}, {"3", "none"}, {"null", "none"}};
  for (const auto& c : entries) {
    // The name is handed over unchanged and the value alone is trimmed, so "  title  " gives
    // "name|title". A value that is blank or not a text gives no entry at all.
    auto entry = field_map_entry("name", *json::parse(c.value));
    EXPECT_EQ(entry ? entry->first + "|" + entry->second : "none", c.expected) << c.value;
  }
}

}  // namespace
}  // namespace nuvra::domain::workflow_expressions
