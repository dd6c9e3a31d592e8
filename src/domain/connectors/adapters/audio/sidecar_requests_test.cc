// The sidecar request threads: the outcome comes back unchanged from a thread of its own, and a
// request that throws becomes a failure instead of ending the program.
#include "domain/connectors/adapters/audio/sidecar_requests.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "audio_runtime/sidecar_api.h"

namespace nuvra::domain::connectors::adapters::audio {
namespace {

TEST(SidecarRequests, OutcomesComeBackFromAThreadOfTheirOwn) {
  const std::thread::id caller = std::this_thread::get_id();
  std::thread::id ran_on;
  auto done = run_local_sidecar_request<audio_runtime::SidecarSynthesizeResponse>(
      [&]() -> Result<audio_runtime::SidecarSynthesizeResponse> {
        ran_on = std::this_thread::get_id();
        audio_runtime::SidecarSynthesizeResponse r;
        r.output_path = "/tmp/x.wav";
        r.duration_ms = 1200;
        return r;
      });
  ASSERT_TRUE(done);
  EXPECT_EQ(done->output_path, "/tmp/x.wav");
  EXPECT_EQ(done->duration_ms, 1200u);
  EXPECT_NE(ran_on, caller);

  auto refused = run_local_sidecar_request<audio_runtime::SidecarTranscribeResponse>(
      []() -> Result<audio_runtime::SidecarTranscribeResponse> {
        return fail("sidecar returned HTTP 503");
      });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "sidecar returned HTTP 503");

  auto thrown = run_local_sidecar_request<audio_runtime::SidecarTranscribeResponse>(
      []() -> Result<audio_runtime::SidecarTranscribeResponse> {
        throw std::runtime_error("decoder crashed");
      });
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().text(), "本地 sidecar 请求线程异常退出");
}

}  // namespace
}  // namespace nuvra::domain::connectors::adapters::audio
