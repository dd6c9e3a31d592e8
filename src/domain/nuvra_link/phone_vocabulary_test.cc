// The phone's words, the adapter table and its choice, and the stop-request queue.
#include "domain/nuvra_link/phone_vocabulary.h"

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/nuvra_link/runtime_adapters.h"
#include "domain/nuvra_link/stop_requests.h"
#include "utils/time.h"

namespace nuvra::domain::nuvra_link {
namespace {

TEST(PhoneVocabulary, StatusWordsAndSentences) {
  struct Case {
    const char* stored;
    const char* phone;
  };
  const Case runs[] = {{"queued", "queued"},
                       {"pending", "queued"},
                       {"in_progress", "running"},
                       {"streaming", "running"},
                       {"needs_approval", "needsApproval"},
                       {"cancelled", "failed"},
                       {"error", "failed"},
                       {"blocked", "completed"},
                       {"complete", "completed"},
                       {"Running", "completed"}};
  for (const Case& c : runs) EXPECT_EQ(phone_run_status(c.stored), c.phone) << c.stored;
  EXPECT_EQ(thread_phone_status(std::nullopt, false, "active"), "idle");
  EXPECT_EQ(thread_phone_status(std::nullopt, false, "failed"), "failed");
  EXPECT_EQ(thread_phone_status(std::nullopt, false, "archived"), "completed");
  EXPECT_EQ(thread_phone_status("running", true, "active"), "needsApproval");
  EXPECT_EQ(thread_phone_status("cancelled", false, "active"), "failed");
  EXPECT_EQ(status_sentence("idle"), "Desktop session synced.");
  EXPECT_EQ(status_sentence("queued"), "The mobile request is queued and waiting for the desktop.");
  EXPECT_EQ(run_preview_text("queued", std::nullopt),
            "Mobile request received; waiting for the desktop");
  EXPECT_EQ(run_preview_text("queued", ""), "Mobile request received; waiting for the desktop");
  EXPECT_EQ(run_preview_text("failed", std::string(90, 'e')), std::string(80, 'e'));
}

TEST(PhoneVocabulary, MessageTextFromParts) {
  auto parts = boost::json::parse(
      R"([{"text":"  ","content":[{"text":" first "},"second"]},{"type":"x","summary":"third"}])");
  EXPECT_EQ(message_text(parts), "first\nsecond\nthird");
  EXPECT_EQ(message_text(boost::json::parse(R"([{"text":" "},7,null])")), "Desktop message");
  const std::string long_text(2001, 'a');
  EXPECT_EQ(message_text(boost::json::value(long_text)), std::string(2000, 'a') + "...");
  // Characters, not bytes: 2000 two-byte letters stay whole.
  std::string letters;
  for (int i = 0; i < 2000; ++i) letters += "\xc3\xa9";
  EXPECT_EQ(message_text(boost::json::value(letters)), letters);
}

TEST(PhoneVocabulary, ExcerptsShortenLocalPaths) {
  struct Case {
    const char* text;
    std::size_t n;
    const char* excerpt;
  };
  const Case cases[] = {
      {"open C:\\Users\\a\\report.docx now", 80, "open .../report.docx now"},
      {"/", 80, ".../path"},
      {"see /home/u/notes/ and https://x.test/a", 80, "see .../notes and https://x.test/a"},
      {"  many\n\tspaces   here ", 80, "many spaces here"},
      {"abcdefghij", 4, "abcd..."},
      {"\xc3\xa9\xc3\xa9\xc3\xa9", 2, "\xc3\xa9\xc3\xa9..."},
  };
  for (const Case& c : cases) EXPECT_EQ(one_line_excerpt(c.text, c.n), c.excerpt) << c.text;
  EXPECT_EQ(shorten_local_path_token(" /a/b "), " .../b ");
  EXPECT_EQ(one_line_excerpt_or("   ", "Nuvra session"), "Nuvra session");
}

TEST(PhoneVocabulary, ToolCallLabels) {
  struct Case {
    std::optional<std::string> title;
    std::string want;
  } titles[] = {
      {std::nullopt, "Tool call"},
      {std::string("   "), "Tool call"},
      {std::string("grep\n  -rn"), "grep -rn"},
      {std::string(100, 'x'), std::string(80, 'x') + "..."},
  };
  for (const Case& c : titles) EXPECT_EQ(phone_tool_call_title(c.title), c.want) << c.want;
  EXPECT_EQ(phone_tool_call_summary(std::nullopt), "Working");
  EXPECT_EQ(phone_tool_call_summary(std::string("Reading")), "Reading");
}

TEST(PhoneVocabulary, AdapterTableLookups) {
  EXPECT_EQ(runtime_label_for("gateway", std::nullopt, std::nullopt), "Desktop default");
  EXPECT_EQ(runtime_label_for("unknown", "local", "codex"), "Codex");
  EXPECT_EQ(runtime_label_for("unknown", "local", std::nullopt), std::nullopt);
  EXPECT_EQ(runtime_label_for(" claude_local ", std::nullopt, std::nullopt), "Claude Code");
  EXPECT_EQ(runtime_label_for("Gateway", std::nullopt, std::nullopt), std::nullopt);
  auto adapter = runtime_adapter_for("nuvra_runtime", std::nullopt, std::nullopt);
  ASSERT_TRUE(adapter);
  EXPECT_EQ(adapter->runtime_backend, "nuvra_native");
  EXPECT_EQ(normalize_adapter_id("  "), std::nullopt);
}

TEST(RuntimeAdapters, ProjectionAndChoice) {
  // Nothing detected: only the gateway is ready, and it is the default.
  auto cold = mobile_runtime_adapter_options({});
  ASSERT_EQ(cold.size(), 6u);
  EXPECT_EQ(cold[0].status, "notInstalled");
  EXPECT_TRUE(cold[0].recommended);
  EXPECT_FALSE(cold[0].supports_streaming);
  EXPECT_EQ(cold[5].status, "ready");
  EXPECT_TRUE(cold[5].supports_streaming);
  EXPECT_EQ(select_mobile_runtime_adapter(cold, std::nullopt)->source_id, "openclaw_gateway");
  MobileRuntimeAdapterSelection gateway;
  gateway.source_id = "gateway";
  EXPECT_EQ(select_mobile_runtime_adapter(cold, gateway)->source_id, "openclaw_gateway");
  MobileRuntimeAdapterSelection codex;
  codex.source_id = "codex_local";
  EXPECT_EQ(select_mobile_runtime_adapter(cold, codex).error().text(),
            "Codex is not ready on this desktop. Choose another runtime adapter.");
  MobileRuntimeAdapterSelection nothing;
  nothing.source_id = "no_such";
  nothing.runtime_family = "local";
  EXPECT_EQ(select_mobile_runtime_adapter(cold, nothing)->source_id, "openclaw_gateway");

  // Matched by family and backend first, by adapter type otherwise.
  std::vector<DetectedAdapter> detected = {
      {"nuvra_runtime", "nuvra-runtime", "nuvra_native", true, true, false, false},
      {"codex_local", "other", "other", true, false, false, true},
  };
  auto warm = mobile_runtime_adapter_options(detected);
  EXPECT_EQ(warm[0].status, "ready");
  EXPECT_EQ(warm[1].status, "notInstalled");
  EXPECT_TRUE(warm[1].supports_streaming);
  EXPECT_EQ(select_mobile_runtime_adapter(warm, std::nullopt)->source_id, "nuvra_runtime");
  MobileRuntimeAdapterSelection by_pair;
  by_pair.runtime_family = " gateway ";
  by_pair.runtime_backend = "openclaw_gateway";
  EXPECT_EQ(select_mobile_runtime_adapter(warm, by_pair)->label, "Desktop default");
}

TEST(StopRequests, QueueListAckAndPrune) {
  NuvraLinkState state;
  EXPECT_EQ(queue_stop_request(state, "r0", {"s", "t", "   "}).error().text(),
            "Mobile stop requires a complete Chat run identity.");
  for (int i = 0; i < 60; ++i) {
    ASSERT_TRUE(queue_stop_request(state, fmt::format("r{:02}", i), {" s ", "t", "run"}));
  }
  EXPECT_EQ(list_stop_requests(state, std::nullopt)->size(), 12u);
  EXPECT_EQ(list_stop_requests(state, 0)->size(), 1u);
  EXPECT_EQ(list_stop_requests(state, 100)->size(), 48u);
  auto first = list_stop_requests(state, 1);
  EXPECT_EQ((*first)[0].request_id, "r00");
  EXPECT_EQ((*first)[0].identity.session_id, "s");
  EXPECT_EQ(to_json_text((*first)[0]).substr(0, 23), R"({"requestId":"r00","ide)");
  EXPECT_TRUE(*ack_stop_request(state, " r00 "));
  EXPECT_FALSE(*ack_stop_request(state, "r00"));
  {
    auto locked = state.lock().value();
    for (const char* id : {"a-old", "a-young", "a-bad"}) locked->stop_requests[id].request_id = id;
    locked->stop_requests["a-old"].requested_at = format_rfc3339(now() - std::chrono::seconds(601));
    locked->stop_requests["a-young"].requested_at =
        format_rfc3339(now() - std::chrono::seconds(599));
    locked->stop_requests["a-bad"].requested_at = "yesterday";
  }
  auto listed = list_stop_requests(state, 1);
  EXPECT_EQ((*listed)[0].request_id, "a-young");
}


// Phone answers to permission asks: the first 12 by request id, a repeat replacing the first,
// expiry after 600 s (on recording and listing, not on taking), and the link v2 stop record.
TEST(StopRequests, PermissionAnswersListTakeAndExpire) {
  NuvraLinkState state;
  for (int i = 12; i >= 0; --i) {
    ASSERT_TRUE(record_mobile_permission_decision(state, "ph", fmt::format("q{:02}", i), "s",
                                                  "perm", "approved"));
  }
  ASSERT_TRUE(record_mobile_permission_decision(state, "ph2", "q00", "s2", "perm", "denied"));
  auto listed = list_mobile_permission_decisions(state);
  ASSERT_EQ(listed->size(), 12u);
  EXPECT_EQ(listed->back().request_id, "q11");
  EXPECT_EQ(listed->front().decision, "denied");
  EXPECT_EQ(listed->front().mobile_device_id, "ph2");
  EXPECT_TRUE(parse_rfc3339(listed->front().requested_at).has_value());
  auto taken = take_mobile_permission_decision(state, "  q00 ");
  ASSERT_TRUE(taken && taken->has_value());
  EXPECT_EQ((*taken)->session_id, "s2");
  EXPECT_FALSE(take_mobile_permission_decision(state, "q00")->has_value());
  EXPECT_EQ(list_mobile_permission_decisions(state)->back().request_id, "q12");

  {
    auto locked = state.lock().value();
    locked->permission_decisions["q05"].requested_at =
        format_rfc3339(now() - std::chrono::seconds(601));
    locked->permission_decisions["q06"].requested_at = "yesterday";
    locked->permission_decisions["q07"].requested_at =
        format_rfc3339(now() - std::chrono::seconds(599));
  }
  // An expired answer nothing pruned yet can still be taken.
  EXPECT_TRUE(take_mobile_permission_decision(state, "q05")->has_value());
  {
    auto locked = state.lock().value();
    locked->permission_decisions["q05"] = locked->permission_decisions["q06"];
  }
  listed = list_mobile_permission_decisions(state);
  std::vector<std::string> ids;
  for (const auto& d : *listed) ids.push_back(d.request_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"q01", "q02", "q03", "q04", "q07", "q08", "q09",
                                           "q10", "q11", "q12"}));

  ASSERT_TRUE(record_mobile_chat_stop_request(state, "personal-agent:a", "v2-stop"));
  auto stops = list_stop_requests(state, 48);
  ASSERT_EQ(stops->size(), 1u);
  EXPECT_EQ(to_json_text((*stops)[0].identity),
            R"({"sessionId":"personal-agent:a","turnId":"","runId":""})");
}

}  // namespace
}  // namespace nuvra::domain::nuvra_link
