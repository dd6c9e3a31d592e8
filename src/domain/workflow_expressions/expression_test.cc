// Conditions, operands, paths, functions and dates, as tables of expression text, context and
// the expected answer or message.
#include "domain/workflow_expressions/expression.h"

#include <ctime>

#include <gtest/gtest.h>
#include <boost/json/serialize.hpp>

#include "domain/workflow_expressions/expression_dates.h"
#include "domain/workflow_expressions/test_json.h"
#include "testing/test_environment.h"
#include "utils/json_writer.h"

#include "domain/workflow_expressions/expression_functions.h"
namespace nuvra::domain::workflow_expressions {
namespace {

using testing::test_json;

// "true", "false" or the error text.
std::string condition_answer(std::string_view expression, std::string_view context) {
  // Failure and false stay apart: an expression that can't be evaluated yields "error: " and its
  // message. With each outcome turned into text, a table row needs just three strings.
  auto result = evaluate_condition(expression, test_json(context));
  if (!result) return "error: " + result.error().text();
  return *result ? "true" : "false";
}

// The compact JSON of the operand's value, or the error text.
std::string operand_answer(std::string_view operand, std::string_view context) {
  auto result = evaluate_operand(operand, test_json(context));
  if (!result) return "error: " + result.error().text();
  // Writing the value as JSON also pins its type: a whole number prints as 1, a double as 1.0 and
  // a text with its quotes.
  return json::write(*result);
}

// Keeps the local zone fixed for the cases that depend on it.
class LocalZone {
 public:
  explicit LocalZone(const char* zone) {
    // Setting the variable is not enough; the C library takes up the new zone when tzset() is
    // called.
    env_.set("TZ", zone);
    ::tzset();
  }

 private:
  // Destroyed after `env_` has put TZ back, so the zone is read again from the old value.
  struct ReadZoneAgain {
    ~ReadZoneAgain() { ::tzset(); }
  } read_again_;
  // Must stay the last member. Members are destroyed in reverse order, so TZ is restored first and
  // read_again_ then reads it; swapped, the test's zone would stay in force for later tests.
  nuvra::testing::ScopedEnv env_;
};

// `context` is JSON text, and `answer` is what condition_answer returns, error prefix included.
struct ConditionCase {
  const char* expression;
  const char* context;
  const char* answer;
};

// Equality is strict between a number and a text (5 == '5' is false), while contains accepts '2'
// in [1,2]. Ordering a number against a numeric text goes by number, so 9 > '10' is false, but two
// plain texts go by character, so '9' > '10' is true. A missing value makes contains, startsWith
// and matches false and their negated forms true.
TEST(ConditionTest, EvaluatesAsTheLanguageSays) {
  LocalZone zone("UTC");
  // Rows worth knowing before a change: the right side of || is left unread once the left is true,
  // so the broken "$.b(" does no harm there. An object's own "length" key is used, and an object
  // without one gives no length to order. Double quotes decode \n, single quotes keep the
  // backslash. "1 < 2 < 3" splits at the first operator, which leaves "2 < 3" as an unreadable
  // operand.
  const ConditionCase cases[] = {
      {"", "{}", "error: 表达式不能为空"},
      {"( ( ) )", "{}", "error: 表达式不能为空"},
      {"(($.ok))", R"({"ok":true})", "true"},
      {"(($.ok))", R"({"ok":0})", "false"},
      {"$.a || $.b", R"({"b":1})", "true"},
      {"$.a || ", R"({"a":false})", "error: 表达式不能为空"},
      {"$.a || $.b(", R"({"a":true})", "true"},  // the right piece is never evaluated
      {"$.a && $.b", R"({"a":1,"b":""})", "false"},
      {"$.a == ", "{}", "error: 表达式操作数不能为空"},
      {"$.items.length > 2", R"({"items":[1,2,3]})", "true"},
      {"$.items.length > 2", R"({"items":{"a":1}})", "error: 不同类型的值不支持操作符: >"},
      {"$.name.length == 2", R"({"name":"中文"})", "true"},
      {"$.items.length == 7", R"({"items":{"length":7}})", "true"},
      {"'abc' == \"abc\"", "{}", "true"},
      {"\"a\\nb\" == $.t", R"({"t":"a\nb"})", "true"},
      {"'a\\nb' == $.t", R"({"t":"a\nb"})", "false"},
      {"5 == 5.0", "{}", "true"},
      {"5 == '5'", "{}", "false"},
      {"5 != '5'", "{}", "true"},
      {"$.n > '10'", R"({"n":9})", "false"},
      {"'9' > '10'", "{}", "true"},
      {"'2024-03-01' > '2024-02-29T23:00'", "{}", "true"},
      {"'3/1/2024' > '2024-01-01'", "{}", "true"},
      {"$.list contains '2'", R"({"list":[1,2]})", "true"},
      {"$.list contains 2", R"({"list":[1,2]})", "true"},
      {"$.list contains 1", R"({"list":["1"]})", "true"},
      {"$.list contains $.missing", R"({"list":[1,2]})", "false"},
      {"$.list contains 1", R"({"list":[1.0]})", "false"},
      {"$.list contains 1", R"({"list":[]})", "false"},
      {"$.o contains 'a'", R"({"o":{"a":1}})", "error: contains 需要文字或列表"},
      {"$.title !contains 'draft'", "{}", "true"},
      {"$.title contains 'raf'", R"({"title":"draft"})", "true"},
      {"$.a contains '=='", R"({"a":"x==y"})", "true"},
      {"$.t startsWith 'ab'", R"({"t":"abc"})", "true"},
      {"$.t !endsWith 'bc'", R"({"t":"abc"})", "false"},
      {"$.t startsWith 'a'", "{}", "false"},
      {"$.t !startsWith 'a'", "{}", "true"},
      {"$.t endsWith 'a'", R"({"t":[1]})", "error: endsWith 需要文字"},
      {"$.x matches '['", R"({"x":"a"})", "error: 正则不合法: missing ]: ["},
      {"$.x matches 'b+'", R"({"x":"abbc"})", "true"},
      {"$.x !matches '^b'", R"({"x":"abbc"})", "true"},
      {"$.x matches 'b'", "{}", "false"},
      {"$.x matches 'b'", R"({"x":{}})", "error: matches 需要文字"},
      {"$.x matches 5", R"({"x":"5"})", "error: matches 右边必须是正则文字"},
      {"$.a >= 3 && $.b", R"({"a":3,"b":true})", "true"},
      {"$[0] == 'first'", R"(["first"])", "true"},
      {"$.a['b c'] == 1", R"({"a":{"b c":1}})", "true"},
      {"$.a .b == 1", R"({"a ":{"b":1}})", "true"},
      {"'中文' == $.name", R"({"name":"中文"})", "true"},
      {"foo($.x)", "{}", "error: 无法解析表达式操作数: foo($.x)"},
      {"inf == null", "{}", "true"},
      {"1 < 2 < 3", "{}", "error: 无法解析表达式操作数: 2 < 3"},
      {"true > false", "{}", "error: 布尔值不支持操作符: >"},
      {"null == null", "{}", "true"},
      {"null < null", "{}", "error: 不同类型的值不支持操作符: <"},
      {"[] == $.l", R"({"l":[]})", "true"},
      {"$.a.b", R"({"a":5})", "false"},
      {"$.a[", "{}", "error: 表达式缺少 ]"},
      {"$.t == 'x' || ($.n > 1 && $.n < 3)", R"({"t":"y","n":2})", "true"},
      {"'a||b' == $.t", R"({"t":"a||b"})", "true"},
      {"-3 < $.n", R"({"n":-2})", "true"},
      {"18446744073709551615 == $.n", R"({"n":18446744073709551615})", "true"},
  };
  // The second round meets every text again, now read from the per-thread plans.
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      // Some texts recur with other data, such as "$.items.length > 2" over a list and then an
      // object, so a plan that held on to values would fail here.
      EXPECT_EQ(condition_answer(c.expression, c.context), c.answer) << c.expression;
    }
  }
}

// The same text meets a string, a list, an object and a boolean in turn, so its plan may not
// assume the type seen first. "ab" has length 2 and passes. [1] has length 1, so the answer falls
// to $.f, which is 0 and counts as false.
TEST(ConditionTest, OneTextOverChangingData) {
  EXPECT_EQ(condition_answer("$.n.length > 1 || $.f", R"({"n":"ab"})"), "true");
  EXPECT_EQ(condition_answer("$.n.length > 1 || $.f", R"({"n":[1],"f":0})"), "false");
  // Here length is an ordinary key of the object, with the value 5.
  EXPECT_EQ(condition_answer("$.n.length > 1 || $.f", R"({"n":{"length":5}})"), "true");
  // A boolean has no length to order against 1. The error ends the evaluation; it doesn't count as
  // false and move on to $.f.
  EXPECT_EQ(condition_answer("$.n.length > 1 || $.f", R"({"n":true})"),
            "error: 不同类型的值不支持操作符: >");
}

// Shared by the operand table and the Shanghai date table; `answer` is what operand_answer
// returns.
struct OperandCase {
  const char* operand;
  const char* context;
  const char* answer;
};

TEST(OperandTest, ReadsPathsLiteralsAndFunctions) {
  // The data has its own "each" key, which must give way to the list item inside count, any and
  // all. The tag "a,b" holds a comma, so splitting arguments has to respect quotes.
  const char* items = R"({"items":[{"price":5,"tag":"a,b"},{"price":12}],"each":1})";
  // An integer too large for 64 bits becomes a double, 1e+20. With a missing list count gives null
  // but any gives false. The separator of split must be a quoted literal: $.sep fails although the
  // context has that key. An empty separator cuts into characters and keeps 中 whole. file lowers
  // the extension ("pdf" from "Q1.PDF") but not the name, passes over a blank path in favour of
  // fileName, and keeps an empty mimeType apart from an absent one, which is null.
  const OperandCase cases[] = {
      {"$.missing.deep", "{}", "null"},
      {"-0", "{}", "0"},
      {"+7", "{}", "7"},
      {"99999999999999999999", "{}", "1e+20"},
      {"1.5e3", "{}", "1500.0"},
      {"'it''s'", "{}", "\"it''s\""},
      {"\"\\u4e2d\"", "{}", "\"中\""},
      {"\"bad \\x\"", "{}", "\"bad \\\\x\""},
      {"{}", "{}", "{}"},
      {"True", "{}", "error: 无法解析表达式操作数: True"},
      {"count($.items, $.each.price > 10)", items, "1"},
      {"any($.items, $.each.price > 20)", items, "false"},
      {"all($.items, $.each.price > 1)", items, "true"},
      {"count($.items, $.each.price > 10, 1)", items, "error: count 需要 2 个参数"},
      {"count($.missing, $.each)", items, "null"},
      {"any($.missing, $.each)", items, "false"},
      {"count($.items, $.each.tag == 'a,b')", items, "1"},
      {"count ($.items, $.each)", items, "error: 无法解析表达式操作数: count ($.items, $.each)"},
      {"count($[0], $.each)", "[[1]]", "error: 条件上下文不是对象"},
      {"keys($.items)", items, "[\"0\",\"1\"]"},
      {"entries($.o)", R"({"o":{"b":1,"a":2}})", "[[\"a\",2],[\"b\",1]]"},
      {"values($.o)", R"({"o":{}})", "[]"},
      {"keys(5)", "{}", "null"},
      {"json('{\"a\": 1}').a", "{}", "1"},
      {"json('not json')", "{}", "null"},
      {"json(5)", "{}", "5"},
      {"json('[1,2,3]').length", "{}", "3"},
      {"json('{\"a\":1}').zz", "{}", "null"},
      {"split('a,,b', ',')", "{}", "[\"a\",\"\",\"b\"]"},
      {"split(',a,', ',')", "{}", "[\"\",\"a\",\"\"]"},
      {"split('', ',')", "{}", "[\"\"]"},
      {"split('a中b', '')", "{}", "[\"a\",\"中\",\"b\"]"},
      {"split('', '')", "{}", "[]"},
      {"split($.items, ',')", items, "null"},
      {"split($.text, $.sep)", R"({"text":"a","sep":","})", "error: 引用不存在: $.sep"},
      {"split('a', 5)", "{}", "error: 条件函数的参数要写成文字: 5"},
      {"file('C:\\reports\\Q1.PDF')", "{}",
       R"({"fileExtension":"pdf","fileName":"Q1.PDF","mimeType":"application/pdf"})"},
      {"file($.f)", R"({"f":{"title":"notes"}})",
       R"({"fileExtension":null,"fileName":"notes","mimeType":null})"},
      {"file($.f)", R"({"f":{"path":" ","fileName":"a.bin","mimeType":""}})",
       R"({"fileExtension":"bin","fileName":"a.bin","mimeType":""})"},
      {"file($.f).fileName", R"({"f":"/x/y.tar."})", "\"y.tar.\""},
      {"file(5)", "{}", "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(operand_answer(c.operand, c.context), c.answer) << c.operand;
  }
}

// The list functions show each item as `$.each`, and that binding must not leak into the caller's
// context.
TEST(OperandTest, ListFunctionsLeaveTheRunDataAlone) {
  auto context = test_json(R"({"items":[{"price":5},{"price":12}],"each":1})");
  // Of the prices 5 and 12 one is above 10, so the item binding has really been in use before the
  // context is checked.
  ASSERT_TRUE(evaluate_condition("count($.items, $.each.price > 10) == 1", context).value());
  // Keys come out in sorted order, which is why "each" stands before "items" although the source
  // text has them the other way round.
  EXPECT_EQ(json::write(context), R"({"each":1,"items":[{"price":5},{"price":12}]})");
  // After the count, `$.each` outside a list function reads the run's own value again.
  EXPECT_TRUE(evaluate_condition("$.each == 1", context).value());
}

struct PathCase {
  const char* path;
  const char* answer;  // compact segments "k:a i:0", or the error
};

// Covers both the segments and the exact error for each way a path can break off, since these
// messages are shown as they are by the validator.
TEST(PathTest, ParsesSegmentsWithExactMessages) {
  // Spaces around the path are dropped, and so are those right after "$", but a space inside a
  // plain key stays part of it. [""] is a legal empty key, while "$." and "$..a" are errors.
  // "[-1]" reads as an empty index because a minus is not a digit. The twenty-digit index doesn't
  // fit and is refused instead of wrapping. An invalid character is reported whole, as 中 and not
  // as its first byte.
  const PathCase cases[] = {
      {"$", ""},
      {" $.a.b[0]['x y'][\"\"] ", "k:a k:b i:0 k:x y k:"},
      {"$.a\u3000[1]", "k:a\u3000 i:1"},
      {"$ \u3000.a", "k:a"},
      {"a", "error: 表达式必须以 $ 开头"},
      {"$.", "error: 路径段不能为空"},
      {"$..a", "error: 路径段不能为空"},
      {"$[", "error: 表达式缺少 ]"},
      {"$['a", "error: 字符串路径段缺少结束引号"},
      {"$['a'x", "error: 字符串路径段缺少 ]"},
      {"$[-1]", "error: 数组索引不能为空"},
      {"$[]", "error: 数组索引不能为空"},
      {"$[12", "error: 数组索引缺少 ]"},
      {"$[99999999999999999999]", "error: 无效数组索引: 99999999999999999999"},
      {"$a", "error: 表达式包含无效字符: a"},
      {"$中", "error: 表达式包含无效字符: 中"},
      {"$.a]", "error: 表达式包含无效字符: ]"},
  };
  for (const auto& c : cases) {
    auto segments = parse_path(c.path);
    std::string answer;
    if (!segments) {
      answer = "error: " + segments.error().text();
    } else {
      for (const auto& s : *segments) {
        if (!answer.empty()) answer += ' ';
        // The prefix keeps the index 0 apart from a key "0" and makes an empty key visible as
        // "k:".
        answer += s.is_index ? "i:" + std::to_string(s.index) : "k:" + s.key;
      }
    }
    EXPECT_EQ(answer, c.answer) << c.path;
  }
}

TEST(PathTest, ResolveReportsTheWholePath) {
  auto context = test_json(R"({"a":{"list":[1]}})");
  // Boost.JSON compares signed and unsigned integers by value, so 1u matches whichever integer
  // kind the parser chose.
  EXPECT_EQ(resolve_path("$.a.list[0]", context).value(), boost::json::value(1u));
  // It is x that is missing, yet the message names the full path, as the writer of the expression
  // typed it.
  EXPECT_EQ(resolve_path("$.x.b", context).error().text(), "引用不存在: $.x.b");
  // An index error adds the failing segment after the path, which helps when a path has several.
  EXPECT_EQ(resolve_path("$.a.list[3]", context).error().text(),
            "数组索引不存在: $.a.list[3] -> [3]");
  // An index applied to an object gives the same error as one past the end of a list.
  EXPECT_EQ(resolve_path("$.a[0]", context).error().text(), "数组索引不存在: $.a[0] -> [0]");
  // A syntax error is reported even after a missing key.
  EXPECT_EQ(resolve_path("$.x[", context).error().text(), "表达式缺少 ]");
}

// No context is needed: these checks run on the expression text alone.
struct ValidationCase {
  const char* expression;
  const char* answer;  // references joined by "|", or the error
};

TEST(ValidateConditionTest, ReturnsReferencesOrTheFirstError) {
  // Repeats stay in the result, and `$.each` paths are left out because they belong to the list
  // function, not to the run. Both sides of || are checked, so an error that evaluation could skip
  // is still found. Units, date parts and formats are checked without data: 'days' passes for
  // diff, 'month' doesn't. A pattern taken from a path, as in "$.x matches $.p", is accepted as a
  // reference, since its text isn't known yet.
  const ValidationCase cases[] = {
      {"$.a > 1 && $.b.c == $.a", "$.a|$.b.c|$.a"},
      {"$.a || $.b ||", "error: 表达式不能为空"},
      {"count($.run.items, $.each.n > $.run.min)", "$.run.items|$.run.min"},
      {"diff($.a, $.b, 'days') > 1", "$.a|$.b"},
      {"diff($.a, $.b, 'month') > 1", "error: diff 只能按毫秒到周计算"},
      {"shift($.a, 1, 'fortnight')", "error: 不认识的时间单位: fortnight"},
      {"part($.a, 'Year') == 1", "error: 不认识的日期部分: Year"},
      {"format($.a, 'yyy') == ''", "error: 不支持的日期格式: yyy"},
      {"fromFormat($.a, 'YYYY')", "error: 不支持的日期解析格式: YYYY"},
      {"json($.a).b[", "error: 表达式缺少 ]"},
      {"split($.a, $.b)", "error: 引用不存在: $.b"},
      {"$.x matches '['", "error: 正则不合法: missing ]: ["},
      {"$.x matches $.p", "$.x|$.p"},
      {"$.x matches 7", "error: matches 右边必须是正则文字"},
      {"nope(1)", "error: 无法解析表达式操作数: nope(1)"},
      {"$.a == $b", "error: 表达式包含无效字符: b"},
  };
  for (const auto& c : cases) {
    auto refs = validate_condition(c.expression);
    std::string answer;
    if (!refs) {
      answer = "error: " + refs.error().text();
    } else {
      for (const auto& r : *refs) answer += (answer.empty() ? "" : "|") + r;
    }
    EXPECT_EQ(answer, c.answer) << c.expression;
  }
  // 501 is the first length over the limit. The pattern itself is a valid expression, so length is
  // the sole reason to refuse it.
  EXPECT_EQ(
      validate_condition(std::string("$.x matches '") + std::string(501, 'a') + "'").error().text(),
      "正则不能超过 500 个字符");
}

// Null becomes an empty text, not the word null, and object keys are sorted so that equal objects
// give equal texts.
TEST(ValueTextTest, ItemTextsCutAndContainersCompact) {
  EXPECT_EQ(value_text_for_items(boost::json::value()), "");
  EXPECT_EQ(value_text_for_items(test_json("[1,{\"b\":2,\"a\":1}]")), "[1,{\"a\":1,\"b\":2}]");
  // 700 characters are cut to 600. They are ASCII, so bytes and characters agree, and this case
  // doesn't show which of the two is counted.
  EXPECT_EQ(value_text_for_items(boost::json::value(std::string(700, 'x'))).size(), 600u);
  EXPECT_EQ(value_text_for_items(boost::json::value(2.5)), "2.5");
}

// Results are written in the local zone, which here is eight hours ahead of UTC: 23:00Z on 1 March
// is 07:00 on 2 March, so its day is 2. Weeks begin on Monday, so Wednesday 6 March goes back to
// the 4th. An end is the last millisecond of its period, not the start of the next.
TEST(DateFunctionTest, ShanghaiCases) {
  LocalZone zone("Asia/Shanghai");
  // One month after 31 January is 29 February, the last day there is in 2024. A shift of 1.5 days
  // lands two whole days on, and an amount given as text yields null. The order of checks differs:
  // startOf and fromFormat report a bad unit or format even when the date is unreadable, while
  // part and format return null for such a date before looking at theirs. Units ignore case and
  // accept plurals ("Quarters"); part names don't ignore case, so 'Year' is refused.
  const OperandCase cases[] = {
      {"shift('2024-03-01T00:00:00Z', 0, 'hour')", "{}", "\"2024-03-01T08:00:00.000+08:00\""},
      {"part('2024-03-01T23:00:00Z', 'day')", "{}", "2"},
      {"fromMillis(0)", "{}", "\"1970-01-01T08:00:00.000+08:00\""},
      {"fromSeconds('1.5')", "{}", "\"1970-01-01T08:00:01.500+08:00\""},
      {"fromMillis('soon')", "{}", "null"},
      {"fromMillis(1e300)", "{}", "null"},
      {"startOf('2024-03-06T10:30:00+08:00', 'week')", "{}", "\"2024-03-04T00:00:00.000+08:00\""},
      {"endOf('2024-03-06T10:30:00+08:00', 'month')", "{}", "\"2024-03-31T23:59:59.999+08:00\""},
      {"endOf('2024-02-10', 'Quarters')", "{}", "\"2024-03-31T23:59:59.999+08:00\""},
      {"startOf('2024-08-10 07:08:09.5', 'quarter')", "{}", "\"2024-07-01T00:00:00.000+08:00\""},
      {"startOf('x', 'h')", "{}", "error: 不认识的时间单位: h"},
      {"shift('2024-01-31', 1, 'month')", "{}", "\"2024-02-29T00:00:00.000+08:00\""},
      {"shift('2024-01-31', '1', 'month')", "{}", "null"},
      {"shift('2024-01-31', 1.5, 'days')", "{}", "\"2024-02-02T00:00:00.000+08:00\""},
      {"shift('2024-01-31', 1, 'Week')", "{}", "\"2024-02-07T00:00:00.000+08:00\""},
      {"shift('2024-01-31', -1, 'year')", "{}", "\"2023-01-31T00:00:00.000+08:00\""},
      {"shift('2024-01-31', 1e300, 'day')", "{}", "null"},
      {"shift('2024-01-31', 1, 'ms')", "{}", "error: 不认识的时间单位: ms"},
      {"diff('2024-03-02', '2024-03-01', 'days')", "{}", "1.0"},
      {"diff('2024-03-01', '2024-03-02', 'hours')", "{}", "-24.0"},
      {"diff('2024-03-02', '2024-03-01', 'month')", "{}", "error: diff 只能按毫秒到周计算"},
      {"diff('2024-03-02', 'x', 'day')", "{}", "null"},
      {"part('2024-03-06', 'weekday')", "{}", "3"},
      {"part('2024-12-31', 'ordinal')", "{}", "366"},
      {"part('2024-08-01', 'quarter')", "{}", "3"},
      {"part('2024-03-06', 'Year')", "{}", "error: 不认识的日期部分: Year"},
      {"part('soon', 'Year')", "{}", "null"},
      {"part('2024-03-06', $.p)", "{}", "error: 引用不存在: $.p"},
      {"format('2024-03-06T09:05:00+08:00', 'yyyy-MM-dd HH:mm')", "{}", "\"2024-03-06 09:05\""},
      {"format('2024-03-06', 'EEE, d MMM yyyy')", "{}", "\"Wed, 6 Mar 2024\""},
      {"format('2024-03-06T13:05:09.042+08:00', \"h:m:s.SSS a 'at' EEEE q ooo WW yy\")", "{}",
       "\"1:5:9.042 PM at Wednesday 1 066 10 24\""},
      {"format('2021-01-03', 'W')", "{}", "\"53\""},
      {"format('2024-03-06', \"''yyyy'\")", "{}", "\"'2024'\""},
      {"format('2024-03-06', 'yyy')", "{}", "error: 不支持的日期格式: yyy"},
      {"format('2024-03-06', 'EE')", "{}", "error: 不支持的日期格式: EE"},
      {"format('nope', 'D')", "{}", "null"},
      {"fromFormat('06/03/2024', 'dd/MM/yyyy')", "{}", "\"2024-03-06T00:00:00.000+08:00\""},
      {"fromFormat('06/03/24 7:05', 'dd/MM/yy H:mm')", "{}", "\"2024-03-06T07:05:00.000+08:00\""},
      {"fromFormat('x', 'dd/MM/yyyy')", "{}", "null"},
      {"fromFormat('31/02/2024', 'dd/MM/yyyy')", "{}", "null"},
      {"fromFormat('x', 'YYYY')", "{}", "error: 不支持的日期解析格式: YYYY"},
      {"fromFormat(5, 'yyyy')", "{}", "null"},
      {"fromFormat('2024-03-06 T', \"yyyy-MM-dd 'T'\")", "{}", "\"2024-03-06T00:00:00.000+08:00\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(operand_answer(c.operand, c.context), c.answer) << c.operand;
  }
}

TEST(DateFunctionTest, SkippedAndRepeatedHours) {
  // A zone with daylight saving: clocks go from 02:00 to 03:00 on 10 March 2024 and back an hour
  // on 3 November.
  LocalZone zone("America/New_York");
  // 2024-03-10 02:30 does not exist there: it reads one hour later.
  EXPECT_EQ(operand_answer("shift('2024-03-10T02:30:00', 0, 'hour')", "{}"),
            "\"2024-03-10T03:30:00.000-04:00\"");
  // 2024-11-03 01:30 happens twice: the earlier (daylight) one wins.
  EXPECT_EQ(operand_answer("shift('2024-11-03 01:30', 0, 'hour')", "{}"),
            "\"2024-11-03T01:30:00.000-04:00\"");
  // A day across the change keeps the wall-clock time; an hour is an exact duration.
  EXPECT_EQ(operand_answer("shift('2024-03-09T12:00:00', 1, 'day')", "{}"),
            "\"2024-03-10T12:00:00.000-04:00\"");
  // The 24 hours span the skipped one, so noon on the 9th leads to 13:00 on the 10th, whereas one
  // day led to noon.
  EXPECT_EQ(operand_answer("shift('2024-03-09T12:00:00', 24, 'hour')", "{}"),
            "\"2024-03-10T13:00:00.000-04:00\"");
  // Measured as elapsed time: the midnights of 10 and 11 March lie 23 hours apart, because that
  // day lost an hour.
  EXPECT_EQ(operand_answer("diff('2024-03-11', '2024-03-10', 'hour')", "{}"), "23.0");
}

// There are two levels of strictness. comparable_instant wants the padded, year-first form, so a
// text like "3/1/2024" in a comparison stays a text. parse_date_value serves explicit date
// arguments and is more lenient.
TEST(DateValueTest, ComparisonFormNeedsTheDateShape) {
  LocalZone zone("UTC");
  EXPECT_TRUE(comparable_instant(boost::json::value("2024-03-01")).has_value());
  EXPECT_FALSE(comparable_instant(boost::json::value("3/1/2024")).has_value());
  EXPECT_FALSE(comparable_instant(boost::json::value("2024-3-1")).has_value());
  // The same unpadded date that the comparison form refuses is read here, outer spaces included.
  EXPECT_TRUE(parse_date_value(boost::json::value(" 2024-3-1 ")).has_value());
  EXPECT_TRUE(parse_date_value(boost::json::value("2024-03-01T08:00:00.5+02:00")).has_value());
  // A day that doesn't exist is refused, not carried over into March.
  EXPECT_FALSE(parse_date_value(boost::json::value("2024-02-30")).has_value());
  // A number is not read as a date even when its digits look like one; fromMillis and fromSeconds
  // exist for numbers.
  EXPECT_FALSE(parse_date_value(boost::json::value(20240301)).has_value());
  // UTC is written as the offset +00:00, not as Z, and the milliseconds appear even when they are
  // zero.
  EXPECT_EQ(date_text(parse_date_value(boost::json::value("2024-03-01T08:00:00Z"))).value(),
            "2024-03-01T08:00:00.000+00:00");
}

// The name must end right after "each" or go on with "." or "[". A bare prefix test would wrongly
// drop "$.eachItem", and a search anywhere in the text would drop "x$.each".
TEST(ExpressionFunctionPathsTest, ForEachItemPathsAreLeftOut) {
  const struct {
    const char* path;
    bool outside;
  } cases[] = {{"$.each", false},    {"$.each.name", false}, {"$.each[0]", false},
               {"$.eachItem", true}, {"$.eac", true},        {"$.items", true},
               {"", true},           {"x$.each", true}};
  for (const auto& c : cases) EXPECT_EQ(is_outside_each_item_path(c.path), c.outside) << c.path;
}

}  // namespace
}  // namespace nuvra::domain::workflow_expressions
