// Dispatch, the one-shot resolver, argument reading and the handler frame.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "invoke/args.h"
#include "invoke/command_table.h"
#include "invoke/dispatch.h"
#include "invoke/handler_frame.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/ordered_json.h"
#include "utils/record.h"

namespace nuvra::invoke {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// The three members cover the decoding paths the cases below use: a required string, a u32 whose
// range ends at 4294967295, and an optional that reads as empty whether its key is absent or null.
struct Item {
  std::string name;
  std::uint32_t count = 0;
  std::optional<std::string> note;
};
// The order of this list shows in the expected texts. An answer writes name, count, note in that
// order, and the array form is matched by position, so `["i",2,"memo"]` gives name i, count 2,
// note memo. Moving a field breaks both groups of cases.
NUVRA_RECORD(Item, "Item", field("name", &T::name), field("count", &T::count),
             field("note", &T::note))

// A record holding a free map and a free value, whose doubled keys keep the last value.
struct Tagged {
  std::string name;
  std::map<std::string, std::string> tags;
  boost::json::value extra;
};
NUVRA_RECORD(Tagged, "Tagged", field("name", &T::name), field("tags", &T::tags).defaulted(),
             field("extra", &T::extra).defaulted())

// Collects every answer sent through the resolvers it makes.
class Answers {
 public:
  // The callback holds `this`, so this object must outlive each resolver it makes, including one
  // that is dropped without an answer, since dropping also sends one. The lock is needed because
  // async handlers answer from other threads.
  Resolver make(std::string command) {
    return Resolver(std::move(command), [this](Answer a) {
      std::lock_guard lock(mutex_);
      answers_.push_back(std::move(a));
      cv_.notify_all();
    });
  }
  // Returns a copy taken under the lock, so a test can look through the answers while a late
  // handler may still be adding one.
  std::vector<Answer> all() {
    std::lock_guard lock(mutex_);
    return answers_;
  }
  // Waits for the first answer, up to 20 seconds. The predicate is checked before sleeping, so an
  // answer that came before this call is not missed. On timeout a placeholder is returned, which
  // fails the test's comparison instead of hanging it. The answer stays in the list, so a second
  // call returns the same one; tests that wait for several answers use a separate `Answers` for
  // each.
  Answer wait_one() {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, std::chrono::seconds(20), [&] { return !answers_.empty(); });
    return answers_.empty() ? Answer{false, "<none>"} : answers_.front();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Answer> answers_;
};

// The test framework builds a new fixture for each test, so command names, managed states and
// collected answers do not carry over from one test to the next.
class InvokeTest : public ::testing::Test {
 protected:
  // The payload as the shell reads it, its text kept when a key comes twice.
  Invocation make(std::string command, std::string_view payload_json) {
    // Stays empty unless the text names a key twice in one object or holds the integer -0. It has
    // to travel beside the payload because the parsed value has already dropped the earlier of two
    // equal keys.
    std::optional<std::string> doubled_key_text;
    auto payload = payload_from_json_text(payload_json, &doubled_key_text);
    EXPECT_TRUE(payload) << payload_json;
    Invocation invocation = make_with(std::move(command), std::move(*payload));
    // Set afterwards because `make_with` builds an invocation from a payload alone, and a bytes
    // payload has no text to keep.
    invocation.doubled_key_text = std::move(doubled_key_text);
    return invocation;
  }
  Invocation make_with(std::string command, Payload payload) {
    // The resolver takes its copy of the name first; the next statement moves `command` away, so
    // swapping the two would give the resolver an emptied name.
    Resolver resolver = answers_.make(command);
    // The members left out of this list keep their defaults: wrapped lookup failures, doubled keys
    // refused and no kept text. The dispatcher then sets the first two from the command's entry.
    return Invocation{std::move(command),  std::move(payload),
                      std::move(resolver), CallingWebview{"main", "main"},
                      AccessContext{},     app_};
  }
  // The answer of one sync dispatch.
  Answer call(std::string command, std::string_view payload_json) {
    // Nothing here waits, so the command has to answer inline. The size check also limits this
    // helper to one use per test, with no earlier answer in `answers_`; tests that need more calls
    // collect the others in an `Answers` of their own.
    EXPECT_TRUE(dispatch_invoke_command(make(std::move(command), payload_json), table_));
    auto all = answers_.all();
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? Answer{} : all.front();
  }

  RecordingAppHandle app_;
  CommandTable table_;
  Answers answers_;
};

TEST_F(InvokeTest, SyncHandlerAnswersBeforeDispatchReturnsOnTheCallingThread) {
  std::thread::id ran_on;
  ASSERT_TRUE(table_.add("echo_name", CommandMode::kSync,
                         sync_handler(
                             [&](std::string name) {
                               // A plain variable is enough here: the handler runs inside the
                               // dispatch call, so the write is finished before the test reads it.
                               ran_on = std::this_thread::get_id();
                               return name;
                             },
                             json_arg<std::string>("name"))));
  // The payload's string decodes to a, a quote, b. The handler returns those three characters and
  // the answer escapes the quote again, so the expected text equals the string as it was sent.
  Answer a = call("echo_name", R"({"name":"a\"b"})");
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.json, R"("a\"b")");
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

TEST_F(InvokeTest, AsyncHandlerRunsAsItsOwnTaskAndAnswersOnce) {
  // The promise holds the handler back until the test lets it go. The future is shared so that the
  // handler's lambda can be copied along with it.
  std::promise<void> release;
  auto released = release.get_future().share();
  ASSERT_TRUE(table_.add("slow", CommandMode::kAsync, [released](Invocation&& inv) {
    released.wait();
    inv.resolver.resolve("1");
    inv.resolver.resolve("2");
    inv.resolver.reject("late");
  }));
  // The dispatch returns while the handler is still held, so it cannot be running inline.
  EXPECT_TRUE(dispatch_invoke_command(make("slow", "{}"), table_));
  // The handler is still blocked on the future, so an answer at this point could not have come
  // from it.
  EXPECT_TRUE(answers_.all().empty());
  release.set_value();
  Answer a = answers_.wait_one();
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.json, "1");
  // `wait_one` returns as soon as the first answer is in, perhaps before the handler has made its
  // second and third attempts. The pause gives them time to run, so that an extra answer would be
  // counted below.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(answers_.all().size(), 1u);
}

TEST_F(InvokeTest, LookupIsByteExact) {
  ASSERT_TRUE(add_sync_command(table_, "get_mode", [] { return true; }));
  for (std::string name : {"Get_mode", "get_mode ", "get-mode", "get_mod", ""}) {
    // A separate collector for each name keeps `answers_` empty, which the `call` at the end of
    // this test relies on.
    Answers answers;
    Invocation inv{name, Payload(boost::json::object{}), answers.make(name), {}, {}, app_};
    // An unknown command makes the dispatch return false, yet the caller still gets one answer, a
    // rejection. Both are checked, because a page waiting on the call needs the answer and not the
    // return value.
    EXPECT_FALSE(dispatch_invoke_command(std::move(inv), table_)) << name;
    auto all = answers.all();
    ASSERT_EQ(all.size(), 1u) << name;
    EXPECT_FALSE(all[0].ok);
    // Answers are JSON text, so the plain sentence is first turned into a quoted and escaped JSON
    // string before the comparison.
    std::string expected;
    json::append_string(expected, unknown_command_text(name));
    EXPECT_EQ(all[0].json, expected);
  }
  EXPECT_EQ(call("get_mode", "{}").json, "true");
}

TEST_F(InvokeTest, DuplicateRegistrationIsRefusedAndTheFirstStays) {
  ASSERT_TRUE(add_sync_command(table_, "twice", [] { return 1; }));
  // The refusal comes back as a failed status at registration. The call below then answers 1 and
  // not 2, which shows that the second handler did not replace the first.
  Status second = add_sync_command(table_, "twice", [] { return 2; });
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "duplicate invoke command: twice");
  EXPECT_EQ(call("twice", "{}").json, "1");
}

TEST_F(InvokeTest, ResolverAnswersExactlyOnceAndRejectsWhenDropped) {
  {
    // This resolver has already answered when the block ends, so destroying it adds nothing. The
    // later calls return false to say that their answer was not delivered.
    Resolver r = answers_.make("kept");
    EXPECT_TRUE(r.reject("第一 \"one\""));
    EXPECT_FALSE(r.resolve("null"));
    EXPECT_FALSE(r.reject("two"));
  }
  {
    // Two resolver objects are destroyed at the end of this block, but the duty to answer went
    // with the move, so they leave one rejection between them. With the one from the block above,
    // the total is two.
    Resolver dropped = answers_.make("forgot_to_answer");
    Resolver moved = std::move(dropped);  // the moved-from one must not answer
  }
  auto all = answers_.all();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].json, R"("第一 \"one\"")");
  EXPECT_FALSE(all[1].ok);
  EXPECT_EQ(all[1].json, "\"internal error: command forgot_to_answer ended without an answer\"");
}

TEST_F(InvokeTest, ConcurrentAnswersDeliverOnlyOne) {
  for (int round = 0; round < 50; ++round) {
    Answers answers;
    Resolver r = answers.make("race");
    std::atomic<int> won{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      // Two threads resolve and two reject. Each call returns whether its answer was the one
      // delivered, so the four results add up to 1. `i` is captured by value because the loop
      // changes it while the threads run.
      threads.emplace_back([&, i] { won += i % 2 ? r.resolve("1") : r.reject("x"); });
    }
    // All four threads use `r` by reference, so they must be joined before the counts are read and
    // before the resolver goes out of scope.
    for (auto& t : threads) t.join();
    EXPECT_EQ(won.load(), 1);
    EXPECT_EQ(answers.all().size(), 1u);
  }
}

TEST_F(InvokeTest, HandlerDroppedByStoppedRuntimeStillAnswers) {
  // The runtime is started and stopped before the dispatch, so it will not run the handler. The
  // dispatch still returns true because the command was found.
  runtime::Runtime rt(runtime::RuntimeOptions{.worker_threads = 2});
  rt.start();
  rt.stop();
  ASSERT_TRUE(table_.add("never_runs", CommandMode::kAsync,
                         [](Invocation&& inv) { inv.resolver.resolve("1"); }));
  EXPECT_TRUE(dispatch_invoke_command(make("never_runs", "{}"), table_, rt));
  // Read without waiting: the handler's invocation must already have been destroyed when the
  // dispatch returns, and it is the resolver inside it that sends this rejection as it goes.
  auto all = answers_.all();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].json, "\"internal error: command never_runs ended without an answer\"");
}

// Argument reading: each case is one command with arguments (name: string, count: u32,
// note: optional string, item: Item) declared in that order.
struct ArgCase {
  // Also used as the suffix of the generated test's name, so it has to be unique in the list and
  // made of letters, digits and underscores.
  std::string label;
  std::string payload;  // JSON text, or "bytes" for a bytes payload
  bool ok;
  std::string expected;  // the body's text when ok, else the error text
  bool bare = false;     // registered with bare lookup failures
  // Found by the test framework through the argument's type. It prints the label in place of a
  // dump of the struct's bytes.
  friend void PrintTo(const ArgCase& c, std::ostream* os) { *os << c.label; }
};

class ArgumentReading : public InvokeTest, public ::testing::WithParamInterface<ArgCase> {};

TEST_P(ArgumentReading, AnswersAsExpected) {
  const ArgCase& c = GetParam();
  // A view onto the same table, not a second one. The command may be registered through it, while
  // the dispatch below goes through `table_` in both cases.
  CommandTable bare = table_.bare_lookup_failures();
  ASSERT_TRUE(add_sync_command(
      c.bare ? bare : table_, "demo_cmd",
      [](std::string name, std::uint32_t count, std::optional<std::string> note, Item item) {
        return fmt::format("{}|{}|{}|{}:{}:{}", name, count, note.value_or("<none>"), item.name,
                           item.count, item.note.value_or("<none>"));
      },
      json_arg<std::string>("name"), json_arg<std::uint32_t>("count"),
      json_arg<std::optional<std::string>>("note"), json_arg<Item>("item")));
  // The word bytes is not valid JSON, so it cannot be mistaken for a text payload. The three byte
  // values do not matter, since the case fails on the kind of payload before anything is decoded.
  Invocation inv = c.payload == "bytes" ? make_with("demo_cmd", Payload(RawPayload{1, 2, 3}))
                                        : make("demo_cmd", c.payload);
  ASSERT_TRUE(dispatch_invoke_command(std::move(inv), table_));
  auto all = answers_.all();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].ok, c.ok);
  std::string expected;
  // Success and failure can be compared in the same way because the body returns a string and an
  // error is sent as a string, both as JSON string literals.
  json::append_string(expected, c.expected);
  EXPECT_EQ(all[0].json, expected);
}

// A member without surrounding braces. The cases put it last in their payload and add the closing
// brace themselves.
const std::string kItem = R"("item":{"name":"i","count":2})";

// Arguments are read in declared order and the first failure is the one reported: with name 1 and
// count "x", the answer speaks of name. Inside a record the order differs:
// `{"name":5,"count":"x"}` reports the fault of count, although name comes first both in the text
// and in the record.
INSTANTIATE_TEST_SUITE_P(
    Cases, ArgumentReading,
    ::testing::Values(
        ArgCase{"all_good", R"({"name":"n","count":3,"note":"x",)" + kItem + "}", true,
                "n|3|x|i:2:<none>"},
        ArgCase{"optional_null_is_absent", R"({"name":"n","count":3,"note":null,)" + kItem + "}",
                true, "n|3|<none>|i:2:<none>"},
        ArgCase{"optional_absent", R"({"name":"n","count":3,)" + kItem + "}", true,
                "n|3|<none>|i:2:<none>"},
        ArgCase{"extra_keys_ignored",
                R"({"zzz":[1],"name":"n","count":3,"extra":{"a":1},)" + kItem + "}", true,
                "n|3|<none>|i:2:<none>"},
        ArgCase{"record_as_array", R"({"name":"n","count":3,"item":["i",2,"memo"]})", true,
                "n|3|<none>|i:2:memo"},
        // The array form holds every field, null standing for an absent optional one.
        ArgCase{"record_array_with_null_optional", R"({"name":"n","count":3,"item":["i",2,null]})",
                true, "n|3|<none>|i:2:<none>"},
        ArgCase{"record_array_without_trailing_optional",
                R"({"name":"n","count":3,"item":["i",2]})", false,
                "invalid args `item` for command `demo_cmd`: invalid length 2, expected struct "
                "Item with 3 elements"},
        // A record refuses a key it meets twice, before a later member's fault; where no
        // record reads the doubled key (the arguments themselves, an undeclared member) the
        // last value counts.
        ArgCase{"record_refuses_repeated_key",
                R"({"name":"n","count":3,"item":{"name":"a","name":"b","count":1}})", false,
                "invalid args `item` for command `demo_cmd`: duplicate field `name`"},
        ArgCase{"repeated_key_refused_before_a_later_fault",
                R"({"name":"n","count":3,"item":{"count":1,"count":2,"name":7}})", false,
                "invalid args `item` for command `demo_cmd`: duplicate field `count`"},
        ArgCase{"repeated_optional_key_refused_though_the_last_is_null",
                R"({"name":"n","count":3,"item":{"name":"a","count":1,"note":"x","note":null}})",
                false, "invalid args `item` for command `demo_cmd`: duplicate field `note`"},
        ArgCase{"repeated_argument_key_last_wins",
                R"({"name":"a","count":3,"name":"b",)" + kItem + "}", true,
                "b|3|<none>|i:2:<none>"},
        ArgCase{"repeated_key_in_undeclared_member_ignored",
                R"({"name":"n","count":3,"extra":{"a":1,"a":2},)" + kItem + "}", true,
                "n|3|<none>|i:2:<none>"},
        ArgCase{"same_key_in_two_objects_is_no_repeat",
                R"({"name":"n","count":3,"x":{"name":1},"item":{"name":"i","count":2}})", true,
                "n|3|<none>|i:2:<none>"},
        ArgCase{"absent_required", R"({"count":3,)" + kItem + "}", false,
                "invalid args `name` for command `demo_cmd`: command demo_cmd missing required "
                "key name"},
        ArgCase{"null_required_is_type_error", R"({"name":null,"count":3,)" + kItem + "}", false,
                "invalid args `name` for command `demo_cmd`: invalid type: null, expected a "
                "string"},
        ArgCase{"wrong_type", R"({"name":"n","count":"3",)" + kItem + "}", false,
                "invalid args `count` for command `demo_cmd`: invalid type: string \"3\", "
                "expected u32"},
        ArgCase{"out_of_range", R"({"name":"n","count":4294967296,)" + kItem + "}", false,
                "invalid args `count` for command `demo_cmd`: invalid value: integer "
                "`4294967296`, expected u32"},
        ArgCase{"first_declared_bad_argument_reported", R"({"name":1,"count":"x"})", false,
                "invalid args `name` for command `demo_cmd`: invalid type: integer `1`, "
                "expected a string"},
        ArgCase{"payload_not_an_object", R"([1,2])", false,
                "invalid args `name` for command `demo_cmd`: command demo_cmd missing required "
                "key name"},
        ArgCase{"bytes_payload", "bytes", false,
                "invalid args `name` for command `demo_cmd`: command demo_cmd expected a value "
                "for key name but the IPC call used a bytes payload"},
        ArgCase{"record_missing_field", R"({"name":"n","count":3,"item":{"name":"i"}})", false,
                "invalid args `item` for command `demo_cmd`: missing field `count`"},
        ArgCase{"record_array_too_short", R"({"name":"n","count":3,"item":["i"]})", false,
                "invalid args `item` for command `demo_cmd`: invalid length 1, expected struct "
                "Item with 3 elements"},
        ArgCase{"record_array_too_long", R"({"name":"n","count":3,"item":["i",1,null,4]})", false,
                "invalid args `item` for command `demo_cmd`: invalid length 4, expected fewer "
                "elements in array"},
        ArgCase{"record_two_bad_fields_first_key_reported",
                R"({"name":"n","count":3,"item":{"name":5,"count":"x"}})", false,
                "invalid args `item` for command `demo_cmd`: invalid type: string \"x\", "
                "expected u32"},
        // Bare lookup failures: finding the argument fails with the sentence alone; a value that
        // does not decode is still wrapped, and the optional argument still reads as absent.
        ArgCase{"bare_absent_required", R"({"count":3,)" + kItem + "}", false,
                "command demo_cmd missing required key name", true},
        ArgCase{"bare_payload_not_an_object", R"("n")", false,
                "command demo_cmd missing required key name", true},
        ArgCase{"bare_bytes_payload", "bytes", false,
                "command demo_cmd expected a value for key name but the IPC call used a bytes "
                "payload",
                true},
        ArgCase{"bare_later_key_absent", R"({"name":"n","count":3})", false,
                "command demo_cmd missing required key item", true},
        ArgCase{"bare_decode_failure_wrapped", R"({"name":"n","count":-1,)" + kItem + "}", false,
                "invalid args `count` for command `demo_cmd`: invalid value: integer `-1`, "
                "expected u32",
                true},
        ArgCase{"bare_optional_absent", R"({"name":"n","count":3,)" + kItem + "}", true,
                "n|3|<none>|i:2:<none>", true}),
    [](const auto& info) { return info.param.label; });

TEST_F(InvokeTest, OnlyCommandsAddedThroughTheBareViewAnswerBare) {
  const auto add = [](CommandTable& table, std::string name) {
    return add_sync_command(
        table, std::move(name), [](std::string path) { return path; },
        json_arg<std::string>("path"));
  };
  // The view changes how commands added through it word a failed lookup. Storage is shared, so a
  // name taken in the table is taken in the view as well.
  CommandTable bare = table_.bare_lookup_failures();
  ASSERT_TRUE(add(bare, "through_view"));
  ASSERT_TRUE(add(table_, "direct"));
  // The view adds into the table and sees what it holds.
  EXPECT_EQ(table_.size(), 2u);
  EXPECT_NE(bare.find("direct"), nullptr);
  EXPECT_FALSE(add(bare, "direct"));
  // Both calls go through `table_` with the same empty payload. The two wordings therefore come
  // from how each command was registered and not from the table used for the dispatch.
  ASSERT_TRUE(dispatch_invoke_command(make("through_view", "{}"), table_));
  ASSERT_TRUE(dispatch_invoke_command(make("direct", "{}"), table_));
  auto all = answers_.all();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].json, "\"command through_view missing required key path\"");
  EXPECT_EQ(all[1].json,
            "\"invalid args `path` for command `direct`: command direct missing required key "
            "path\"");
}

TEST_F(InvokeTest, BodyIsNotRunAfterAnArgumentFails) {
  std::atomic<int> runs{0};
  ASSERT_TRUE(add_sync_command(
      table_, "guarded",
      [&](std::string) {
        // Counts entries into the body. The payload `{}` has no path, so reading the argument
        // fails first and the count has to stay at 0.
        ++runs;
        return ok();
      },
      json_arg<std::string>("path")));
  EXPECT_FALSE(call("guarded", "{}").ok);
  EXPECT_EQ(runs.load(), 0);
}

TEST_F(InvokeTest, EachAnswerKind) {
  struct Case {
    std::string command;
    bool ok;
    std::string json;
  };
  ASSERT_TRUE(add_sync_command(table_, "unit_cmd", [] { return ok(); }));
  ASSERT_TRUE(add_sync_command(table_, "void_cmd", [] {}));
  ASSERT_TRUE(add_sync_command(table_, "failing_cmd", []() -> Result<int> {
    return fail("写入 system mode 失败: disk \"full\"");
  }));
  // JSON has no notation for NaN. The command still succeeds, and its value is written as null.
  ASSERT_TRUE(
      add_sync_command(table_, "nan_cmd", [] { return std::numeric_limits<double>::quiet_NaN(); }));
  // Text handed over as raw JSON is sent as it stands, so b stays before a. The free value
  // returned by `free_cmd` has the same keys in the same order but comes out sorted.
  ASSERT_TRUE(add_sync_command(table_, "raw_cmd", [] { return RawJson{R"({"b":1,"a":2})"}; }));
  ASSERT_TRUE(add_sync_command(table_, "record_cmd", [] { return Item{"x", 1, std::nullopt}; }));
  // Records answer in their declared order wherever they stand; a free value sorted.
  ASSERT_TRUE(add_sync_command(table_, "records_cmd", [] {
    return std::vector<std::optional<Item>>{Item{"x", 1, "n"}, std::nullopt};
  }));
  ASSERT_TRUE(add_sync_command(table_, "free_cmd", [] {
    return boost::json::value(boost::json::object{{"b", 1}, {"a", boost::json::array{2}}});
  }));
  ASSERT_TRUE(add_sync_command(table_, "extended_record_cmd", [] {
    // The ordered form keeps the record's declared order, and the added key lands after note. The
    // free value placed under it is still sorted, so d, c is written as c, d.
    OrderedJson out = to_ordered_json(Item{"x", 1, std::nullopt});
    out.as_object()["free"] =
        to_ordered_json(boost::json::value(boost::json::object{{"d", 1}, {"c", 2}}));
    return out;
  }));
  // Bytes that are neither JSON nor text (a zero, a quote, a byte above 0x7f).
  const std::string bytes("\x89PNG\0\"\xff", 7);
  // The explicit length of 7 counts the first byte, P, N, G, the zero, the quote and the last
  // byte. Built without a length, the string would stop at the zero, and the test would miss a
  // truncated answer.
  ASSERT_TRUE(
      add_sync_command(table_, "bytes_cmd", [&]() -> Result<RawBytes> { return RawBytes{bytes}; }));
  ASSERT_TRUE(add_sync_command(table_, "bytes_failing_cmd",
                               []() -> Result<RawBytes> { return fail("Spatial cover missing"); }));
  {
    // Checked apart from the table below because a bytes answer travels in `raw` and leaves `json`
    // empty, while the table compares `json` alone.
    Answers answers;
    Invocation inv{"bytes_cmd", Payload(boost::json::object{}), answers.make("bytes_cmd"), {}, {},
                   app_};
    ASSERT_TRUE(dispatch_invoke_command(std::move(inv), table_));
    auto all = answers.all();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_TRUE(all[0].ok);
    EXPECT_EQ(all[0].json, "");
    EXPECT_EQ(all[0].raw, bytes);
  }
  // The failing bytes command is in this list because its error is an ordinary JSON string,
  // although its successful result would be bytes.
  for (const Case& c : std::vector<Case>{
           {"bytes_failing_cmd", false, R"("Spatial cover missing")"},
           {"unit_cmd", true, "null"},
           {"void_cmd", true, "null"},
           {"failing_cmd", false, R"("写入 system mode 失败: disk \"full\"")"},
           {"nan_cmd", true, "null"},
           {"raw_cmd", true, R"({"b":1,"a":2})"},
           {"record_cmd", true, R"({"name":"x","count":1,"note":null})"},
           {"records_cmd", true, R"([{"name":"x","count":1,"note":"n"},null])"},
           {"free_cmd", true, R"({"a":[2],"b":1})"},
           {"extended_record_cmd", true,
            R"({"name":"x","count":1,"note":null,"free":{"c":2,"d":1}})"},
       }) {
    Answers answers;
    Invocation inv{c.command, Payload(boost::json::object{}), answers.make(c.command), {}, {},
                   app_};
    ASSERT_TRUE(dispatch_invoke_command(std::move(inv), table_));
    auto all = answers.all();
    ASSERT_EQ(all.size(), 1u) << c.command;
    EXPECT_EQ(all[0].ok, c.ok) << c.command;
    EXPECT_EQ(all[0].json, c.json) << c.command;
  }
}

TEST_F(InvokeTest, WindowBoundCommandRefusesANonWindowSender) {
  ASSERT_TRUE(add_sync_command(
      table_, "window_label", [](std::string label) { return label; }, window_arg()));
  // The web view's own label and its window's label are made different here. The answer
  // quick-entry shows that the argument is taken from `window_label`.
  Invocation from_window = make("window_label", "{}");
  from_window.webview = CallingWebview{"main", "quick-entry"};
  ASSERT_TRUE(dispatch_invoke_command(std::move(from_window), table_));
  Invocation from_child = make("window_label", "{}");
  // Without a window label the argument fails before the body runs. The sentence arrives without
  // the "invalid args" wrapping, even though the command was registered directly in the table.
  from_child.webview = CallingWebview{"embedded-preview", std::nullopt};
  ASSERT_TRUE(dispatch_invoke_command(std::move(from_child), table_));
  auto all = answers_.all();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].json, "\"quick-entry\"");
  EXPECT_EQ(all[1].json, "\"current webview is not a WebviewWindow\"");
}

// The atomic member makes this type impossible to copy, so the body has to receive the managed
// object itself by reference.
struct Counter {
  std::atomic<int> value{0};
};

TEST_F(InvokeTest, ManagedStateAndAppHandle) {
  ASSERT_TRUE(add_sync_command(
      table_, "bump",
      [](Counter& counter, AppHandle& app) -> Status {
        int now = ++counter.value;
        NUVRA_TRY(app.emit_scoped("desktop", "counter-changed", std::to_string(now)));
        return app.emit("plain-event", "null");
      },
      state_arg<Counter>(), app_arg()));
  {
    // The command is registered before its state exists, which is allowed: the state is looked up
    // when a call comes in. The separate collector leaves `answers_` empty for the `call` further
    // down.
    Answers answers;
    Invocation inv{"bump", Payload(boost::json::object{}), answers.make("bump"), {}, {}, app_};
    ASSERT_TRUE(dispatch_invoke_command(std::move(inv), table_));
    EXPECT_EQ(answers.wait_one().json, "\"state `state` is not managed for command `bump`\"");
  }
  auto counter = std::make_shared<Counter>();
  // A second object of the same type is refused and the first stays in place. The test keeps its
  // own pointer to the first, and the value of 1 below shows that this is the one the body raised.
  ASSERT_TRUE(app_.states().manage(counter));
  EXPECT_FALSE(app_.states().manage(std::make_shared<Counter>()));
  EXPECT_EQ(call("bump", "{}").json, "null");
  EXPECT_EQ(counter->value.load(), 1);
  EXPECT_EQ(app_.events(), (std::vector<EmittedEvent>{{"desktop://counter-changed", "1"},
                                                      {"plain-event", "null"}}));
}

TEST_F(InvokeTest, ThrowingSyncBodyAnswersAndTheThreadGoesOn) {
  ASSERT_TRUE(
      add_sync_command(table_, "throws", []() -> int { throw std::runtime_error("boom"); }));
  Answer a = call("throws", "{}");
  EXPECT_FALSE(a.ok);
  // The task number is not fixed, so it is matched as digits. The part before `_worker_failed` is
  // the command's name, as no other label was given.
  EXPECT_THAT(
      a.json,
      MatchesRegex(R"re("throws_worker_failed: task [0-9]+ panicked with message \\"boom\\"")re"));
}

TEST_F(InvokeTest, BlockingBodyRunsOffTheCallingThreadUnderItsLabel) {
  // Captured by value in the body below, which compares it with its own thread and fails if the
  // two are equal. Running inline would therefore show up as an error text in place of 42.
  std::thread::id caller = std::this_thread::get_id();
  ASSERT_TRUE(add_blocking_command(
      table_, "sum_async", "sum_async",
      [caller](std::uint64_t a, std::uint64_t b) -> Result<std::uint64_t> {
        if (std::this_thread::get_id() == caller) return fail("ran on the caller");
        return a + b;
      },
      json_arg<std::uint64_t>("a"), json_arg<std::uint64_t>("b")));
  ASSERT_TRUE(dispatch_invoke_command(make("sum_async", R"({"a":2,"b":40})"), table_));
  Answer a = answers_.wait_one();
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.json, "42");
}

TEST_F(InvokeTest, PanickingBlockingBodyAnswersWorkerFailedAndTheProcessGoesOn) {
  // The command and its label differ on purpose: the expected text starts with `explodes_label`,
  // so the label is what names the failure of a blocking body.
  ASSERT_TRUE(add_blocking_command(table_, "explodes", "explodes_label", []() -> Result<int> {
    throw std::runtime_error("disk \"gone\"");
  }));
  ASSERT_TRUE(add_blocking_command(table_, "after", "after", [] { return 7; }));
  ASSERT_TRUE(dispatch_invoke_command(make("explodes", "{}"), table_));
  Answer a = answers_.wait_one();
  EXPECT_FALSE(a.ok);
  // The quotes around gone are escaped twice, once inside the quoted panic message and once when
  // the whole text becomes a JSON string. That puts three backslashes before each quote in the
  // answer, and the pattern needs six to match them.
  EXPECT_THAT(
      a.json,
      MatchesRegex(
          R"re("explodes_label_worker_failed: task [0-9]+ panicked with message \\"disk \\\\\\"gone\\\\\\"\\"")re"));
  // The pool and the runtime still serve the next call.
  Answers next;
  // Uses its own collector because `answers_` still holds the first failure, and `wait_one` would
  // return that one again.
  Invocation inv{"after", Payload(boost::json::object{}), next.make("after"), {}, {}, app_};
  ASSERT_TRUE(dispatch_invoke_command(std::move(inv), table_));
  EXPECT_EQ(next.wait_one().json, "7");
}

TEST_F(InvokeTest, ABackgroundFailureReportingBodyAnswersTheFailureAndKeepsItsOwnErrors) {
  // 0 throws, 1 fails, anything else answers a value.
  auto body = reporting_background_failure([](std::int64_t mode) -> Result<int> {
    // The wrapper turns the exception into its own sentence followed by the message, with no label
    // or task number. An error the body returns itself, as on the next line, reaches the caller
    // unchanged.
    if (mode == 0) throw std::runtime_error("disk gone");
    if (mode == 1) return fail("company 不存在");
    return 5;
  });
  ASSERT_TRUE(add_blocking_command(table_, "view", "view", body, json_arg<std::int64_t>("mode")));
  struct Case {
    const char* payload;
    bool ok;
    std::string json;
  } cases[] = {
      {R"({"mode":0})", false, R"("后台任务执行失败: disk gone")"},
      {R"({"mode":1})", false, R"("company 不存在")"},
      {R"({"mode":2})", true, "5"},
  };
  for (const Case& c : cases) {
    Answers answers;
    Invocation inv{"view", Payload(*json::parse(c.payload)), answers.make("view"), {}, {}, app_};
    ASSERT_TRUE(dispatch_invoke_command(std::move(inv), table_));
    Answer a = answers.wait_one();
    EXPECT_EQ(a.ok, c.ok) << c.payload;
    EXPECT_EQ(a.json, c.json) << c.payload;
  }
}

TEST_F(InvokeTest, AsyncArgumentFailureAnswersWithoutRunningTheBody) {
  std::atomic<int> runs{0};
  ASSERT_TRUE(add_blocking_command(
      table_, "needs_id", "needs_id",
      [&](std::string) {
        ++runs;
        return ok();
      },
      json_arg<std::string>("instanceId")));
  ASSERT_TRUE(dispatch_invoke_command(make("needs_id", R"({"instanceId":7})"), table_));
  // Waiting for the answer comes first: the call is handled off this thread, so reading the
  // counter earlier could find 0 merely because nothing had happened yet.
  Answer a = answers_.wait_one();
  EXPECT_EQ(a.json,
            "\"invalid args `instanceId` for command `needs_id`: invalid type: integer `7`, "
            "expected a string\"");
  EXPECT_EQ(runs.load(), 0);
}

}  // namespace
}  // namespace nuvra::invoke

namespace nuvra::invoke {
namespace {

TEST(InvocationTest, LocalOriginsAreTheProgramsOwnAndItsScheme) {
  struct Case {
    std::string_view origin;
    bool local;
  };
  // The scheme must be followed directly by a colon. `nuvra-appx:` shares the nine characters but
  // goes on with an x, `nuvra-ap` is too short to match, and the https address has the name in its
  // host and not at its start.
  for (const Case& c : std::vector<Case>{{"", true},
                                         {"nuvra-app://localhost/index.html", true},
                                         {"nuvra-app:x", true},
                                         {"nuvra-appx://localhost/", false},
                                         {"nuvra-ap", false},
                                         {"https://nuvra-app.example/", false}}) {
    EXPECT_EQ(is_local_origin(c.origin, "nuvra-app"), c.local) << c.origin;
  }
}

TEST(InvocationTest, PayloadTextEmptyIsNullAndBadTextIsRefused) {
  // Called without the second argument, which is allowed: the pointer is then null and no text is
  // kept.
  auto empty = payload_from_json_text("");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(std::get<boost::json::value>(*empty).is_null());
  auto object = payload_from_json_text(R"({"a":1})");
  ASSERT_TRUE(object);
  EXPECT_EQ(std::get<boost::json::value>(*object).as_object().at("a").to_number<int>(), 1);
  // The reader wants a quoted key right after the brace and finds the letter o, the second
  // character, hence column 2.
  auto bad = payload_from_json_text("{oops");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "key must be a string at line 1 column 2");
}

TEST_F(InvokeTest, EveryRecordRefusesADoubledKeyWhereFreeMapsAndValuesKeepTheLast) {
  // Each member puts its doubled key at a different place: directly in a record, in a list's
  // second element, behind an optional, inside a free map and value of a record, and in a free
  // argument. The parsed payload has lost these repeats, so a refusal depends on the text that
  // `make` keeps.
  const Invocation doubled =
      make("demo_cmd", R"({"item":{"name":"a","name":"b","count":1},)"
                       R"("items":[{"name":"a","count":1},{"name":"a","count":1,"count":2}],)"
                       R"("maybe":{"name":"a","count":1,"note":"x","note":"y"},)"
                       R"("tagged":{"name":"t","tags":{"k":"1","k":"2"},"extra":{"e":1,"e":2}},)"
                       R"("free":{"f":1,"f":2}})");
  Result<Item> strict = arg<Item>(doubled, "item");
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().text(),
            "invalid args `item` for command `demo_cmd`: duplicate field `name`");
  // A record nested in a list or behind an optional refuses it too.
  Result<std::vector<Item>> list = arg<std::vector<Item>>(doubled, "items");
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().text(),
            "invalid args `items` for command `demo_cmd`: duplicate field `count`");
  Result<std::optional<Item>> optional = arg<std::optional<Item>>(doubled, "maybe");
  ASSERT_FALSE(optional);
  EXPECT_EQ(optional.error().text(),
            "invalid args `maybe` for command `demo_cmd`: duplicate field `note`");
  // The record's own keys name, tags and extra each come once, so it is accepted. The repeats of k
  // and e lie in its free map and free value, where the last value counts.
  Result<Tagged> tagged = arg<Tagged>(doubled, "tagged");
  ASSERT_TRUE(tagged) << tagged.error().text();
  EXPECT_EQ(tagged->tags.at("k"), "2");
  EXPECT_EQ(json::write(tagged->extra), R"({"e":2})");
  Result<boost::json::value> free = arg<boost::json::value>(doubled, "free");
  ASSERT_TRUE(free) << free.error().text();
  EXPECT_EQ(json::write(*free), R"({"f":2})");

  // A record its handler keeps as the parsed value refuses the same keys: through its codec,
  // whose free maps keep the last value, or, read by a reader of its own, any key named twice.
  Result<boost::json::value> kept = record_value_arg<Item>("item").read(doubled);
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().text(), strict.error().text());
  kept = record_value_arg<Tagged>("tagged").read(doubled);
  ASSERT_TRUE(kept) << kept.error().text();
  EXPECT_EQ(json::write(kept->at("tags")), R"({"k":"2"})");
  // Without a record type there is no codec to tell free maps from fields, so the same argument
  // that was accepted just above is now refused. The key reported is k, the first repeat in the
  // text.
  kept = record_value_arg("tagged").read(doubled);
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().text(),
            "invalid args `tagged` for command `demo_cmd`: duplicate field `k`");
  kept = record_value_arg("absent").read(doubled);
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().text(),
            "invalid args `absent` for command `demo_cmd`: command demo_cmd missing required key "
            "absent");
  // A member further down is found by its path, and only when its own text names a key twice.
  EXPECT_EQ(doubled_key_member(doubled, "tagged", {"tags"}), R"({"k":"1","k":"2"})");
  // The path leads to the plain string t, which has no keys to repeat. The next check follows a
  // key into a list, where it finds no member.
  EXPECT_EQ(doubled_key_member(doubled, "tagged", {"name"}), std::nullopt);
  EXPECT_EQ(doubled_key_member(doubled, "items", {"name"}), std::nullopt);
  EXPECT_EQ(doubled_key_member(make("demo_cmd", R"({"item":{"name":"a"}})"), "item"), std::nullopt);
  // Here the repeated key is the argument's own name, one level above the record. The last value,
  // `{}`, counts, and as its text repeats nothing the read succeeds even though the invocation
  // kept the text.
  kept = record_value_arg("item").read(make("demo_cmd", R"({"item":{"name":"a"},"item":{}})"));
  ASSERT_TRUE(kept) << kept.error().text();
  EXPECT_EQ(json::write(*kept), "{}");
}

// A command registered through the last-value view reads every record, its own readers'
// too, from the parsed payload: a doubled key counts once with its last value; the commands
// beside it still refuse it, and a bare view taken of the view keeps both ways.
TEST_F(InvokeTest, ACommandRegisteredForLastValuesTakesTheLastValueOfADoubledKey) {
  const auto body = [](Item item) { return fmt::format("{}:{}", item.name, item.count); };
  // Views can be stacked: `bare_last`, made from this one below, registers commands that take last
  // values and also word failed lookups barely. All three commands land in `table_`, through which
  // they are dispatched.
  CommandTable last_value = table_.doubled_keys_last_value();
  ASSERT_TRUE(add_sync_command(last_value, "last_cmd", body, json_arg<Item>("item")));
  ASSERT_TRUE(add_sync_command(table_, "strict_cmd", body, json_arg<Item>("item")));
  CommandTable bare_last = last_value.bare_lookup_failures();
  ASSERT_TRUE(add_sync_command(
      bare_last, "bare_last_cmd", [](boost::json::value item) { return json::write(item); },
      record_value_arg("item")));
  // Sync commands answer inline: the newest answer is the call's.
  const auto call = [&](std::string command, std::string_view payload) {
    // Shadows the fixture's `call`, which insists on a single collected answer and so could not be
    // used for the four calls made here.
    EXPECT_TRUE(dispatch_invoke_command(make(std::move(command), payload), table_));
    auto all = answers_.all();
    return all.empty() ? Answer{} : all.back();
  };
  // The two keys alternate, so a reader that took the first values would give a:1 and not b:2. The
  // refusing command reports name, the first key to come a second time.
  const std::string doubled = R"({"item":{"name":"a","count":1,"name":"b","count":2}})";
  std::string expected;
  json::append_string(expected, "b:2");
  EXPECT_EQ(call("last_cmd", doubled).json, expected);
  const Answer strict = call("strict_cmd", doubled);
  EXPECT_FALSE(strict.ok);
  expected.clear();
  json::append_string(expected,
                      "invalid args `item` for command `strict_cmd`: duplicate field `name`");
  EXPECT_EQ(strict.json, expected);
  const Answer own = call("bare_last_cmd", doubled);
  EXPECT_TRUE(own.ok) << own.json;
  expected.clear();
  // The whole parsed value is written here, not a record, so its keys come out sorted, with count
  // before name.
  json::append_string(expected, R"({"count":2,"name":"b"})");
  EXPECT_EQ(own.json, expected);
  const Answer missing = call("bare_last_cmd", "{}");
  expected.clear();
  json::append_string(expected, "command bare_last_cmd missing required key item");
  EXPECT_EQ(missing.json, expected);
  // No dispatch takes place here, so the flag is set by hand. The text with the repeated key is
  // still attached, yet the lookup gives nothing once last values are asked for.
  Invocation direct = make("last_cmd", doubled);
  direct.doubled_keys = DoubledKeys::kLastValue;
  EXPECT_EQ(doubled_key_member(direct, "item"), std::nullopt);
}

TEST(InvocationTest, PayloadTextIsKeptOnlyWhenAKeyComesTwice) {
  std::optional<std::string> kept;
  // The key b stands twice in the text but in two different objects, so nothing is kept. This
  // check has to come before the doubled one, because the function writes to `kept` when it has a
  // text to keep and does not clear it otherwise.
  ASSERT_TRUE(payload_from_json_text(R"({"a":{"b":1},"c":{"b":2}})", &kept));
  EXPECT_FALSE(kept);
  const std::string doubled = R"({"a":{"b":1,"b":2}})";
  auto payload = payload_from_json_text(doubled, &kept);
  ASSERT_TRUE(payload);
  EXPECT_EQ(kept, doubled);
  // The payload holds the last value of b, while `kept` still shows both. This is why readers that
  // refuse a repeated key need the text as well as the value.
  EXPECT_EQ(json::write(std::get<boost::json::value>(*payload)), R"({"a":{"b":2}})");
}

}  // namespace
}  // namespace nuvra::invoke
