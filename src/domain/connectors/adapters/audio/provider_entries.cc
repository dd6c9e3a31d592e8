// The audio provider table.
#include "domain/connectors/adapters/audio/provider_entries.h"

namespace nuvra::domain::connectors::adapters::audio {
namespace {

// Keeps the provider descriptions as a constant table and offers two ways to read it: the whole
// list in order, or one entry by id. Both hand out views of static storage, so results stay valid
// for the life of the program and callers must not free them.
constexpr std::uint64_t kMiB = 1024 * 1024;

// Values are matched to the struct's fields by position, so a swap of neighbouring strings would
// still compile. A closing pair of nullopt means that neither duration nor upload limit is stated.
// 25 * kMiB is 26214400 bytes.
constexpr AudioProviderEntry kEntries[] = {
    {"local_audio_runtime", "Local Audio Runtime",
     "Local ASR/TTS runtime backed by managed sidecar models (SenseVoice Small + CosyVoice 2).",
     "local-runtime", "sensevoice-small", "sensevoice_small", "kokoro-82m-v1.1-zh", 1800,
     100 * kMiB},
    {"velkora_audio", "Velkora Audio", "Nuvra managed cloud speech generation and transcription.",
     "managed-cloud", "meeting-notes", std::nullopt, "narration", 1500, 25 * kMiB},
    {"openai_audio", "OpenAI Audio",
     "Whisper / GPT-4o transcribe + GPT-4o-mini-tts via OpenAI Audio API.", "api-key",
     "gpt-4o-transcribe", std::nullopt, "gpt-4o-mini-tts", 1500, 25 * kMiB},
    {"elevenlabs", "ElevenLabs", "Realistic multilingual TTS with instant voice cloning.",
     "api-key", "scribe_v2", std::nullopt, "eleven_multilingual_v2", std::nullopt, std::nullopt},
    {"deepgram", "Deepgram", "Low-latency ASR (Nova-3) and Aura TTS via Deepgram API.", "api-key",
     "nova-3", std::nullopt, "aura-asteria-en", std::nullopt, std::nullopt},
    {"azure_speech", "Azure Speech", "Azure Cognitive Services Speech: 400+ neural TTS voices.",
     "api-key", std::nullopt, std::nullopt, "zh-CN-XiaoxiaoNeural", std::nullopt, std::nullopt},
    {"alibaba_speech", "Alibaba Speech", "阿里云智能语音 (NLS): 中文优先 TTS + 多方言。", "api-key",
     std::nullopt, std::nullopt, "cosyvoice-v1", std::nullopt, std::nullopt},
};

}  // namespace

std::span<const AudioProviderEntry> audio_provider_entries() { return kEntries; }

// The match is exact and case-sensitive; an unknown id gives null, which callers must check.
const AudioProviderEntry* find_audio_provider_entry(std::string_view id) {
  for (const AudioProviderEntry& entry : kEntries) {
    if (entry.id == id) return &entry;
  }
  return nullptr;
}

}  // namespace nuvra::domain::connectors::adapters::audio
