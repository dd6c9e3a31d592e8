// The critic's stream reading under random input: the completion watch fed chunk by chunk must
// agree with one fed the whole buffer at once, and the stream parser must answer every input
// with an answer or its code. Bounded and seeded, so it runs in CI.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include <boost/json.hpp>

#include "domain/connectors/service/visual_model.h"

namespace nuvra::domain::connectors::service {
namespace {

std::string random_stream(std::mt19937& rng) {
  static const std::vector<std::string> pieces = {
      "data: ",
      "{\"choices\":[{\"index\":0,\"delta\":{\"content\":\"ok\"}}]}",
      "\n",
      "\r\n",
      "\n\n",
      "[DONE]",
      "data: [DONE]",
      "event: x",
      ": note",
      "\xc3\xa9",
      "\xc3",
      "\xa9",
      "\xff",
      "{",
      "}",
      "usage",
      " "};
  std::string out;
  for (unsigned n = rng() % 24; n > 0; --n) out += pieces[rng() % pieces.size()];
  return out;
}

TEST(VisualStreamFuzz, ChunkedWatchAgreesWithAWholeReading) {
  std::mt19937 rng(51);
  for (int round = 0; round < 3000; ++round) {
    const std::string stream = random_stream(rng);
    SseCompletionWatch chunked;
    std::string buffer;
    std::size_t at = 0;
    while (at < stream.size()) {
      const std::size_t step = 1 + rng() % 7;
      buffer.append(stream, at, step);
      at += step;
      const bool incremental = chunked.complete_after(buffer);
      SseCompletionWatch whole;
      ASSERT_EQ(incremental, whole.complete_after(buffer))
          << "round " << round << ": " << boost::json::serialize(boost::json::value(buffer));
      if (incremental) break;
    }
    // The parser answers or refuses with its own code, whatever it is given.
    auto parsed = parse_visual_critic_stream(stream);
    if (!parsed) {
      EXPECT_FALSE(parsed.error().text().empty());
    }
  }
}

}  // namespace
}  // namespace nuvra::domain::connectors::service
