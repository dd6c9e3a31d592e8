// The Codex wire: the bounded reader at each bound and one past it, message classes, the
// request round trip and its failure codes over an in-memory channel, and teardown once.
#include "domain/foreign_hosts/codex_wire.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/foreign_hosts/foreign_host_test_support.h"
#include "utils/hash.h"

namespace nuvra::domain::foreign_hosts {
namespace {

namespace bj = boost::json;
using testing::MemoryChannel;

// Builds arrays inside arrays with an empty one innermost, so nested(2) is "[[]]". At two bytes a
// level, the text stays far below the line limit.
std::string nested(int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += "[";
  for (int i = 0; i < depth; ++i) s += "]";
  return s;
}

// Every key is distinct (k0, k1, ...), so the duplicate-key rule cannot fire before the member
// count does. members(2) gives {"k0":0,"k1":0}.
std::string members(int n) {
  std::string s = "{";
  for (int i = 0; i < n; ++i) s += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
  return s + "}";
}

std::string items(int n) {
  std::string s = "[";
  for (int i = 0; i < n; ++i) s += i ? ",0" : "0";
  return s + "]";
}

// Folds success into the text "<ok>", so accepted and refused inputs can be compared with the same
// macro.
std::string reader_error(std::string_view text) {
  auto v = parse_codex_bounded_json(text);
  return v ? "<ok>" : v.error();
}

TEST(CodexWire, BoundedReaderAtEachBound) {
  // The outermost array counts as level one, so sixteen brackets pass and the seventeenth is
  // refused.
  EXPECT_EQ(reader_error(nested(16)), "<ok>");
  EXPECT_EQ(reader_error(nested(17)), "JSON nesting exceeds Codex wire bound");
  EXPECT_EQ(reader_error(members(256)), "<ok>");
  EXPECT_EQ(reader_error(members(257)), "object exceeds Codex wire bound");
  EXPECT_EQ(reader_error(items(256)), "<ok>");
  EXPECT_EQ(reader_error(items(257)), "array exceeds Codex wire bound");
  EXPECT_EQ(reader_error("{\"" + std::string(240, 'k') + "\":1}"), "<ok>");
  // A key that is too long, empty, reserved or repeated gives one and the same message, so the
  // streamed text is what tells which input failed. The 241-byte key is one past the length
  // accepted just above.
  for (std::string bad : {"{\"" + std::string(241, 'k') + "\":1}", std::string(R"({"":1})"),
                          std::string(R"({"__proto__":1})"), std::string(R"({"prototype":1})"),
                          std::string(R"({"constructor":1})"), std::string(R"({"a":1,"a":2})")}) {
    EXPECT_EQ(reader_error(bad), "invalid or duplicate object key") << bad;
  }
  // 1e400 is well-formed JSON but lies beyond the range of a double (about 1.8e308), so the
  // refusal concerns the value and not the syntax.
  EXPECT_EQ(reader_error("1e400"), "non-finite numbers are forbidden");
  EXPECT_EQ(reader_error(" {\"a\":[1,2.5,\"x\\u00e9\"]} "), "<ok>");
  // Text after a complete value is refused. Only the refusal is checked, so the wording of syntax
  // errors stays free to change.
  EXPECT_NE(reader_error("{} x"), "<ok>");
}

TEST(CodexWire, MessageClasses) {
  // Reduces a decoded line to one string: the failure message, or the class followed by its method
  // or error message. A wrong class and a wrong field thus both show up in one comparison.
  auto kind = [](std::string_view line) -> std::string {
    auto m = decode_codex_message(line);
    if (!m) return m.error().message;
    switch (m->kind) {
      case CodexMessageClass::kResponse:
        return "response";
      case CodexMessageClass::kErrorResponse:
        return "error " + m->error.message;
      case CodexMessageClass::kNotification:
        return "notification " + m->method;
      case CodexMessageClass::kServerRequest:
        return "request " + m->method;
    }
    // Reached only if the kind holds none of the four enumerators; a new enumerator needs its own
    // case above.
    return "?";
  };
  const std::string failed(kCodexProtocolFailed);
  EXPECT_EQ(kind(R"({"id":1,"result":{}})"), "response");
  EXPECT_EQ(kind(R"({"id":1,"result":{},"jsonrpc":"2.0"})"), failed);
  EXPECT_EQ(kind(R"({"method":"turn/started","params":{}})"), "notification turn/started");
  // A notification must carry params, even if they are empty.
  EXPECT_EQ(kind(R"({"method":"turn/started"})"), failed);
  // Same shape as the accepted turn/started line, so the refusal comes from the method name alone:
  // unknown notifications are not passed through.
  EXPECT_EQ(kind(R"({"method":"turn/whatever","params":{}})"), failed);
  // An id next to a method makes the message a request from the server, and the id may be a
  // string.
  EXPECT_EQ(kind(R"({"id":"r","method":"item/fileChange/requestApproval","params":{}})"),
            "request item/fileChange/requestApproval");
  // The error object may carry data besides code and message, but no other member, and its code
  // must be an integer.
  EXPECT_EQ(kind(R"({"id":2,"error":{"code":-1,"message":"no","data":{"x":1}}})"), "error no");
  EXPECT_EQ(kind(R"({"id":2,"error":{"code":-1,"message":"no","extra":1}})"), failed);
  EXPECT_EQ(kind(R"({"id":2,"error":{"code":1.5,"message":"no"}})"), failed);
  // 1.0 is read as a floating-point number, and it is not accepted as the integer 1.
  EXPECT_EQ(kind(R"({"id":1.0,"result":{}})"), failed);
  EXPECT_EQ(kind("{\"id\":\"" + std::string(241, 'i') + "\",\"result\":{}}"), failed);
  EXPECT_EQ(kind(""), failed);

  // A response line of exactly 65,536 bytes decodes; one byte more does not.
  const std::string head = R"({"id":1,"result":")";
  const std::string tail = R"("})";
  // Pads the result string so that the whole line hits the limit: head has 18 bytes and tail 2,
  // which leaves 65,516 for the filler.
  const std::string fits = head + std::string(65536 - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(fits.size(), 65536u);
  EXPECT_EQ(kind(fits), "response");
  EXPECT_EQ(kind(head + std::string(65537 - head.size() - tail.size(), 'x') + tail), failed);
}

TEST(CodexWire, EncodingAndNumbers) {
  EXPECT_EQ(*encode_codex_request(1, CodexClientMethod::kAppRead, bj::object{{"a", 1}}),
            "{\"id\":1,\"method\":\"app/read\",\"params\":{\"a\":1}}\n");
  EXPECT_EQ(*encode_codex_initialized(), "{\"method\":\"initialized\",\"params\":{}}\n");
  // The string alone is longer than the 65,536 bytes a line may hold, so encoding reports an error
  // instead of producing the line.
  EXPECT_FALSE(encode_codex_request(1, CodexClientMethod::kAppRead,
                                    bj::object{{"big", std::string(70000, 'x')}}));
  // The second argument is the nesting already around the value: sixteen levels fit at depth 0,
  // but at depth 1 they would reach seventeen.
  EXPECT_FALSE(check_codex_wire_value(*parse_codex_bounded_json(nested(16)), 1));
  EXPECT_TRUE(check_codex_wire_value(*parse_codex_bounded_json(nested(16)), 0));
  // The size rule counts bytes, not characters; absent passes, empty never does.
  const std::string e_acute = "\xc3\xa9";
  // 120 two-byte characters make exactly 240 bytes. Adding "a" gives 241 bytes but only 121
  // characters, so a check that counted characters would let it pass.
  std::string twice_120;
  for (int i = 0; i < 120; ++i) twice_120 += e_acute;
  const struct {
    std::optional<std::string> text;
    std::size_t max;
    bool passes;
  } sizes[] = {
      {std::nullopt, kCodexAppsIdentifierBytes, true},
      {std::string(), kCodexAppsIdentifierBytes, false},
      {std::string(1, 'a'), kCodexAppsIdentifierBytes, true},
      {std::string(240, 'a'), kCodexAppsIdentifierBytes, true},
      {std::string(241, 'a'), kCodexAppsIdentifierBytes, false},
      {twice_120, kCodexAppsIdentifierBytes, true},
      {twice_120 + "a", kCodexAppsIdentifierBytes, false},
      {std::string(1024, 'a'), kCodexAppsTextBytes, true},
      {std::string(1025, 'a'), kCodexAppsTextBytes, false},
  };
  // The optional string converts to an optional view that borrows from the table row, which
  // outlives the call.
  for (const auto& c : sizes) {
    const auto checked = check_codex_apps_wire(c.text, c.max);
    EXPECT_EQ(checked.has_value(), c.passes) << (c.text ? c.text->size() : 0) << " of " << c.max;
    // Empty and overlong texts yield the same kind and message, so a caller cannot tell them
    // apart.
    if (!checked) {
      EXPECT_EQ(checked.error().kind, CodexWireErrorKind::kProtocol);
      EXPECT_EQ(checked.error().message, "Codex Apps wire is incompatible.");
    }
  }

  const bj::value minus(-3), huge(1e300), frac(2.9), text("7"), nan(std::nan(""));
  // This is 2^64 - 1, which only the unsigned kind of a JSON value can hold; the result stops at
  // 2^63 - 1.
  const bj::value big(std::uint64_t{18446744073709551615u});
  // Negative numbers come through unchanged, despite the u64 in the name.
  EXPECT_EQ(json_number_as_u64(&minus), -3);
  EXPECT_EQ(json_number_as_u64(&huge), 9223372036854775807);
  EXPECT_EQ(json_number_as_u64(&big), 9223372036854775807);
  // A counter held as an unsigned value within the signed range keeps its value.
  const bj::value small_unsigned(std::uint64_t{42}), top(std::uint64_t{9223372036854775807u});
  EXPECT_EQ(json_number_as_u64(&small_unsigned), 42);
  EXPECT_EQ(json_number_as_u64(&top), 9223372036854775807);
  EXPECT_EQ(json_number_as_u64(&frac), 2);
  EXPECT_EQ(json_number_as_u64(&nan), 0);
  // A string of digits is not converted: "7" gives no counter, just like an absent value.
  EXPECT_EQ(json_number_as_u64(&text), std::nullopt);
  EXPECT_EQ(json_number_as_u64(nullptr), std::nullopt);

  using namespace std::string_literals;
  // The s suffix keeps the embedded NULs; as a plain literal the text would end after "lab". The
  // minus sign matters too: a digit from 0 to 7 right after \0 would be read as part of the octal
  // escape.
  EXPECT_EQ(codex_labelled_digest("lab", "subj", -2),
            "lab:sha256:" + sha256_hex_of_bytes("lab\0subj\0-2"s));
  EXPECT_EQ(sha256_text("x"), "sha256:" + sha256_hex_of_bytes("x"));
}

// Ties a session to an in-memory channel. The written text is shared with that channel, so it can
// still be read after the transport has been released.
struct Session {
  CodexHostSession session;
  std::shared_ptr<std::string> written = std::make_shared<std::string>();
  explicit Session(std::string input, bool hang = false) {
    session.launch_label = "label";
    session.transport = std::make_unique<ForeignHostLineTransport>(
        std::make_unique<MemoryChannel>(std::move(input), hang, written),
        std::chrono::steady_clock::now() + kForeignHostTimeLimit);
  }
  // Builds a fresh request state for each call, while the id counter and the in-flight flag live
  // on in the session. The effect flag says whether the request may have changed something at the
  // host.
  ForeignHostResult<bj::value> request(bool effect = false) {
    CodexRequestState r{bj::object{}, CodexClientMethod::kInitialize, effect, &session};
    return codex_host_request(r);
  }
};

TEST(CodexWire, RoundTripAndItsFailureCodes) {
  Session ok(R"({"id":1,"result":{"v":1}})"
             "\n"
             R"({"id":2,"result":[]})"
             "\n");
  EXPECT_EQ(*ok.request(), (bj::object{{"v", 1}}));
  // Checked before the second request, because the channel appends every line to the same text.
  EXPECT_EQ(*ok.written, "{\"id\":1,\"method\":\"initialize\",\"params\":{}}\n");
  EXPECT_EQ(*ok.request(), bj::array());
  EXPECT_EQ(ok.session.next_request_id, 3);

  // Without the effect flag, an answer that does not decode or match gives protocol_incompatible,
  // while an error answer, a timeout or a stream that ends early gives process_failed. The rows
  // with the flag expect dispatch_unknown instead, since the host may already have acted. The id
  // "1" is a string and does not match the integer 1.
  struct Case {
    std::string input;
    bool hang;
    bool effect;
    std::string code;
  } cases[] = {
      {R"({"id":"1","result":{}})"
       "\n",
       false, false, "foreign_host_protocol_incompatible"},
      {R"({"id":2,"result":{}})"
       "\n",
       false, false, "foreign_host_protocol_incompatible"},
      {R"({"id":2,"result":{}})"
       "\n",
       false, true, "foreign_host_dispatch_unknown"},
      {R"({"id":1,"error":{"code":1,"message":"x"}})"
       "\n",
       false, false, "foreign_host_process_failed"},
      {R"({"id":1,"error":{"code":1,"message":"x"}})"
       "\n",
       false, true, "foreign_host_dispatch_unknown"},
      {R"({"method":"thread/started","params":{}})"
       "\n",
       false, false, "foreign_host_protocol_incompatible"},
      {"not json\n", false, false, "foreign_host_protocol_incompatible"},
      {"", false, false, "foreign_host_process_failed"},
      {"", true, false, "foreign_host_process_failed"},
      {"", true, true, "foreign_host_dispatch_unknown"},
      {"{\"id\":1", false, false, "foreign_host_process_failed"},
  };
  for (const Case& c : cases) {
    // A new session for each row makes 1 the expected id every time, so an answer with id 2 is a
    // mismatch.
    Session s(c.input, c.hang);
    auto r = s.request(c.effect);
    ASSERT_FALSE(r) << c.input;
    EXPECT_EQ(r.error().code, c.code) << c.input;
    // A flag left set after a failure would make the session refuse its next request as busy.
    EXPECT_FALSE(s.session.request_in_flight);
    EXPECT_EQ(s.session.next_request_id, 2);  // ids are never reused
  }

  Session busy("");
  busy.session.request_in_flight = true;
  EXPECT_EQ(busy.request().error().code, "foreign_host_process_failed");
  Session exhausted("");
  // At the largest id the counter could not advance without overflow. The code differs from the
  // process_failed that an empty stream gives, which shows that the id was refused.
  exhausted.session.next_request_id = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(exhausted.request().error().code, "foreign_host_protocol_incompatible");
}

TEST(CodexWire, TeardownHappensOnceAndNamesTheLaunch) {
  Session s("");
  auto first = teardown_codex_host_once(s.session, ForeignHostResult<int>(7));
  EXPECT_EQ(*first, 7);
  // Two layers are checked: that a teardown was recorded, and that the recorded one succeeded.
  ASSERT_TRUE(s.session.teardown && *s.session.teardown);
  EXPECT_EQ(**s.session.teardown, codex_labelled_digest("codex-apps-teardown", "label", 0));
  EXPECT_EQ(s.session.transport, nullptr);
  // A second teardown returns the caller's outcome; the missing transport is not asked again.
  auto second = teardown_codex_host_once(
      s.session, ForeignHostResult<int>(std::unexpected(foreign_host_process_failed())));
  EXPECT_EQ(second.error().code, "foreign_host_process_failed");
  // Calling the teardown directly bypasses the recorded result, so the missing transport now shows
  // as a failure.
  EXPECT_EQ(teardown_codex_host(s.session).error().code, "foreign_host_teardown_incomplete");
  EXPECT_EQ(s.request().error().code, "foreign_host_process_failed");
}

}  // namespace
}  // namespace nuvra::domain::foreign_hosts
