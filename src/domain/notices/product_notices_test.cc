/*
 * Checks the notice code from wire records through conversion, visibility, views, files and
 * refresh timing, mostly as tables of inputs with their wanted results. The helpers notice and
 * convert build a small valid feed notice and send it through convert_feed_notice, so a case names
 * only the keys it changes, and the visibility and view tests run on converted notices instead of
 * hand-filled ones. The file tests share a fixture and work below notices_dir(). The refresh test
 * depends on the process-wide failure time, so it clears that before its first check.
 */
#include "domain/notices/product_notices.h"

#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "testing/files.h"
#include "testing/test_environment.h"

namespace nuvra::domain::notices {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// One feed notice with a valid id and an English copy; `extra` adds or overrides keys.
bj::object notice(std::string id, bj::object extra = {}) {
  bj::object n{{"id", id}, {"locales", bj::object{{"en", bj::object{{"title", "Hello"}}}}}};
  // Assigning replaces the whole value: an extra "locales" takes the place of the English copy and
  // is not merged with it.
  for (auto& kv : extra) n[kv.key()] = kv.value();
  return n;
}

// Goes through text because convert_feed_notice reads a notice from its JSON text, as
// parse_notice_feed hands it over.
std::optional<StoredNotice> convert(bj::object n) { return convert_feed_notice(bj::serialize(n)); }

// A wire record read from a free value: its error text, or "" when it reads.
template <class T>
std::string wire_error(std::string_view text) {
  // The parse throws on malformed JSON, so the cases have to be valid JSON and differ only in
  // their shape.
  auto read = nuvra::from_json_value<T>(boost::json::parse(text));
  return read ? "" : read.error().text();
}

// Each record reads from an object or from an array with its members by position. For ["n"] the
// nine defaulted members after the id count as filled, which gives the 10 in the message; locales,
// the eleventh, has no default. In the ItemWire case ["b"], the "b" is taken as the icon, so the
// title is missing at length 1.
TEST(NoticeWireRecords, DefaultedElementsAndRequiredOnes) {
  struct Case {
    // A function pointer for each case lets one table cover four record types.
    std::string (*read)(std::string_view);
    std::string_view text;
    std::string error;
  };
  const Case cases[] = {
      {wire_error<NoticeWire>, R"({"id":"n","locales":{}})", ""},
      {wire_error<NoticeWire>, R"({"locales":{}})", "missing field `id`"},
      {wire_error<NoticeWire>, R"({"id":"n"})", "missing field `locales`"},
      {wire_error<NoticeWire>, R"({"id":"n","locales":[]})",
       "invalid type: sequence, expected a map"},
      {wire_error<NoticeWire>, R"({"id":"n","locales":{"en":{"summary":"s"}}})",
       "missing field `title`"},
      {wire_error<NoticeWire>, R"({"id":"n","colour":1,"locales":{"en":{"title":"t","x":1}}})", ""},
      {wire_error<NoticeWire>, R"(["n"])",
       "invalid length 10, expected struct NoticeWire with 11 elements"},
      {wire_error<NoticeWire>, R"(["n",null,null,null,null,null,null,null,null,null,{}])", ""},
      {wire_error<NoticeWire>,
       R"(["n",null,null,null,null,null,null,null,["home"],null,{"en":["T"]}])", ""},
      {wire_error<NoticeWire>, R"(["n",null,null,null,null,null,null,null,null,null,{},1])",
       "invalid length 12, expected fewer elements in array"},
      {wire_error<CopyWire>, R"(["Title"])", ""},
      {wire_error<CopyWire>, R"(["Title","s","go",[[null,"b"]]])", ""},
      {wire_error<CopyWire>, R"({"title":"t","items":[{"icon":"i"}]})", "missing field `title`"},
      {wire_error<ActionWire>, R"(["home"])", ""},
      {wire_error<ItemWire>, R"([null,"b"])", ""},
      {wire_error<ItemWire>, R"(["b"])",
       "invalid length 1, expected struct ItemWire with 3 elements"},
  };
  // The input is printed on a mismatch, since the cases share this one line, and EXPECT lets the
  // remaining cases run.
  for (const Case& c : cases) EXPECT_EQ(c.read(c.text), c.error) << c.text;
  auto copy = nuvra::from_json_value<CopyWire>(boost::json::parse(R"(["Title"])"));
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->title, "Title");
  EXPECT_FALSE(copy->summary || copy->action_label);
  EXPECT_TRUE(copy->items.empty());
  // Empty locales read well at this stage; convert_feed_notice is what refuses a notice without a
  // usable copy.
  auto notice =
      nuvra::from_json_value<NoticeWire>(boost::json::parse(R"({"id":"n","locales":{}})"));
  ASSERT_TRUE(notice);
  // One check for four members: it fails if any of them holds a value.
  EXPECT_FALSE(notice->kind || notice->platforms || notice->action || notice->learn_more);
}

// A stored copy reads by its record and is written with all four keys, absent texts as null.
TEST(NoticeCopyRecord, ReadsAndWritesItsFourMembers) {
  // Reading from text adds a position to the error, which the wire cases above lack because they
  // start from a parsed value. The column is where reading stopped: {"title":"T"} is 13 characters
  // long and its missing member shows at the closing brace, column 13, while a repeated title
  // shows at column 20, the end of the second key.
  struct Case {
    std::string text;
    std::string want;  // the copy written back, or the reading's error
  } cases[] = {
      {R"({"title":"T","items":[]})",
       R"({"title":"T","summary":null,"actionLabel":null,"items":[]})"},
      {R"({"title":"T","summary":null,"actionLabel":"Go","items":[{"icon":"i","title":"a",)"
       R"("text":"b"}],"extra":{"x":[1]}})",
       R"({"title":"T","summary":null,"actionLabel":"Go","items":[{"icon":"i","title":"a",)"
       R"("text":"b"}]})"},
      {R"({"title":"T"})", "missing field `items` at line 1 column 13"},
      {R"({"title":"T","items":null})",
       "invalid type: null, expected a sequence at line 1 column 25"},
      {R"({"title":5,"items":[]})",
       "invalid type: integer `5`, expected a string at line 1 column 10"},
      {R"({"title":null,"items":[]})", "invalid type: null, expected a string at line 1 column 13"},
      {R"({"title":"T","title":"U","items":[]})", "duplicate field `title` at line 1 column 20"},
      {R"(["T","S","A",[]])", R"({"title":"T","summary":"S","actionLabel":"A","items":[]})"},
      {R"(["T","S","A"])",
       "invalid length 3, expected struct NoticeCopy with 4 elements at line 1 column 13"},
  };
  for (const Case& c : cases) {
    auto read = nuvra::from_json_text<NoticeCopy>(c.text);
    // Compares the copy written back, which also shows that an unknown key such as "extra" is not
    // carried along.
    EXPECT_EQ(read ? nuvra::to_json_text(*read) : read.error().text(), c.want) << c.text;
  }
}

// The limit includes the ellipsis: 41 letters with a limit of 40 become 39 letters plus "…". It
// counts characters, not bytes, so three Chinese characters of three bytes each with a limit of 2
// keep one and the ellipsis.
TEST(NoticeText, CollapsesControlsAndWhitespaceAndTruncatesByCharacters) {
  struct Case {
    std::string in;
    std::size_t max;
    std::optional<std::string> want;
  };
  // Some literals are split in two because a hex escape takes every hex digit that follows:
  // "\x01cd" in one piece would be a single escape, not a control character before "cd".
  const Case cases[] = {
      {"  a \t\n b   c ", 40, "a b c"},
      {"ab\x01"
       "cd",
       40, "ab cd"},
      {"a\xc2\x85"
       "b",
       40, "a b"},  // U+0085 is a control character
      {" \t\n ", 40, std::nullopt},
      {"", 40, std::nullopt},
      {std::string(40, 'x'), 40, std::string(40, 'x')},
      {std::string(41, 'x'), 40, std::string(39, 'x') + "\u2026"},
      {"\u4e00\u4e01\u4e02", 2, "\u4e00\u2026"},
      {"a\u3000b", 40, "a b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(collapse_whitespace_and_truncate(c.in, c.max), c.want) << c.in;
  }
}

// The last two cases sit on either side of the largest 64-bit value: it still reads, and one more
// is refused. A suffix after "-" or "+" is cut off before the dots are counted, so "2.9.30-beta.1"
// has three components.
TEST(NoticeVersion, ParsesOneToFourNumericComponents) {
  using V = std::vector<std::uint64_t>;
  struct Case {
    std::string in;
    std::optional<V> want;
  };
  const Case cases[] = {
      {"2.9.30", V{2, 9, 30}},
      {" v2.9 ", V{2, 9}},
      {"vv3", V{3}},
      {"2.9.30-beta.1", V{2, 9, 30}},
      {"1.2+build", V{1, 2}},
      {"1.2.3.4", V{1, 2, 3, 4}},
      {"1.2.3.4.5", std::nullopt},
      {"latest", std::nullopt},
      {"1..2", std::nullopt},
      {"", std::nullopt},
      {"V2.9", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"18446744073709551615", V{18446744073709551615ULL}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_notice_version(c.in), c.want) << c.in;
}

// The wanted results rest on the built-in domain, so the test needs NUVRA_PRODUCT_WEB_DOMAIN to be
// unset or to name that same domain.
TEST(NoticeLinks, OnlyHttpsOnTheProductDomain) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
  };
  // Accepted links come back normalised: lower-case host, default port removed, "/" for an empty
  // path. The refused hosts cover the domain as a bare suffix without a dot and as the beginning
  // of a longer host.
  const Case cases[] = {
      {"https://nuvra.app/a.png", "https://nuvra.app/a.png"},
      {" https://CDN.Nuvra.App/x ", "https://cdn.nuvra.app/x"},
      {"https://nuvra.app", "https://nuvra.app/"},
      {"https://nuvra.app:443/x", "https://nuvra.app/x"},
      {"http://nuvra.app/x", std::nullopt},
      {"https://evil.example/x", std::nullopt},
      {"https://evilnuvra.app/x", std::nullopt},
      {"https://nuvra.app.evil.example/x", std::nullopt},
      {"https://user@nuvra.app/x", std::nullopt},
      {"https://user:pw@nuvra.app/x", std::nullopt},
      {"https://nuvra.app:8443/x", std::nullopt},
      {"/relative", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(accept_product_link(c.in), c.want) << c.in;
}

TEST(NoticeTime, RfcTimesAndBareDates) {
  // The first three texts name the same instant, 20455 days of 86400 seconds after the epoch;
  // 08:00 at +08:00 is midnight UTC.
  EXPECT_EQ(parse_notice_time("2026-01-02"), 1767312000);
  EXPECT_EQ(parse_notice_time(" 2026-01-02T08:00:00+08:00 "), 1767312000);
  EXPECT_EQ(parse_notice_time("2026-01-02 00:00:00Z"), 1767312000);
  // Has the right shape but names no calendar day, so it is refused and not moved into March.
  EXPECT_EQ(parse_notice_time("2026-02-30"), std::nullopt);
  EXPECT_EQ(parse_notice_time("soon"), std::nullopt);
}

TEST(NoticeConversion, IdsKindsActionsPlatformsAndLocales) {
  // One bad id for each rule: upper case, underscore, empty, and 65 characters, one over the
  // limit.
  for (const std::string& bad :
       std::vector<std::string>{"Upper", "under_score", "", std::string(65, 'a')}) {
    EXPECT_FALSE(convert(notice(bad))) << bad;
  }
  // 64 characters is the longest id that is accepted.
  EXPECT_TRUE(convert(notice(std::string(64, 'a'))));
  EXPECT_TRUE(convert(notice("v2.9-launch.1")));

  struct ActionCase {
    bj::value action;
    std::optional<NoticeAction> want;
  };
  // A tab survives only with the settings page and in a valid form; in the other cases the page
  // stays and the tab is dropped. An unknown page removes the whole action.
  const ActionCase actions[] = {
      {bj::object{{"page", "nowhere"}}, std::nullopt},
      {bj::object{{"page", "settings"}, {"tab", "ai_models-2"}},
       NoticeAction{"settings", "ai_models-2"}},
      {bj::object{{"page", "chat"}, {"tab", "x"}}, NoticeAction{"chat", std::nullopt}},
      {bj::object{{"page", "settings"}, {"tab", "a b"}}, NoticeAction{"settings", std::nullopt}},
      {bj::object{{"page", "settings"}, {"tab", std::string(33, 'a')}},
       NoticeAction{"settings", std::nullopt}},
  };
  for (const ActionCase& c : actions) {
    auto got = convert(notice("a", {{"action", c.action}}));
    // The notice itself must survive an unusable action, and this also guards the access below.
    ASSERT_TRUE(got);
    EXPECT_EQ(got->action, c.want) << bj::serialize(c.action);
  }

  // Kinds are compared with their case, so "Update" falls back like an unknown one.
  EXPECT_EQ(convert(notice("a", {{"kind", "Update"}}))->kind, "feature");
  EXPECT_EQ(convert(notice("a", {{"kind", "event"}}))->kind, "event");
  EXPECT_EQ(convert(notice("a"))->kind, "feature");
  // "ios" is not among the known platforms and "Linux" differs in case, which leaves "macos".
  EXPECT_EQ(convert(notice("a", {{"platforms", bj::array{"ios", "macos", "Linux"}}}))->platforms,
            (std::vector<std::string>{"macos"}));
  // Unusable values of the right type, here a version and a plain http link, cost only their own
  // member.
  EXPECT_EQ(convert(notice("a", {{"minVersion", "latest"}}))->min_version, std::nullopt);
  EXPECT_EQ(convert(notice("a", {{"image", "http://nuvra.app/x.png"}}))->image_url, std::nullopt);
  // A wrong type anywhere inside drops that notice only.
  EXPECT_FALSE(convert(notice("a", {{"startsAt", 5}})));

  // A blank title drops its locale; a 17-byte key drops only that locale.
  EXPECT_FALSE(convert(notice("a", {{"locales", bj::object{{"en", {{"title", " \t "}}}}}})));
  // The English copy next to the overlong key shows that the other locales are kept.
  auto kept = convert(
      notice("a", {{"locales", bj::object{{"en", {{"title", "Hi"}}},
                                          {std::string(17, 'x'), {{"title", "Long key"}}}}}}));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->locales.size(), 1u);

  // Items: unknown or missing icons fall back, blank titles do not count, four at most.
  bj::array items{{{"icon", "rocket"}, {"title", "one"}},
                  {{"title", "  "}},
                  {{"icon", "gift"}, {"title", "two"}, {"text", " a  b "}},
                  {{"title", "three"}},
                  {{"title", "four"}},
                  {{"title", "five"}}};
  auto itemized =
      convert(notice("a", {{"locales", bj::object{{"en", {{"title", "T"}, {"items", items}}}}}}));
  ASSERT_TRUE(itemized);
  const auto& got = itemized->locales.at("en").items;
  // Six items go in. The blank one takes no place, so the limit of four reaches "four" and cuts
  // "five".
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], (NoticeItem{"sparkles", "one", std::nullopt}));
  EXPECT_EQ(got[1], (NoticeItem{"gift", "two", "a b"}));
  EXPECT_EQ(got[3].title, "four");
}

TEST(NoticeFeed, SizeSchemaDuplicatesAndLimit) {
  // Wraps notices in a valid schema 1 body, so that only the notices themselves decide the result.
  auto feed = [](bj::array notices) {
    return bj::serialize(bj::object{{"schemaVersion", 1}, {"notices", notices}});
  };
  EXPECT_EQ(parse_notice_feed(R"({"schemaVersion":2,"notices":[]})").error().text(),
            "notice_feed_unsupported");
  // The schema version has no default, so leaving it out makes the feed invalid, whereas an
  // unknown number makes it unsupported.
  EXPECT_EQ(parse_notice_feed(R"({"notices":[]})").error().text(), "notice_feed_invalid");
  EXPECT_EQ(parse_notice_feed(R"({"schemaVersion":1} x)").error().text(), "notice_feed_invalid");
  EXPECT_TRUE(parse_notice_feed(R"({"schemaVersion":1})")->empty());
  // The array form works for the feed as well: the version first, then the notices.
  EXPECT_TRUE(parse_notice_feed(R"([1,[]])"));

  std::string exact = R"({"schemaVersion":1})";
  // Fills the body with spaces to exactly the limit. JSON allows white space at the end, so only
  // the size changes, and one more space tips it over.
  exact += std::string(kMaxFeedBytes - exact.size(), ' ');
  EXPECT_TRUE(parse_notice_feed(exact));
  EXPECT_EQ(parse_notice_feed(exact + " ").error().text(), "notice_feed_too_large");

  // The two twins share an id and differ in kind; 7 is no notice and "BAD" is no valid id. One
  // notice remains, and its kind "event" shows that the first twin was kept, since the second
  // would give "feature".
  bj::array twins{notice("same", {{"kind", "event"}}), notice("same"), 7, notice("BAD")};
  auto parsed = parse_notice_feed(feed(twins));
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->size(), 1u);
  EXPECT_EQ(parsed->front().kind, "event");

  bj::array many;
  for (int i = 0; i < 25; ++i) many.push_back(notice(fmt::format("n{}", i)));
  auto limited = parse_notice_feed(feed(many));
  // The first 20 of the 25 are kept in feed order, so the last one is n19.
  ASSERT_EQ(limited->size(), 20u);
  EXPECT_EQ(limited->back().id, "n19");
}

TEST(NoticeVisibility, VersionsPlatformsAndWindow) {
  // This is 2027-01-15T08:00:00Z, the moment around which the window cases below are placed, one
  // second apart.
  const std::int64_t now = 1'800'000'000;
  struct Case {
    bj::object extra;
    bool visible;
  };
  const Case cases[] = {
      {{{"minVersion", "v2.9"}, {"maxVersion", "2.9.30-rc"}}, true},
      {{{"minVersion", "2.10"}}, false},
      {{{"maxVersion", "2.9.29"}}, false},
      {{{"minVersion", "2.9.30.0"}}, true},
      {{{"minVersion", "1.2.3.4.5"}}, true},
      {{{"platforms", bj::array{"ios"}}}, true},
      {{{"platforms", bj::array{"macos"}}}, false},
      {{{"platforms", bj::array{"macos", "windows"}}}, true},
      {{{"startsAt", "2027-01-15T08:00:00Z"}}, true},
      {{{"startsAt", "2027-01-15T08:00:01Z"}}, false},
      {{{"endsAt", "2027-01-15T08:00:00Z"}}, false},
      {{{"endsAt", "2027-01-15T08:00:01Z"}}, true},
      {{{"endsAt", "whenever"}}, true},
  };
  for (const Case& c : cases) {
    auto n = convert(notice("a", c.extra));
    // A notice that fails to convert would make the visibility check below read an empty optional.
    ASSERT_TRUE(n) << bj::serialize(c.extra);
    EXPECT_EQ(notice_is_visible(*n, "2.9.30", "windows", now), c.visible) << bj::serialize(c.extra);
  }
}

TEST(NoticeViews, LocaleChoiceAndOrder) {
  // Each title carries its locale key, so the title of a view tells which copy was chosen.
  auto with_locales = [](std::initializer_list<std::string> keys) {
    bj::object locales;
    for (const std::string& k : keys) locales[k] = bj::object{{"title", "t-" + k}};
    return *convert(notice("a", {{"locales", locales}}));
  };
  struct Case {
    std::initializer_list<std::string> keys;
    std::string locale;
    std::string want_title;
  };
  // In order: same primary language, exact match after trimming and lowercasing, English, the
  // first key in sorted order ("de" before "ja"), and a key with an underscore found by its
  // primary language.
  const Case cases[] = {
      {{"en", "zh-CN"}, "zh-TW", "t-zh-CN"},  {{"en", "zh-CN"}, " ZH-cn ", "t-zh-CN"},
      {{"de", "en"}, "fr", "t-en"},           {{"ja", "de"}, "fr", "t-de"},
      {{"zh_Hans", "en"}, "zh", "t-zh_Hans"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(build_notice_view(with_locales(c.keys), c.locale, {})->title, c.want_title)
        << c.locale;
  }

  // The undated notices stand between the dated ones, so the test sees both that dated ones move
  // ahead and that undated ones keep their order. "future" starts after the given time and must be
  // missing.
  std::vector<StoredNotice> stored = {
      *convert(notice("none-1")),
      *convert(notice("old", {{"startsAt", "2020-01-01"}})),
      *convert(notice("none-2")),
      *convert(notice("new", {{"startsAt", "2021-01-01"}})),
      *convert(notice("future", {{"startsAt", "2100-01-01"}})),
  };
  // "gone" matches no stored notice and must still come back in dismissed_ids. The switch is off
  // here, yet the list is filled.
  NoticeState state{.enabled = false, .dismissed = {"old", "gone"}};
  NoticeList list = build_notice_list(stored, state, "en", "2.9.30", "windows", 1'800'000'000);
  std::vector<std::string> ids;
  for (const NoticeView& v : list.notices) ids.push_back(v.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"new", "old", "none-1", "none-2"}));
  EXPECT_TRUE(list.notices[1].dismissed);
  EXPECT_FALSE(list.notices[0].dismissed);
  EXPECT_FALSE(list.enabled);
  EXPECT_EQ(list.dismissed_ids, state.dismissed);
  // Pins the exact text: key order, null for absent members, and 2021-01-01 as 1609459200,
  // midnight UTC.
  const std::string text = to_json_text(list.notices[0]);
  EXPECT_EQ(text, R"({"id":"new","kind":"feature","publishedAt":1609459200,"imageUrl":null,)"
                  R"("action":null,"learnMoreUrl":null,"title":"Hello","summary":null,)"
                  R"("actionLabel":null,"items":[],"dismissed":false})");
}

TEST(NoticeDismiss, ValidIdsOnceNewest200) {
  NoticeState state;
  EXPECT_FALSE(dismiss_notice_ids(state, {"BAD", ""}));
  // One valid id is enough for true; the upper-case and empty ones are skipped and the repeated
  // one is stored once.
  EXPECT_TRUE(dismiss_notice_ids(state, {"a-1", "A-1", "", "a-1"}));
  EXPECT_EQ(state.dismissed, (std::vector<std::string>{"a-1"}));
  // Together with "a-1" this makes 201 ids. The last call goes over the limit and erases the
  // oldest, "a-1", so "n0" is now in front.
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(dismiss_notice_ids(state, {fmt::format("n{}", i)}));
  }
  ASSERT_EQ(state.dismissed.size(), 200u);
  EXPECT_EQ(state.dismissed.front(), "n0");
  EXPECT_EQ(state.dismissed.back(), "n199");
}

// Adds nothing to its base; it groups the tests that read and write documents below notices_dir().
class NoticeFilesTest : public nuvra::testing::TestEnvironment {};

TEST_F(NoticeFilesTest, StateFallbacksAndPrettyDocuments) {
  // Has to run before a state file is written, as it checks the defaults for a missing one.
  EXPECT_TRUE(load_notice_state().enabled);
  const fs::path state_file = notices_dir() / "state.json";
  struct Case {
    std::string text;
    bool enabled;
    std::vector<std::string> dismissed;
  };
  // An empty object is a valid record with notices on, while text that does not read switches them
  // off. One wrong element in dismissed spoils the whole record, not just the list.
  const Case cases[] = {
      {"{}", true, {}},
      {"not json", false, {}},
      {R"({"enabled":false,"dismissed":["x"],"other":1})", false, {"x"}},
      {R"([true,["y"]])", true, {"y"}},
      {R"({"dismissed":[1]})", false, {}},
  };
  for (const Case& c : cases) {
    nuvra::testing::write_file(state_file, c.text);
    const NoticeState got = load_notice_state();
    EXPECT_EQ(got.enabled, c.enabled) << c.text;
    EXPECT_EQ(got.dismissed, c.dismissed) << c.text;
  }
  // A link to no file is no file: notices stay on.
  fs::remove(state_file);
  fs::create_symlink(notices_dir() / "gone.json", state_file);
  EXPECT_TRUE(load_notice_state().enabled);
  // Takes the dangling link away so that the save below writes to a free name.
  fs::remove(state_file);
  ASSERT_TRUE(save_notice_state(NoticeState{.enabled = false, .dismissed = {"n-1"}}));
  // Compared byte for byte: two spaces for each level and no newline at the end.
  EXPECT_EQ(nuvra::testing::read_file(state_file),
            "{\n  \"enabled\": false,\n  \"dismissed\": [\n    \"n-1\"\n  ]\n}");

  FeedCache cache{.fetched_at = 5, .notices = {*convert(notice("a"))}};
  ASSERT_TRUE(save_feed_cache(cache));
  const FeedCache back = load_feed_cache();
  // 5 differs from the default 0, so this shows that the file was read and not replaced by an
  // empty cache.
  EXPECT_EQ(back.fetched_at, 5);
  EXPECT_EQ(back.notices, cache.notices);
  EXPECT_NE(nuvra::testing::read_file(notices_dir() / "feed.json").find("\"imageUrl\": null"),
            std::string::npos);
  // One stored notice that does not read spoils the whole cache.
  nuvra::testing::write_file(notices_dir() / "feed.json",
                             R"({"fetchedAt":5,"notices":[{"id":"a"}]})");
  // 0 is the fetch time of an empty cache; the 5 in the file is not kept either.
  EXPECT_EQ(load_feed_cache().fetched_at, 0);
}

TEST_F(NoticeFilesTest, FailedWriteKeepsTheOldDocument) {
  ASSERT_TRUE(save_notice_state(NoticeState{.enabled = false, .dismissed = {}}));
  const fs::path blocked = notices_dir() / "blocked.json";
  // A folder with something in it stands where the file should go, so the write fails although the
  // parent folder exists.
  fs::create_directories(blocked / "inner");
  EXPECT_EQ(write_notice_json(blocked, "{}").error().text(), "notice_state_write_failed");
  EXPECT_EQ(write_notice_json("state.json", "{}").error().text(), "notice_state_path_invalid");
  // Goes through the folder to see that the failed write left no extra file behind.
  for (const auto& entry : fs::directory_iterator(notices_dir())) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name == "state.json" || name == "blocked.json") << name;
  }
  // The document saved first is still there: a missing one would switch notices on.
  EXPECT_FALSE(load_notice_state().enabled);
}

TEST(NoticeRefresh, SixHoursFreshThirtyMinutesAfterAFailure) {
  using std::chrono::hours;
  using std::chrono::minutes;
  using std::chrono::seconds;
  // The failure time belongs to the whole process, so one recorded earlier in the same run would
  // change the first answers.
  clear_feed_failure();
  const Timestamp t0{seconds(1'800'000'000)};
  // An empty cache has fetch time 0, which counts as never fetched, and with no failure on record
  // a refresh is due at once.
  EXPECT_TRUE(feed_refresh_due(FeedCache{}, t0));
  const FeedCache fresh{.fetched_at = 1'800'000'000, .notices = {}};
  // One second short of six hours is still fresh; the full six hours are not.
  EXPECT_FALSE(feed_refresh_due(fresh, t0 + hours(6) - seconds(1)));
  EXPECT_TRUE(feed_refresh_due(fresh, t0 + hours(6)));
  // The clock stands before the fetch, which counts as fresh.
  EXPECT_FALSE(feed_refresh_due(fresh, t0 - seconds(1)));
  record_feed_failure(t0);
  // With an empty cache only the failure can hold the refresh back, first at 29 minutes and then
  // no longer at 30.
  EXPECT_FALSE(feed_refresh_due(FeedCache{}, t0 + minutes(29)));
  EXPECT_TRUE(feed_refresh_due(FeedCache{}, t0 + minutes(30)));
  EXPECT_FALSE(feed_refresh_due(FeedCache{}, t0 - seconds(1)));
  clear_feed_failure();
  // The same time gave false two lines earlier, so the recorded failure alone was the cause.
  EXPECT_TRUE(feed_refresh_due(FeedCache{}, t0 - seconds(1)));
}

TEST(NoticeLanguageTest, LanguageBaseComparesTheCodeBeforeItsSeparator) {
  // Both sides are compared as given, so "ZH-CN" does not match "zh". "-zh" has an empty code
  // before its separator and matches only the empty base, and "en-US_x" is cut at the first
  // separator of either kind.
  const struct {
    const char* base;
    const char* candidate;
    bool expected;
  } cases[] = {
      {"zh", "zh-cn", true},  {"zh", "zh_tw", true}, {"zh", "zh", true}, {"zh", "zho", false},
      {"zh", "ZH-CN", false}, {"zh", "-zh", false},  {"", "-zh", true},  {"en", "en-US_x", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matches_language_base(c.base, c.candidate), c.expected) << c.candidate;
  }
}

}  // namespace
}  // namespace nuvra::domain::notices
