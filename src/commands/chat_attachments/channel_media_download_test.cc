/*
 * Checks safe_file_stem, which supplies the folder and file names for channel media staging,
 * against a table of inputs.
 */
#include "commands/chat_attachments/channel_media_download.h"
#include "domain/channel_runtime/wechat_accounts.h"

#include <gtest/gtest.h>

namespace nuvra::commands::chat_attachments {
namespace {

TEST(ChannelMediaSegment, KeepsSafeCharactersOnly) {
  // Covers separators, trimmed dashes, dropped non-ASCII bytes, the "item" fallback and the cut at
  // 96 characters.
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"abc-1.2_x", "abc-1.2_x"},
      {"../../etc", "..-..-etc"},
      {"--a b--", "a-b"},
      {"***", "item"},
      {"", "item"},
      {"caf\xc3\xa9", "caf"},
      {std::string(120, 'a'), std::string(96, 'a')},
  };
  for (const auto& c : cases) EXPECT_EQ(domain::channel_runtime::safe_file_stem(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace nuvra::commands::chat_attachments
