// The template language, interactive pages and markdown, as tables of cases.
#include "domain/live_artifacts/renderer.h"

#include <gtest/gtest.h>

#include <string>

#include <boost/json.hpp>

#include "utils/json_reader.h"

namespace nuvra::domain::live_artifacts {
namespace {

namespace bj = boost::json;

// Checks the renderer against exact output and exact error text, so a change of one character in
// the HTML or in a message fails a case. Template cases run through this helper, which parses the
// data, renders, and folds a failure into "ERR:" plus its message, so pages and refusals fit one
// expected column. The interactive and markdown tests call their entry points directly, and the
// last test goes through the format dispatcher. The tests share no state. The data text of a case
// has to be valid JSON, because the parsed value is used right after a check that does not stop
// the test.
std::string render(std::string_view template_text, std::string_view data_json = "{}") {
  auto data = json::parse(data_json);
  EXPECT_TRUE(data);
  auto r = render_html_template(template_text, *data);
  return r ? *r : "ERR:" + r.error().text();
}

struct TemplateCase {
  std::string template_text;
  std::string data;
  std::string expected;
};

// The refusal rows depend on which scan sees the text first. " onclick=" is a listed fragment, but
// "onclick =" with a space, a newline before the name, or a name glued to "/" or a quote is caught
// by the handler scan instead, with its own message. That scan looks inside tags and takes any
// name starting with "on", so one="1" is refused while the plain text "go on=now" passes.
TEST(HtmlTemplate, CasesOfTheLanguage) {
  // Some results worth knowing before editing a row: the string "0" counts as true, while 0, 0.0,
  // {}, [] and a missing path count as false. An element ends at the first closing tag of its
  // name, hence "c</div>". An unknown formatter is an error when the value exists and prints
  // nothing when it is missing. Percent treats 0.5 and 1 as fractions (50.0%, 100.0%) but 1.5 as
  // already a percentage. Length counts characters, so "héllo" is 5 although it takes 6 bytes, and
  // JSON output sorts its keys.
  const TemplateCase cases[] = {
      // refused markup
      {"<SCRIPT>x</SCRIPT>", "{}",
       "ERR:html_template_v1 contains forbidden markup fragment: <script"},
      {"<a onclick=\"x\">", "{}",
       "ERR:html_template_v1 contains forbidden markup fragment:  onclick="},
      {"say javascript: no", "{}",
       "ERR:html_template_v1 contains forbidden markup fragment: javascript:"},
      {"<b onmouseenter=\"x\">", "{}",
       "ERR:html_template_v1 contains forbidden inline event handler: onmouseenter"},
      {"<b onclick =\"x\">", "{}",
       "ERR:html_template_v1 contains forbidden inline event handler: onclick"},
      {"go on=now", "{}", "go on=now"},
      {"<b one=\"1\">", "{}", "ERR:html_template_v1 contains forbidden inline event handler: one"},
      {"<b\nonclick=\"x\">", "{}",
       "ERR:html_template_v1 contains forbidden inline event handler: onclick"},
      {"<img/onerror=x>", "{}",
       "ERR:html_template_v1 contains forbidden inline event handler: onerror"},
      {"<b a=\"1\"onclick=\"x\">", "{}",
       "ERR:html_template_v1 contains forbidden inline event handler: onclick"},
      // repeats
      {"<ul><li data-nuvra-repeat=\"x in data.list\">{{x}}</li></ul>", R"({"list":["a","b"]})",
       "<ul><li>a</li><li>b</li></ul>"},
      {"<ul><li data-nuvra-repeat=\"x in data.list\">{{x}}</li></ul>", R"({"list":[]})",
       "<ul></ul>"},
      {"<li data-nuvra-repeat=\"x of data.list\">{{x}}</li>", R"({"list":[]})",
       "ERR:data-nuvra-repeat must use '<item> in <collection>': x of data.list"},
      {"<li data-nuvra-repeat=\"x in data.list\">{{x}}</li>", R"({"list":"s"})",
       "ERR:repeat source for <li> must be an array: data.list"},
      {"<li data-nuvra-repeat=\"x in data.none\"></li>", "{}",
       "ERR:repeat source not found: data.none"},
      {"<li data-nuvra-repeat=\" in data.list\"></li>", "{}",
       "ERR:data-nuvra-repeat must use '<item> in <collection>': in data.list"},
      {"<li data-nuvra-repeat=\"x in data.list></li>", "{}",
       "ERR:data-nuvra-repeat is missing closing quote"},
      {"data-nuvra-repeat=\"x in data.l\"", "{}",
       "ERR:template attribute is not inside an element"},
      {"<li data-nuvra-repeat=\"x in data.l\"", "{}",
       "ERR:template element start tag is not closed"},
      {"< data-nuvra-repeat=\"x in data.l\">", "{}", "ERR:template element tag name is empty"},
      {"<li data-nuvra-repeat=\"x in data.l\">", R"({"l":[1]})",
       "ERR:template element <li> is missing closing tag"},
      {"<div data-nuvra-repeat=\"r in data.rows\"><span data-nuvra-repeat=\"c in "
       "r.cells\">{{r.n}}{{c}}</span></div>",
       R"({"rows":[{"n":"A","cells":[1,2]},{"n":"B","cells":[3]}]})",
       "<div><span>A1</span><span>A2</span></div><div><span>B3</span></div>"},
      {"<a data-nuvra-repeat=\"x in data.l\"><b data-nuvra-repeat=\"y in x\"><i "
       "data-nuvra-repeat=\"z in y\"></i></b></a>",
       R"({"l":[[[1]]]})", "ERR:html_template_v1 supports at most two repeat levels"},
      // conditions
      {"<img data-nuvra-if=\"data.ok\">", R"({"ok":true})",
       "ERR:template element <img> is missing closing tag"},
      {"<img data-nuvra-if=\"data.ok\"/>", R"({"ok":true})", "<img/>"},
      {"<div data-nuvra-if=\"data.no\">a<div>b</div>c</div>", R"({"no":false})", "c</div>"},
      {"<p data-nuvra-if=\"data.s\">x</p>", R"({"s":"0"})", "<p>x</p>"},
      {"<p data-nuvra-if=\"data.n\">x</p>", R"({"n":0})", ""},
      {"<p data-nuvra-if=\"data.o\">x</p>", R"({"o":{}})", ""},
      {"<p data-nuvra-if=\"data.a\">x</p>", R"({"a":[]})", ""},
      {"<p data-nuvra-if=\"data.missing\">x</p>", "{}", ""},
      {"<p data-nuvra-if=\"data.n\">x</p>", R"({"n":0.0})", ""},
      // interpolation and formatters
      {"{{data.items.length}} {{data.word.length}}", R"({"items":[1,2,3],"word":"h\u00e9llo"})",
       "3 5"},
      {"[{{ data.missing }}][{{ nope: data.missing }}]", "{}", "[][]"},
      {"{{ nope: data.title }}", R"({"title":"t"})",
       "ERR:unsupported html_template_v1 formatter: nope"},
      {"{{data.v}}", R"({"v":"<b> & 'x'"})", "&lt;b&gt; &amp; &#39;x&#39;"},
      {"{{data.v}", "{}", "ERR:template interpolation is missing closing braces"},
      {"{{bytes:data.a}}|{{bytes:data.b}}|{{bytes:data.c}}|{{bytes:data.d}}|{{format.bytes:data.e}"
       "}",
       R"({"a":0,"b":-5,"c":1023,"d":1024,"e":1048576})", "0 B|0 B|1023 B|1.0 KiB|1.0 MiB"},
      {"{{percent:data.a}} {{percent:data.b}} {{percent:data.c}} {{percent:data.d}}",
       R"({"a":0.5,"b":1.5,"c":1,"d":0.256})", "50.0% 1.5% 100.0% 25.6%"},
      {"{{currency:data.a}} {{currency:data.b}}", R"({"a":1234.5,"b":-3})", "$1234.50 $-3.00"},
      {"{{number:data.a}} {{number:data.b}} {{number:data.c}}", R"({"a":1234567,"b":2.5,"c":3.0})",
       "1234567 2.50 3.00"},
      {"{{date:data.a}} {{date:data.b}}", R"({"a":"2025-03-01T10:05:00+08:00","b":"yesterday"})",
       "2025-03-01 02:05 UTC yesterday"},
      {"{{json:data.o}}", R"({"o":{"b":1,"a":[true,null]}})",
       "{&quot;a&quot;:[true,null],&quot;b&quot;:1}"},
      {"{{data}}", R"({"x":1})", "{&quot;x&quot;:1}"},
      {"{{data.f}} {{data.t}} {{data.n}}", R"({"f":1.0,"t":true,"n":null})", "1.0 true "},
  };
  // The expectation does not stop the loop, so one run reports each failing row, named by its
  // template text.
  for (const TemplateCase& c : cases) {
    EXPECT_EQ(render(c.template_text, c.data), c.expected) << c.template_text;
  }
}

// The root name wins over a loop variable of the same name. The list [1] gives one pass, and
// {{data}} inside it prints the whole root object instead of the item 1.
TEST(HtmlTemplate, ALoopVariableNamedDataIsNeverReached) {
  EXPECT_EQ(render("<i data-nuvra-repeat=\"data in data.l\">{{data}}</i>", R"({"l":[1]})"),
            "<i>{&quot;l&quot;:[1]}</i>");
}

// Covers three page shapes: a full document with a head, a bare fragment, and an html element
// without a head. Each has to end up with the policy and the bridge in a head, while the author's
// own markup stays in place.
TEST(InteractiveDocument, PolicyBridgeAndPlacement) {
  // The one string is checked in two places, since the page carries it both inside a script and as
  // body text, and each place needs its own escaping.
  const bj::value data = bj::object{{"s", "</script><b>"}};
  auto page = render_interactive_document(
      "interactive_html_v1", "A & B", "art-1",
      "<html><HEAD><title>x</title></HEAD><body>{{data.s}}</body></html>", data);
  ASSERT_TRUE(page) << page.error().text();
  // The policy tag and the opening of the bridge script are matched as one string, which pins
  // their order: a policy given in a meta element does not govern scripts that come before it.
  const std::string policy_meta = "<meta http-equiv=\"Content-Security-Policy\" content=\"" +
                                  std::string(kInteractivePolicy) + "\">\n<script>\n";
  // The input spells the tag </HEAD>, so finding the lower-case form shows that insertion ignores
  // case and writes the closing tag back in lower case.
  const auto head = page->find("</head>");
  ASSERT_NE(head, std::string::npos);
  EXPECT_NE(page->find(policy_meta), std::string::npos);
  EXPECT_LT(page->find(policy_meta), head);
  EXPECT_EQ(page->find("</HEAD>"), std::string::npos);
  EXPECT_NE(page->find(R"("title":"A & B")"), std::string::npos);  // the raw title in the config
  EXPECT_NE(page->find("<\\/script><b>"), std::string::npos);      // data cannot close the script
  // In the body the same data passes through template interpolation and therefore arrives as HTML
  // entities.
  EXPECT_NE(page->find("&lt;/script&gt;&lt;b&gt;"), std::string::npos);

  // A fragment gets a whole document built around it. Here the title is HTML text and is escaped,
  // unlike the raw title in the JSON config above.
  auto fragment =
      render_interactive_document("html_deck_v1", "T<", "a", "<div>hi</div>", bj::object());
  ASSERT_TRUE(fragment);
  // Searching backwards from position 0 can match at the very start or not at all, so this is a
  // test for a prefix.
  EXPECT_EQ(fragment->rfind("<!doctype html>\n<html lang=\"en\">\n<head>\n", 0), 0u);
  EXPECT_NE(fragment->find("  <title>T&lt;</title>\n  <meta http-equiv"), std::string::npos);
  EXPECT_NE(fragment->find("</head>\n<body>\n<div>hi</div>\n</body>\n</html>"), std::string::npos);

  // With an html element but no head, a head is inserted straight after the opening tag and the
  // lang attribute survives.
  auto with_html = render_interactive_document("nuvra_tool_ui_v1", "T", "a",
                                               "<html lang=\"fr\"><p>x</p></html>", bj::object());
  ASSERT_TRUE(with_html);
  EXPECT_EQ(with_html->rfind("<html lang=\"fr\">\n<head>\n<meta charset=\"utf-8\">\n", 0), 0u);
}

// The messages show the order of precedence and the matching: tag and attribute names match in any
// case, a newline and spaces around "=" do not hide src, and the fragment is reported in its
// lower-case listed form.
TEST(InteractiveDocument, RefusedMarkup) {
  const std::pair<std::string, std::string> cases[] = {
      {"<script src=\"x.js\"></script>", "interactive live artifact scripts must be inline"},
      {"<SCRIPT type=module\n  SRC = 'x'></SCRIPT>",
       "interactive live artifact scripts must be inline"},
      {"<iframe>", "interactive live artifact contains forbidden markup fragment: <iframe"},
      {"<FORM>", "interactive live artifact contains forbidden markup fragment: <form"},
      {"<img src=\"//evil\">",
       "interactive live artifact contains forbidden markup fragment:  src=\"//"},
  };
  for (const auto& [text, message] : cases) {
    auto r = render_interactive_document("interactive_html_v1", "T", "a", text, bj::object());
    // This check has to stop the test, because a successful result has no error to read in the
    // next line.
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().text(), message) << text;
  }
  // Inline scripts, handlers and empty library placeholders are allowed.
  EXPECT_TRUE(render_interactive_document("interactive_html_v1", "T", "a",
                                          "<script>1</script><b onclick=\"x\"></b>"
                                          "<script data-nuvra-lib=\"d3\"></script>",
                                          bj::object()));
}

// Returns what lies between the article tags, so the block cases need not repeat the page shell. A
// failed render yields an empty string and then shows up as a mismatch in the calling case.
std::string markdown_body(std::string_view markdown) {
  auto page = render_markdown_document("T", bj::object{{"markdown", markdown}});
  EXPECT_TRUE(page);
  if (!page) return {};
  const std::string open = "<main data-nuvra-live-artifact><article>";
  const auto start = page->find(open) + open.size();
  return page->substr(start, page->find("</article></main>") - start);
}

TEST(MarkdownDocument, Blocks) {
  // Rules the rows pin down: a heading needs one to six "#" and a space; a change from bullets to
  // numbers closes one list and opens another; each quoted line becomes its own blockquote. A
  // table needs its separator on the very next line, and a longer row keeps its extra cells. A
  // link with another scheme stays plain text, an accepted address is normalised (Example.com
  // becomes example.com/), and a link label is not formatted further.
  const std::pair<std::string, std::string> cases[] = {
      {"# Title", "<h1>Title</h1>"},
      {"#Title", "<p>#Title</p>"},
      {"####### x", "<p>####### x</p>"},
      {"1) item", "<p>1) item</p>"},
      {"- a\n- b\n1. c", "<ul><li>a</li><li>b</li></ul><ol><li>c</li></ol>"},
      {"> q\n> r", "<blockquote>q</blockquote><blockquote>r</blockquote>"},
      {"```js\n  a < b\n```\nafter", "<pre><code>  a &lt; b</code></pre><p>after</p>"},
      {"a\r\nb\n\nc\n---", "<p>a b</p><p>c</p><hr>"},
      {"|a|b|\n|:-|--|\n|1|2|3|\nend",
       "<table><thead><tr><th>a</th><th>b</th></tr></thead><tbody><tr><td>1</td><td>2</td><td>3</"
       "td></tr></tbody></table><p>end</p>"},
      {"|a|b|\n\n|--|--|", "<p>|a|b|</p><p>|--|--|</p>"},
      {"[x](javascript:alert(1))", "<p>[x](javascript:alert(1))</p>"},
      {"see [site](https://Example.com) **now**",
       "<p>see <a href=\"https://example.com/\" target=\"_blank\" rel=\"noopener "
       "noreferrer\">site</a> "
       "<strong>now</strong></p>"},
      {"[**x**](http://h/p?a=1&b=2)",
       "<p><a href=\"http://h/p?a=1&amp;b=2\" target=\"_blank\" rel=\"noopener "
       "noreferrer\">**x**</a></p>"},
  };
  for (const auto& [md, html] : cases) EXPECT_EQ(markdown_body(md), html) << md;
  // Data without a markdown member is an error and not an empty article.
  auto missing = render_markdown_document("T", bj::object{{"title", "x"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "Markdown Live Artifact data is missing markdown text");
}

TEST(PreviewDispatch, FormatsAndPages) {
  // A format the renderer does not draw still succeeds and gives the placeholder page, with the
  // title escaped.
  auto other = render_live_artifact_preview("office_document_v1", "A<b>", "id", "", bj::object());
  ASSERT_TRUE(other);
  EXPECT_EQ(*other, placeholder_preview_html("A<b>"));
  EXPECT_NE(other->find("<h1>A&lt;b&gt;</h1>"), std::string::npos);
  EXPECT_EQ(other->back(), '\n');
  const std::string t = default_template_html("X & Y");
  EXPECT_NE(t.find("<title>X &amp; Y</title>"), std::string::npos);
  EXPECT_NE(t.find("<h1>{{data.title}}</h1>"), std::string::npos);
  // The title argument does not reach an html_template_v1 page: the title element was fixed when
  // the template was made, and the heading comes from the data.
  EXPECT_EQ(*render_live_artifact_preview("html_template_v1", "ignored", "id", t,
                                          bj::object{{"title", "Data"}}),
            "<!doctype html>\n<html lang=\"en\">\n<head>\n  <meta charset=\"utf-8\">\n  <meta "
            "name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n  <title>X &amp; "
            "Y</title>\n</head>\n<body>\n  <main data-nuvra-live-artifact>\n    <h1>Data</h1>\n  "
            "</main>\n</body>\n</html>\n");
  EXPECT_EQ(script_safe_json(bj::value("a</b\u2028\u2029")), "\"a<\\/b\\u2028\\u2029\"");
  // The first match takes positions 0 and 1, the search goes on at 2, and the single "a" left
  // there is copied, which gives "ba".
  EXPECT_EQ(replace_all_occurrences("aaa", "aa", "b"), "ba");
}

}  // namespace
}  // namespace nuvra::domain::live_artifacts
