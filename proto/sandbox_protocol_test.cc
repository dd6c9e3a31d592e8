// The event encoding byte for byte, the frame bounds, event reading and the stream order.
#include "proto/sandbox_protocol.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

namespace nuvra::proto {
namespace {

// A failed encoding is recorded but doesn't stop the test: value_or("") turns it into an empty
// string, so the comparison in the caller fails as well instead of reading a missing value.
std::string payload_of(const SandboxVmHelperEvent& event) {
  auto json_text = encode_helper_event_json(event);
  EXPECT_TRUE(json_text.has_value());
  return json_text.value_or("");
}

// The expected texts pin the key order: "exit_code" sorts before "kind", while "output_truncated"
// and "text" sort after it. An unset output_truncated leaves its key out, but a false one is
// written.
TEST(HelperEventEncoding, WritesCanonicalJson) {
  const struct {
    SandboxVmHelperEvent event;
    std::string json;
  } cases[] = {
      {EventPreparing{}, R"({"kind":"preparing"})"},
      {EventGuestReady{}, R"({"kind":"guest_ready"})"},
      {EventStdout{"a\"b\n"}, R"({"kind":"stdout","text":"a\"b\n"})"},
      {EventCommandExited{-1}, R"({"exit_code":-1,"kind":"command_exited"})"},
      {EventResult{3, std::nullopt}, R"({"exit_code":3,"kind":"result"})"},
      {EventResult{0, false}, R"({"exit_code":0,"kind":"result","output_truncated":false})"},
      {EventError{SandboxVmErrorCode::kSandboxCommandTimeout},
       R"({"code":"sandbox_command_timeout","kind":"error"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(payload_of(c.event), c.json);
}

TEST(HelperEventEncoding, AgreesWithTheGenericCanonicalForm) {
  // The stderr text holds a control character, which JSON must escape, and a multi-byte letter.
  // The space after \x01 ends the hex escape.
  const SandboxVmHelperEvent events[] = {EventVmStopped{}, EventStderr{"\x01 é"},
                                         EventResult{7, true}, EventError{}};
  for (const auto& e : events) {
    const std::string direct = payload_of(e);
    // Parsing the direct encoding and writing it again through the generic path must give the same
    // bytes, so the two encoders can't drift apart unnoticed.
    EXPECT_EQ(canonical_json_text(boost::json::parse(direct)), direct);
  }
}

TEST(HelperEventEncoding, FramesUpToOneMebibyte) {
  // The envelope around an empty text is 27 bytes, and each 'x' adds exactly one because it needs
  // no escape. The text is therefore 1048576 - 27 = 1048549 characters long and fills the payload
  // to its limit.
  const std::string overhead = R"({"kind":"stdout","text":""})";
  std::string text(kMaxFramePayload - overhead.size(), 'x');
  auto frame = encode_helper_event_frame(EventStdout{text});
  ASSERT_TRUE(frame.has_value());
  ASSERT_EQ(frame->size(), 4 + kMaxFramePayload);
  EXPECT_EQ(read_be32(reinterpret_cast<const unsigned char*>(frame->data())), kMaxFramePayload);
  // One more character makes the payload 1048577 bytes, the smallest size that must be refused.
  text.push_back('x');
  auto too_long = encode_helper_event_frame(EventStdout{text});
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().text(), "sandbox_helper_protocol_failed");
}

TEST(HelperEventEncoding, FixedErrorFramesAreByteForByte) {
  auto unavailable =
      encode_helper_event_frame(EventError{SandboxVmErrorCode::kWorkspaceSandboxUnavailable});
  ASSERT_TRUE(unavailable.has_value());
  // 0x37 is 55, the byte count of the JSON that follows. The explicit length 4 is needed because
  // the prefix starts with NUL bytes, at which a plain C string would end.
  EXPECT_EQ(*unavailable, std::string("\0\0\0\x37", 4) +
                              R"({"code":"workspace_sandbox_unavailable","kind":"error"})");
  auto failed = encode_helper_event_frame(EventError{});
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(*failed, std::string("\0\0\0\x38", 4) +
                         R"({"code":"sandbox_helper_protocol_failed","kind":"error"})");
}

// Extra keys are ignored for a kind without fields, such as vm_started, but refused for stdout.
// Key order is free, a repeated key is refused, and kinds are case-sensitive. The exit code must
// be an integer that fits 32 signed bits: -2147483648 is read, while 2147483648 and 1.0 are not.
TEST(HelperEventReading, ReadsEachKindAndRefusesForeignKeysWhereKeysAreDefined) {
  const struct {
    const char* payload;
    bool readable;
    const char* kind;
  } cases[] = {
      {R"({"kind":"preparing"})", true, "preparing"},
      {R"({"kind":"vm_started","extra":[1,2]})", true, "vm_started"},
      {R"({"kind":"stdout","text":"hi"})", true, "stdout"},
      {R"({"text":"hi","kind":"stderr"})", true, "stderr"},
      {R"({"kind":"stdout","text":"hi","extra":1})", false, ""},
      {R"({"kind":"stdout"})", false, ""},
      {R"({"kind":"command_exited","exit_code":-2147483648})", true, "command_exited"},
      {R"({"kind":"command_exited","exit_code":2147483648})", false, ""},
      {R"({"kind":"command_exited","exit_code":1.0})", false, ""},
      {R"({"kind":"result","exit_code":0})", true, "result"},
      {R"({"kind":"result","exit_code":0,"output_truncated":null})", true, "result"},
      {R"({"kind":"result","exit_code":0,"output_truncated":true})", true, "result"},
      {R"({"kind":"error","code":"sandbox_command_cancelled"})", true, "error"},
      {R"({"kind":"error","code":"no_such_code"})", false, ""},
      {R"({"kind":"Result","exit_code":0})", false, ""},
      {R"({"kind":"stdout","text":"a","kind":"stdout"})", false, ""},
      {"not json", false, ""},
  };
  for (const auto& c : cases) {
    auto event = decode_helper_event(c.payload);
    // A wrong outcome ends the test here, and the streamed payload tells which row caused it.
    ASSERT_EQ(event.has_value(), c.readable) << c.payload;
    if (event) {
      EXPECT_EQ(event_kind(*event), c.kind) << c.payload;
    } else {
      EXPECT_EQ(event.error().code, SandboxVmErrorCode::kSandboxHelperProtocolFailed);
    }
  }
  auto truncated =
      decode_helper_event(R"({"kind":"result","exit_code":4,"output_truncated":true})");
  ASSERT_TRUE(truncated.has_value());
  EXPECT_EQ(std::get<EventResult>(*truncated).exit_code, 4);
  EXPECT_EQ(std::get<EventResult>(*truncated).output_truncated, std::optional<bool>(true));
}

TEST(CanonicalJson, SortsKeysAtEveryDepthAndKeepsArrays) {
  auto v = boost::json::parse(R"({"b":[{"z":1,"a":2},3],"a":{"y":null,"x":"s"}})");
  auto canonical = canonical_json_value(v);
  ASSERT_TRUE(canonical.is_object());
  // A Boost.JSON object iterates in insertion order, so its first key shows whether the rebuilt
  // object was filled in sorted order.
  EXPECT_EQ(canonical.as_object().begin()->key(), "a");
  EXPECT_EQ(canonical.at("b").as_array()[0].as_object().begin()->key(), "a");
  EXPECT_EQ(canonical_json_text(v), R"({"a":{"x":"s","y":null},"b":[{"a":2,"z":1},3]})");
}

TEST(ErrorCodes, PrintAsTheirTextsAndNames) {
  EXPECT_EQ(error_code_text(SandboxVmErrorCode::kArchiveMutationSandboxRequired),
            "archive_mutation_sandbox_required");
  EXPECT_EQ(SandboxVmProtocolError{SandboxVmErrorCode::kSandboxToolUnavailable}.diagnostic(),
            "SandboxVmProtocolError { code: SandboxToolUnavailable }");
  // The loop relies on the 16 codes being numbered 0 to 15 without gaps. A code appended to the
  // enumeration is covered only once this bound is raised.
  for (int i = 0; i < 16; ++i) {
    auto code = static_cast<SandboxVmErrorCode>(i);
    EXPECT_EQ(error_code_from_text(error_code_text(code)), code);
  }
}

TEST(EventSequence, FollowsTheFixedOrder) {
  const SandboxVmHelperEvent full[] = {
      EventPreparing{},   EventVmStarted{},  EventGuestReady{},
      EventStdout{"abc"}, EventStderr{"de"}, EventCommandExited{0},
      EventVmStopping{},  EventVmStopped{},  EventResult{0, std::nullopt}};
  // The budget is shared by both streams: "abc" and "de" use exactly 5 bytes, which is still
  // accepted.
  EventSequence ok(5);
  for (const auto& e : full) ASSERT_TRUE(ok.accept(e).has_value()) << event_kind(e);
  EXPECT_TRUE(ok.complete());
  EXPECT_FALSE(ok.accept(EventVmStopped{}).has_value());

  // An error may end the run early, here straight after vm_started, and it completes the sequence
  // just as a result does.
  EventSequence early_error(10);
  ASSERT_TRUE(early_error.accept(EventPreparing{}).has_value());
  ASSERT_TRUE(early_error.accept(EventVmStarted{}).has_value());
  ASSERT_TRUE(early_error.accept(EventError{}).has_value());
  EXPECT_TRUE(early_error.complete());

  EventSequence skipped(10);
  ASSERT_TRUE(skipped.accept(EventPreparing{}).has_value());
  EXPECT_FALSE(skipped.accept(EventGuestReady{}).has_value());

  EventSequence over_budget(4);
  // The first three events of the full run bring the sequence to guest_ready, from where output is
  // accepted. "abcd" then uses up the budget of 4, so a single further byte on the other stream
  // breaks it.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(over_budget.accept(full[i]).has_value());
  ASSERT_TRUE(over_budget.accept(EventStdout{"abcd"}).has_value());
  EXPECT_FALSE(over_budget.accept(EventStderr{"e"}).has_value());

  EventSequence incomplete(4);
  ASSERT_TRUE(incomplete.accept(EventPreparing{}).has_value());
  EXPECT_FALSE(incomplete.complete());
}

}  // namespace
}  // namespace nuvra::proto
