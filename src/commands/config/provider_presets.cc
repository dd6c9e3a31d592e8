// The official provider presets.
#include "commands/config/provider_presets.h"

#include "commands/config/media_offer_vocabulary.h"
#include "commands/config/provider_policy.h"

namespace nuvra::commands::config {
namespace {

using Cap = std::optional<std::string>;
using Limit = std::optional<std::uint32_t>;
// Marks a limit that the catalogue leaves unstated. It serves for both the context window and the
// output limit.
constexpr Limit kNone = std::nullopt;

// The arguments come in a different order from the members: the limits precede the capability
// here, while `PresetModel` holds the capability before the limits. Both limits have the same
// type, so swapping them compiles without a warning. A call that ends after the limits leaves the
// capability unset and the model not recommended.
PresetModel model(std::string id, std::string name, std::string description, Limit context,
                  Limit max, Cap capability = std::nullopt, bool recommended = false) {
  return PresetModel{
      std::move(id), std::move(name), std::move(description), std::move(capability), context,
      max,           recommended};
}

// The first model of a preset is its recommended one.
std::vector<PresetModel> first_recommended(std::vector<PresetModel> models) {
  // Only the first flag is raised; flags already set on later models stay as they are. An empty
  // list comes back unchanged, as `front()` on it would be undefined.
  if (!models.empty()) models.front().recommended = true;
  return models;
}

// Builds the lookup key that goes with a default text. For example, "deepgram" and
// "configIntro.title" give "ai.providerMeta.deepgram.configIntro.title".
std::string meta_key(std::string_view provider, std::string_view item) {
  return "ai.providerMeta." + std::string(provider) + "." + std::string(item);
}

// The presets fill this by position with seven plain strings, so their order is the only thing
// that ties a text to its place. There is no URL placeholder here because `speech_metadata` takes
// that from the preset's base URL.
struct SpeechCopy {
  std::string title, body, key_label, key_hint, key_placeholder, url_label, url_hint;
};

// Pairs every text in `copy` with a key derived from `id`, so the id passed must be the preset's
// own or the keys will point at another provider. The badge value, the gateway labels and the
// extra fields are left unset; a preset that needs them adds them to the returned value.
ProviderUiMetadata speech_metadata(std::string_view id, const SpeechCopy& copy,
                                   const std::string& base_url) {
  ProviderUiMetadata ui;
  ui.capability_group = "audio";
  ui.config_intro = ProviderConfigIntro{meta_key(id, "configIntro.title"), copy.title,
                                        meta_key(id, "configIntro.body"), copy.body};
  ProviderFieldCopy f;
  f.api_key_label_key = meta_key(id, "fieldCopy.apiKeyLabel");
  f.api_key_label_default = copy.key_label;
  f.api_key_hint_key = meta_key(id, "fieldCopy.apiKeyHint");
  f.api_key_hint_default = copy.key_hint;
  f.api_key_placeholder_key = meta_key(id, "fieldCopy.apiKeyPlaceholder");
  f.api_key_placeholder_default = copy.key_placeholder;
  f.base_url_label_key = meta_key(id, "fieldCopy.baseUrlLabel");
  f.base_url_label_default = copy.url_label;
  f.base_url_hint_key = meta_key(id, "fieldCopy.baseUrlHint");
  f.base_url_hint_default = copy.url_hint;
  f.base_url_placeholder_key = meta_key(id, "fieldCopy.baseUrlPlaceholder");
  // The placeholder shows the preset's default endpoint, so changing the URL in the preset's row
  // changes the hint in the empty field as well.
  f.base_url_placeholder_default = base_url;
  ui.field_copy = std::move(f);
  return ui;
}

// Derives the three lookup keys from the field's own key. For provider "azure_speech" and key
// "region", the label key becomes "ai.providerMeta.azure_speech.extraFields.region.label", and the
// placeholder and hint keys differ only in the last part.
ProviderExtraField extra_field(std::string_view provider, std::string key, std::string label,
                               std::string placeholder, bool secret, std::string hint) {
  const std::string base = "extraFields." + key;
  return ProviderExtraField{key,
                            meta_key(provider, base + ".label"),
                            std::move(label),
                            meta_key(provider, base + ".placeholder"),
                            std::move(placeholder),
                            secret,
                            meta_key(provider, base + ".hint"),
                            std::move(hint)};
}

// The constant part of a preset, filled by position. The base, docs and sign-up URLs may be null,
// meaning that there is none; the first four strings must not be null, because `preset` assigns
// them straight to `std::string`.
struct Row {
  const char* id;
  const char* name;
  const char* icon;
  const char* api_type;
  const char* base_url;
  const char* docs_url;
  const char* signup_url;
  std::uint32_t priority;
  bool requires_key;
};

// Copies a row into a preset and takes over its model list. Flags, commercial channel and UI
// metadata stay unset, so a preset that needs them is held in a local variable and completed
// before it joins the catalogue.
ProviderPreset preset(const Row& r, std::vector<PresetModel> models) {
  ProviderPreset p;
  p.id = r.id;
  p.name = r.name;
  p.icon = r.icon;
  p.api_type = r.api_type;
  // Each null test keeps the optional unset. Without it, a null pointer would be turned into a
  // `std::string`, which is undefined behaviour.
  if (r.base_url) p.default_base_url = r.base_url;
  if (r.docs_url) p.docs_url = r.docs_url;
  if (r.signup_url) p.signup_url = r.signup_url;
  // A row has no way to say "no priority", so this is set for every preset, even when the number
  // is 0. The mock preset clears it again afterwards.
  p.display_priority = r.priority;
  p.requires_api_key = r.requires_key;
  p.suggested_models = std::move(models);
  return p;
}

// Used by two presets, which is why neither model is marked here: in "openai" they follow the chat
// models and stay unmarked, while "openai-image2" runs the list through `first_recommended` and
// marks the first one.
std::vector<PresetModel> openai_image_models() {
  return {model("gpt-image-2.5-sunburst", "GPT Image 2.5 Sunburst", "高保真图片生成与编辑模型",
                kNone, kNone, "image"),
          model("gpt-image-2.5-flare", "GPT Image 2.5 Flare", "出图更快、成本更低的图片生成模型",
                kNone, kNone, "image")};
}

}  // namespace

// Recommendations are set by hand here rather than through `first_recommended`, because the list
// mixes kinds: three llm, four image and six video models. Six are marked: one llm, two image and
// three video. Display names are not unique, as "Grok Imagine 1.5" appears under two ids, so code
// must tell models apart by id.
std::vector<PresetModel> managed_service_default_models() {
  const Cap llm = "llm", image = "image", video = "video";
  return {
      model("gpt-5.6", "GPT-5.6", "Nuvra 模型服务旗舰多模态模型，适合主力 Chat 与 Agent 任务",
            1050000, 128000, llm, true),
      model("claude-sonnet-5", "Claude Sonnet 5", "通过 Nuvra 模型服务统一访问的高质量推理模型",
            1000000, 128000, llm),
      model("gemini-3.5-flash", "Gemini 3.5 Flash",
            "通过 Nuvra 模型服务统一访问的长上下文多模态模型", 1048576, 65536, llm),
      model("gpt-image-2", "GPT Image 2", "Nuvra 模型服务图片生成模型，适合素材、海报和界面草图",
            128000, 8192, image, true),
      model("nano-banana-2", "Nano Banana 2", "Nuvra 模型服务快速图片生成与参考图编辑模型", 128000,
            8192, image, true),
      model("gpt-image-2.5", "GPT Image 2.5", "Nuvra 模型服务高保真图片生成与参考图编辑模型",
            128000, 8192, image),
      model("gpt-image-1", "GPT Image 1", "Nuvra 模型服务图片生成兼容模型，适合稳定出图", 128000,
            8192, image),
      model("sora-2", "Sora 2", "Nuvra 模型服务视频生成模型，适合文生视频和多模态创作", 128000,
            8192, video, true),
      model("seedance-2.0", "Seedance 2.0", "Nuvra 模型服务文生视频与首尾帧视频模型", 128000, 8192,
            video, true),
      model("seedance-2.0-fast", "Seedance 2.0 Fast", "Nuvra 模型服务快速文生视频模型", 128000,
            8192, video),
      model("grok-imagine-v1.5", "Grok Imagine 1.5", "Nuvra 模型服务快速图生视频模型", 128000, 8192,
            video),
      model("grok-imagine-video", "Grok Imagine 1.0", "BananaPro 文生视频与图生视频模型", 128000,
            8192, video, true),
      model("grok-imagine-video-1.5", "Grok Imagine 1.5", "BananaPro 参考图驱动的视频生成模型",
            128000, 8192, video),
  };
}

std::vector<PresetModel> gemini_image_models() {
  // The list is returned with its first model already marked, so the "gemini-image" preset passes
  // it on without wrapping it again.
  return first_recommended({
      model("gemini-3.1-flash-image", "Nano Banana 2",
            "Gemini 3.1 Flash Image，主力图片生成与编辑模型", 131072, 32768),
      model("gemini-3-pro-image", "Nano Banana Pro",
            "Gemini 3 Pro Image，适合专业素材、文字渲染和复杂编辑", 128000, 8192),
      model("gemini-3.1-flash-lite-image", "Nano Banana 2 Lite",
            "Gemini 3.1 Flash Lite Image，低延迟和成本优先", 65536, 4096),
  });
}

// Works in three steps: it builds every regular preset into `all`, moves those that the policy
// accepts into `out`, and then appends the mock preset if mocks are enabled. The result keeps the
// order of insertion, which is not the order of `display_priority`: "anthropic" with 70 comes
// before "openai" with 10.
std::vector<ProviderPreset> builtin_model_catalog() {
  const Cap image = "image", video = "video", audio = "audio", embedding = "embedding";
  std::vector<ProviderPreset> all;

  // The base URL passes through a plain `const char*` and is read up to its terminating NUL, so
  // `kManagedGatewayApiBase` must refer to a NUL-terminated string and not to a slice of a longer
  // one. The preset has no sign-up page and asks for no API key.
  ProviderPreset velkora =
      preset({"velkora", "Nuvra", "nuvra", "openai-completions", kManagedGatewayApiBase.data(),
              "https://nuvra.ai", nullptr, 0, false},
             managed_service_default_models());
  // This is the only preset that sets the featured flag, the cost centre flag and a commercial
  // channel. In the others these stay unset, which is distinct from false.
  velkora.featured = true;
  velkora.cost_center_visible = true;
  velkora.commercial_channel = "velkora_gateway";
  // The optional must be given a value before `->` is used on it; reaching into an empty optional
  // is undefined behaviour.
  velkora.ui_metadata = ProviderUiMetadata{};
  velkora.ui_metadata->capability_group = "multimodal";
  all.push_back(std::move(velkora));

  // Model ids are written as this provider's own API type expects them and cannot be shared freely
  // between presets. The same model is "claude-opus-5" here and "anthropic/claude-opus-5" under
  // "openrouter".
  all.push_back(preset(
      {"anthropic", "Anthropic Claude", "🟣", "anthropic-messages", "https://api.anthropic.com",
       "https://docs.anthropic.com", "https://console.anthropic.com/settings/keys", 70, true},
      first_recommended({
          model("claude-opus-5", "Claude Opus 5",
                "Anthropic 推荐的通用旗舰，适合复杂推理、编码和 Agent 任务", 1000000, 128000),
          model("claude-fable-5-1", "Claude Fable 5.1", "擅长长篇写作与叙事创作的模型", 1000000,
                128000),
          model("claude-sonnet-5", "Claude Sonnet 5", "兼顾质量与速度的日常主力模型", 1000000,
                128000),
          model("claude-haiku-4-5-20251001", "Claude Haiku 4.5", "响应快、成本低的轻量模型", 200000,
                64000),
      })));

  // The list is put together from three parts: four chat models, the two shared image models and
  // two embedding models, eight in all. The chat models must come first, because
  // `first_recommended` marks whatever stands at the front, here "gpt-6-astra".
  std::vector<PresetModel> openai_models = {
      model("gpt-6-astra", "GPT-6 Astra", "OpenAI 旗舰模型，适合复杂推理与 Agent 任务", 1050000,
            128000),
      model("gpt-5.6-sol", "GPT-5.6 Sol", "能力全面的通用主力模型", 1050000, 128000),
      model("gpt-5.6-terra", "GPT-5.6 Terra", "均衡质量与成本的通用模型", 1050000, 128000),
      model("gpt-5.6-luna", "GPT-5.6 Luna", "轻量快速的日常对话模型", 1050000, 128000),
  };
  // The loop keeps the returned temporary vector alive until it ends, so its elements can be moved
  // out instead of copied.
  for (PresetModel& m : openai_image_models()) openai_models.push_back(std::move(m));
  // The embedding models state an input window of 8191 but no output limit, since they return
  // vectors rather than generated text.
  openai_models.push_back(model("text-embedding-3-large", "Text Embedding 3 Large",
                                "用于 Knowledge Base 索引的高精度向量模型", 8191, kNone,
                                embedding));
  openai_models.push_back(model("text-embedding-3-small", "Text Embedding 3 Small",
                                "用于 Knowledge Base 索引的轻量向量模型", 8191, kNone, embedding));
  all.push_back(
      preset({"openai", "OpenAI", "🟢", "openai-completions", "https://api.openai.com/v1",
              "https://platform.openai.com/docs", "https://platform.openai.com/api-keys", 10, true},
             first_recommended(std::move(openai_models))));

  // Shares the base URL and key page of "openai" but uses the "openai-responses" API type and
  // offers only the image models. It is a separate preset with its own id, so the policy must
  // accept it separately.
  all.push_back(preset(
      {"openai-image2", "OpenAI Image2", "🖼️", "openai-responses", "https://api.openai.com/v1",
       "https://platform.openai.com/docs", "https://platform.openai.com/api-keys", 20, true},
      first_recommended(openai_image_models())));

  all.push_back(preset(
      {"gemini-image", "Gemini Image (Nano Banana)", "🍌", "google-generative-ai",
       "https://generativelanguage.googleapis.com/v1beta", "https://ai.google.dev/gemini-api/docs",
       "https://aistudio.google.com/app/apikey", 50, true},
      gemini_image_models()));

  // The context window and the output limit shared by the seven models of this preset. Both are
  // passed by position, window first, and have the same type, so the order matters.
  const std::uint32_t sd = 128000, st = 8192;
  all.push_back(
      preset({"volcengine-seedance", "Volcengine Seedance", "🎬", "volcengine-content-generation",
              "https://ark.cn-beijing.volces.com/api/v3", "https://www.volcengine.com/docs/82379",
              "https://console.volcengine.com/ark/region:ark+cn-beijing/apiKey", 60, true},
             first_recommended({
                 model("doubao-seedance-2-0-260128", "Doubao Seedance 2.0", "豆包主力视频生成模型",
                       sd, st, video),
                 model("doubao-seedance-2-0-fast-260128", "Doubao Seedance 2.0 Fast",
                       "生成更快的豆包视频模型", sd, st),
                 model("doubao-seedance-2-0-mini-260615", "Doubao Seedance 2.0 Mini",
                       "成本优先的轻量视频模型", sd, st, video),
                 model("doubao-seedance-2-5-260628", "Doubao Seedance 2.5",
                       "画质与运动表现升级的视频模型", sd, st, video),
                 model("doubao-seedance-2-5-flash-261115", "Doubao Seedance 2.5 Flash",
                       "低延迟的 2.5 代视频模型", sd, st, video),
                 model("dreamina-seedance-2-0-260128", "Seedance 2.0 (BytePlus)",
                       "通过 BytePlus 提供的 Seedance 2.0 视频模型", sd, st, video),
                 model("dreamina-seedance-2-5-260628", "Seedance 2.5 (BytePlus)",
                       "通过 BytePlus 提供的 Seedance 2.5 视频模型", sd, st, video),
             })));

  // The flagship states a window but no output limit, while the three K2 models state both: 262144
  // is 256 × 1024 and 32768 is 32 × 1024.
  all.push_back(
      preset({"moonshot", "Moonshot", "🌙", "openai-completions", "https://api.moonshot.cn/v1",
              "https://platform.moonshot.cn/docs", "https://platform.moonshot.cn/console/api-keys",
              80, true},
             first_recommended({
                 model("kimi-k3", "Kimi K3", "Kimi 最新旗舰长上下文模型", 1000000, kNone),
                 model("kimi-k2.7-code-highspeed", "Kimi K2.7 Code Highspeed", "高速输出的编码模型",
                       262144, 32768),
                 model("kimi-k2.7-code", "Kimi K2.7 Code", "面向编码任务的模型", 262144, 32768),
                 model("kimi-k2.6", "Kimi K2.6", "通用对话与写作模型", 262144, 32768),
             })));

  all.push_back(preset(
      {"qwen", "Qwen (通义千问)", "🔮", "openai-completions",
       "https://dashscope.aliyuncs.com/compatible-mode/v1",
       "https://help.aliyun.com/zh/model-studio", "https://bailian.console.aliyun.com/?apiKey=1",
       100, true},
      first_recommended({
          model("qwen3.8-max", "Qwen3.8 Max", "通义千问旗舰模型，适合复杂任务", 1000000, 65536),
          model("qwen3.8-flash", "Qwen3.8 Flash", "速度优先的通义千问模型", 1000000, 65536),
          model("qwen3.7-plus", "Qwen3.7 Plus", "均衡质量与成本的通义千问模型", 1000000, 65536),
      })));

  // The output limit of 393216 is 384 × 1024, whereas the context window of 1050000 is a decimal
  // figure. The two should not be "corrected" to one style.
  all.push_back(preset(
      {"deepseek-official", "DeepSeek Official", "🔵", "openai-completions",
       "https://api.deepseek.com", "https://api-docs.deepseek.com",
       "https://platform.deepseek.com/api_keys", 90, true},
      first_recommended({
          model("deepseek-flash", "DeepSeek Flash", "DeepSeek 快速通用模型", 1050000, 393216),
          model("deepseek-v4-pro", "DeepSeek V4 Pro", "DeepSeek 深度推理旗舰模型", 1050000, 393216),
      })));

  all.push_back(preset(
      {"glm", "GLM (智谱)", "🔷", "openai-completions", "https://open.bigmodel.cn/api/paas/v4",
       "https://docs.bigmodel.cn", "https://open.bigmodel.cn/usercenter/apikeys", 190, true},
      first_recommended({
          model("glm-5.3", "GLM-5.3", "智谱旗舰通用模型", 1000000, 128000),
          model("glm-5.3-flash", "GLM-5.3 Flash", "速度优先的智谱模型", 1000000, 128000),
          model("glm-5.3-flashx", "GLM-5.3 FlashX", "高并发场景的轻量智谱模型", 1000000, 128000),
      })));

  // Uses the "anthropic-messages" API type, like the "anthropic" preset, and its base URL
  // accordingly ends in "/anthropic". The type and the URL belong together and have to be changed
  // together.
  all.push_back(preset(
      {"minimax", "MiniMax", "🟡", "anthropic-messages", "https://api.minimaxi.com/anthropic",
       "https://platform.minimaxi.com/docs", "https://platform.minimaxi.com", 200, true},
      first_recommended({
          model("MiniMax-M3", "MiniMax M3", "MiniMax 旗舰长上下文模型", 1000000, 128000),
          model("MiniMax-M2.7", "MiniMax M2.7", "适合编码与 Agent 的 MiniMax 模型", 204800, 128000),
          model("MiniMax-M2.7-highspeed", "MiniMax M2.7 Highspeed", "高速输出的 M2.7 模型", 204800,
                128000),
      })));

  // One description serves all the models below; `model` takes its strings by value, so each gets
  // its own copy. The ids carry a vendor prefix, as in "openai/gpt-6-astra", because this provider
  // serves models of many vendors. Their names may also differ from the vendor's own:
  // "minimax/minimax-m3" stands beside "MiniMax-M3" in the "minimax" preset.
  const std::string via = "通过 OpenRouter 访问";
  all.push_back(
      preset({"openrouter", "OpenRouter", "🔄", "openai-completions", "https://openrouter.ai/api/v1",
              "https://openrouter.ai/docs", "https://openrouter.ai/keys", 120, true},
             first_recommended({
                 model("openai/gpt-6-astra", "GPT-6 Astra", via, 1050000, 128000),
                 model("anthropic/claude-opus-5", "Claude Opus 5", via, 1000000, 128000),
                 model("anthropic/claude-sonnet-5", "Claude Sonnet 5", via, 1000000, 128000),
                 model("anthropic/claude-fable-5.1", "Claude Fable 5.1", via, 1000000, 128000),
                 model("moonshotai/kimi-k3", "Kimi K3", via, 1000000, kNone),
                 model("deepseek/deepseek-v4.1-flash", "DeepSeek V4.1 Flash", via, 1050000, kNone),
                 model("qwen/qwen3.8-max-0902", "Qwen3.8 Max 0902", via, 1000000, 65536),
                 model("z-ai/glm-5.3", "GLM-5.3", via, 1000000, 128000),
                 model("minimax/minimax-m3", "MiniMax M3", via, 1000000, 128000),
                 model("x-ai/grok-4.6", "Grok 4.6", via, 500000, kNone),
             })));

  // Runs on the user's own machine, so there is neither a key nor a sign-up page. The single model
  // is just a common example: as its description says, what the running service really holds
  // decides.
  ProviderPreset comfyui =
      preset({"comfyui", "ComfyUI", "🎨", "openai-completions", "http://127.0.0.1:8188",
              "https://docs.comfy.org", nullptr, 215, false},
             first_recommended(
                 {model("sd_xl_base_1.0.safetensors", "SDXL Base 1.0",
                        "ComfyUI 常见的 SDXL 底模；以服务里实际的模型为准", kNone, kNone, image)}));
  comfyui.ui_metadata = ProviderUiMetadata{};
  comfyui.ui_metadata->capability_group = "image";
  all.push_back(std::move(comfyui));

  // Also a local service without key or sign-up page. Unlike "comfyui" it needs no UI metadata, so
  // it can go into the list directly.
  all.push_back(
      preset({"ollama", "Ollama (本地)", "🟠", "openai-completions", "http://localhost:11434",
              "https://github.com/ollama/ollama/tree/main/docs", nullptr, 210, false},
             first_recommended({
                 model("gemma4", "Gemma 4", "在本机运行的 Gemma 通用模型", 32768, 8192),
                 model("qwen3", "Qwen 3", "在本机运行的通义千问模型", 32768, 4096),
                 model("llama3.3", "Llama 3.3", "在本机运行的 Llama 模型", 8192, 4096),
             })));

  // The speech presets are kept in a local variable because their metadata reads the base URL back
  // from the finished preset. Their models carry the audio capability and state neither limit.
  ProviderPreset deepgram =
      preset({"deepgram", "Deepgram", "🎙️", "openai-completions", "https://api.deepgram.com",
              "https://developers.deepgram.com/docs", "https://console.deepgram.com/project/keys",
              130, true},
             first_recommended({
                 model("aura-2-thalia-en", "Aura 2 Thalia",
                       "Voice synthesis for the Audio workspace", kNone, kNone, audio),
                 model("nova-3", "Nova 3", "Speech transcription for the Audio workspace", kNone,
                       kNone, audio),
             }));
  // The base URL is dereferenced without a test, which holds because the row above gives a URL. A
  // speech preset with a null URL in its row would need a check here first.
  deepgram.ui_metadata = speech_metadata(
      "deepgram",
      {"Deepgram voice and transcription routing",
       "Save one Deepgram API key here so Nuvra can reuse it for both TTS and ASR in "
       "AppConnections and Audio Workspace. Connection tests run against Deepgram audio endpoints "
       "instead of generic chat probes.",
       "Deepgram API Key",
       "Paste the Deepgram project API key used for voice listing, TTS generation, and "
       "transcription. Nuvra reuses this one credential across the whole audio workflow.",
       "Deepgram project API key", "Deepgram API Base URL",
       "Keep the official Deepgram API host unless your organization routes requests through a "
       "private proxy or regional gateway."},
      *deepgram.default_base_url);
  all.push_back(std::move(deepgram));

  // The icon is a name here, as with "velkora", and not an emoji as in the other presets, so
  // whatever shows icons has to cope with both forms.
  ProviderPreset azure =
      preset({"azure_speech", "Azure Speech", "azureai", "openai-completions",
              "https://eastus.api.cognitive.microsoft.com",
              "https://learn.microsoft.com/azure/ai-services/speech-service/",
              "https://portal.azure.com", 140, true},
             first_recommended(
                 {model("en-US-JennyNeural", "Jenny Neural",
                        "Azure Speech TTS voice for the Audio workspace", kNone, kNone, audio)}));
  azure.ui_metadata = speech_metadata(
      "azure_speech",
      {"Azure Speech service routing",
       "Save your Azure Speech key and region here so AppConnections and Audio Workspace share one "
       "speech-service config. Nuvra uses the region to build the correct Speech endpoint and "
       "smoke "
       "request.",
       "Azure Speech Key",
       "Paste the Azure Speech resource key. Nuvra uses it for speech synthesis and provider "
       "diagnostics.",
       "Azure Speech key", "Azure Speech Endpoint",
       "Use your Speech resource endpoint. Nuvra can also infer the default host from the region "
       "field when you keep the standard Azure routing pattern."},
      *azure.default_base_url);
  // The field must be added after `speech_metadata`, because that assignment replaces the whole
  // metadata object. The region is not secret, and its placeholder "eastus" agrees with the host
  // in the default base URL.
  azure.ui_metadata->extra_fields.push_back(
      extra_field("azure_speech", "region", "Speech Region", "eastus", false,
                  "Use the Azure Speech region slug for this resource, such as eastus or "
                  "southeastasia. Nuvra uses it for smoke tests and endpoint routing."));
  all.push_back(std::move(azure));

  ProviderPreset eleven = preset(
      {"elevenlabs", "ElevenLabs", "🔊", "openai-completions", "https://api.elevenlabs.io/v1",
       "https://elevenlabs.io/docs", "https://elevenlabs.io/app/settings/api-keys", 150, true},
      first_recommended({
          model("eleven_v4", "Eleven v4", "表现力最强的 ElevenLabs 语音模型", kNone, kNone, audio),
          model("eleven_v4_turbo", "Eleven v4 Turbo", "低延迟的 v4 语音模型", kNone, kNone, audio),
          model("eleven_v3", "Eleven v3", "上一代高表现力语音模型", kNone, kNone, audio),
          model("eleven_flash_v2_5", "Eleven Flash v2.5", "极速语音合成模型", kNone, kNone, audio),
          model("eleven_multilingual_v2", "Eleven Multilingual v2", "稳定的多语言语音合成模型",
                kNone, kNone, audio),
      }));
  // The default URL already includes the "/v1" path, and the same full string becomes the
  // placeholder of the URL field.
  eleven.ui_metadata = speech_metadata(
      "elevenlabs",
      {"ElevenLabs audio access",
       "Save your ElevenLabs API key here so AppConnections and Audio Workspace can reuse the same "
       "TTS provider config. Connection test uses the voices endpoint instead of a chat-model "
       "probe.",
       "ElevenLabs API Key",
       "Paste the ElevenLabs personal API key used for voice listing and TTS generation. Nuvra "
       "reuses this one credential across AIProvider, AppConnections, and Audio Workspace.",
       "sk_... (xi-api-key)", "ElevenLabs API Base URL",
       "Usually keep the official ElevenLabs endpoint. Only change this when routing through an "
       "internal proxy or enterprise gateway."},
      *eleven.default_base_url);
  all.push_back(std::move(eleven));

  ProviderPreset alibaba =
      preset({"alibaba_speech", "Alibaba Speech", "🗣️", "openai-completions",
              "https://nls-gateway-cn-shanghai.aliyuncs.com", "https://help.aliyun.com/zh/isi/",
              "https://nls-portal.console.aliyun.com/applist", 160, true},
             first_recommended(
                 {model("cosyvoice-v1", "CosyVoice v1",
                        "Alibaba cloud TTS route for the Audio workspace", kNone, kNone, audio)}));
  alibaba.ui_metadata = speech_metadata(
      "alibaba_speech",
      {"Alibaba Speech business routing",
       "Save both the Alibaba Cloud API Key and the speech application appKey here. Nuvra will "
       "project this provider config into AppConnections and use it directly in Audio Workspace.",
       "Alibaba Cloud Token / API Key",
       "Paste the token or API key that Nuvra sends as X-NLS-Token when calling Alibaba Speech. If "
       "smoke fails with token errors, rotate this credential first.",
       "Alibaba Cloud NLS token or API key", "Alibaba Speech Gateway URL",
       "Match this to the region of your speech gateway. The default is the Shanghai NLS gateway; "
       "if your business app is provisioned in another region or behind a private gateway, use "
       "that exact endpoint here."},
      *alibaba.default_base_url);
  // The reference is valid because `speech_metadata` always fills `field_copy`. It points into
  // `alibaba`, so it must not be used once that preset has been moved into the list.
  ProviderFieldCopy& copy = *alibaba.ui_metadata->field_copy;
  // Taken from the preset's own URL and not typed again, so the badge value, the placeholder and
  // the default endpoint are one and the same string. This must stay an exact copy: even a
  // trailing slash would make it differ from the default.
  copy.base_url_badge_exact_value = *alibaba.default_base_url;
  copy.default_gateway_label_key = meta_key("alibaba_speech", "fieldCopy.defaultGateway");
  copy.default_gateway_label_default = "Official Shanghai gateway";
  copy.custom_gateway_label_key = meta_key("alibaba_speech", "fieldCopy.customGateway");
  copy.custom_gateway_label_default = "Custom gateway";
  // This provider needs two values: the token in the usual API key field and the appKey here. The
  // appKey is marked secret, unlike the Azure region.
  alibaba.ui_metadata->extra_fields.push_back(extra_field(
      "alibaba_speech", "appKey", "Speech App Key", "Alibaba Cloud speech application appKey", true,
      "Use the appKey from your Alibaba Cloud Intelligent Speech Interaction application. Nuvra "
      "uses it to route TTS requests to the correct business app, not as a second generic "
      "password."));
  all.push_back(std::move(alibaba));

  all.push_back(preset(
      {"grok", "Grok (xAI)", "⚡", "openai-completions", "https://api.x.ai/v1", "https://docs.x.ai",
       "https://console.x.ai", 170, true},
      first_recommended({model("grok-4.6", "Grok 4.6", "xAI 旗舰推理模型", 500000, kNone)})));

  // The policy has the last word on which presets are offered. One whose id it does not accept is
  // dropped without any message, so a preset newly added above does not show up until the policy
  // accepts its id.
  std::vector<ProviderPreset> out;
  for (ProviderPreset& p : all) {
    // The id is read before the preset is moved. Afterwards `all` holds moved-from elements and is
    // not read again.
    if (provider_supported_by_policy(p.id)) out.push_back(std::move(p));
  }
  // The mock preset is appended after the filter, so the policy is not asked about it and it needs
  // no rule there. It comes last, whatever the filter kept.
  if (mock_providers_enabled()) {
    ProviderPreset mock = preset(
        {"mock-seedance", "Mock Seedance (Dev)", "🧪", "nuvra-mock-seedance", "mock://seedance",
         "docs/designs/nuvra-capability-oriented-execution-architecture.md", nullptr, 0, false},
        first_recommended(
            {model("seedance-fake-2.0", "Seedance Fake 2.0",
                   "开发验收专用 mock 视频模型，不发起真实网络请求，不消耗额度", 128000, 8192)}));
    // `preset` has stored the row's 0 as a real priority, the same value that "velkora" has.
    // Clearing it leaves the mock without any priority instead of ranking it level with the first
    // preset.
    mock.display_priority.reset();
    out.push_back(std::move(mock));
  }
  return out;
}

}  // namespace nuvra::commands::config
