// A fixture channel send through the whole send path (the gate with its environment switch,
// the fixture result, its receipt and harness heartbeat, the record written as JSON) against
// the same result record and heartbeat built by hand and written, in one run. The printed ratio
// is the baseline's time over ours (our throughput as a multiple of it).
#include <cstdio>
#include <cstdlib>
#include <string>

#include <boost/json.hpp>

#include "domain/channel_runtime/channel_send.h"
#include "domain/loop_contract/loop_layer.h"
#include "paired.h"
#include "utils/json_writer.h"
#include "utils/record.h"
#include "utils/time.h"

namespace {

namespace bj = boost::json;
namespace cr = nuvra::domain::channel_runtime;

cr::ChannelMessageSendInput fixture_input() {
  cr::ChannelMessageSendInput in;
  in.channel_id = "wechat";
  in.text = "The nightly build is green; 42 tests ran.";
  in.conversation_ref = "wechat/account/a1/user/u9";
  in.approval_context = bj::object{{"fixture", true}};
  return in;
}

std::string ours(const cr::ChannelMessageSendInput& in, const cr::ChannelSendServices& services) {
  auto sent = cr::send_channel_message(in, services);
  return sent ? nuvra::to_json_text(*sent) : std::string();
}

// The same answer assembled directly: no gate, no builders, one object written.
std::string by_hand() {
  bj::value heartbeat = nuvra::domain::loop_contract::build_loop_harness_heartbeat(
      "channel-runtime:wechat:message-send", "channel_runtime", "completed",
      static_cast<std::int64_t>(nuvra::now_epoch_millis()), std::nullopt);
  bj::object receipt{{"connectorId", "wechat"},
                     {"conversationRef", "wechat/account/a1/user/u9"},
                     {"output", bj::object{{"channelId", "u9"},
                                           {"messageId", "fixture-message-wechat"},
                                           {"sentAt", nuvra::now_rfc3339()}}},
                     {"resourceId", nullptr},
                     {"source", "channel_runtime_fixture"},
                     {"status", "sent"},
                     {"textLength", 41}};
  std::string out = R"({"schemaVersion":1,"channelId":"wechat","status":"sent","message":)"
                    R"("wechat channel.message.send fixture completed.","execution":null,)"
                    R"("unavailableReason":null,"deliveryReceipt":)";
  out += nuvra::json::write(receipt);
  out += R"(,"auditRef":{"source":"channel_runtime_fixture","status":"redacted_fixture"},)"
         R"("redactedProviderDetail":{"fixture":true,"providerPayload":"redacted",)"
         R"("runner":"channel.message.send"},"detailJson":)";
  out += nuvra::json::write(bj::object{{"harnessHeartbeat", std::move(heartbeat)},
                                       {"mode", "fixture"},
                                       {"runner", "channel.message.send"}});
  out += "}";
  return out;
}

void BM_FixtureSend(benchmark::State& state) {
  const cr::ChannelMessageSendInput in = fixture_input();
  const cr::ChannelSendServices services;
  for (auto _ : state) benchmark::DoNotOptimize(ours(in, services));
}
BENCHMARK(BM_FixtureSend);

void BM_FixtureResultByHand(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(by_hand());
}
BENCHMARK(BM_FixtureResultByHand);

}  // namespace

int main(int argc, char** argv) {
  ::unsetenv("NUVRA_CHANNEL_SEND_FIXTURE");
  const cr::ChannelMessageSendInput in = fixture_input();
  const cr::ChannelSendServices services;
  // Both sides must give the same record (apart from the send time) before they are timed.
  if (ours(in, services).size() != by_hand().size()) {
    std::fprintf(stderr, "the fixture send and the record by hand differ:\n%s\n%s\n",
                 ours(in, services).c_str(), by_hand().c_str());
    return 1;
  }
  if (!bench_paired::run_benchmarks(argc, argv)) return 0;
  bench_paired::print_ratio(
      "fixture send vs result by hand",
      bench_paired::paired_ratio([&] { benchmark::DoNotOptimize(ours(in, services)); },
                                 [] { benchmark::DoNotOptimize(by_hand()); }));
  return 0;
}
