// Benchmark baseline: the least a line-protocol worker can do. For every line on standard
// input it writes two fixed lines of the echo worker's sizes and flushes.
#include <cstdio>
#include <iostream>
#include <string>

int main() {
  std::ios::sync_with_stdio(false);
  const std::string update(
      R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"bench","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"Nuvra Runtime v0.1 received this run through the first-party ACP/CLI backend: hello"}}}})");
  const std::string result(
      R"({"id":1,"jsonrpc":"2.0","result":{"stopReason":"end_turn","usage":{"inputTokens":5,"outputTokens":83,"totalTokens":88}}})");
  std::string line;
  while (std::getline(std::cin, line)) {
    std::cout << update << '\n' << std::flush;
    std::cout << result << '\n' << std::flush;
  }
  return 0;
}
