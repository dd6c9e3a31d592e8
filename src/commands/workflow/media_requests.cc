// Media requests of workflow nodes.
#include "commands/workflow/media_requests.h"

#include <fmt/format.h>
#include <boost/json.hpp>

#include "domain/workflow_capabilities/node_inputs.h"
#include "domain/workflow_expressions/node_parameters.h"
#include "utils/json_helpers.h"
#include "utils/text.h"

namespace nuvra::commands::workflow {
namespace json = boost::json;
namespace caps = domain::workflow_capabilities;
namespace expr = domain::workflow_expressions;

namespace {

using Text = std::optional<std::string>;

// Gives null for any value that is not an object; first_present takes that null as "no keys", so
// callers need no check of their own.
const json::object* object_of(const json::value& v) { return v.if_object(); }

// The first present key of the object.
const json::value* first_present(const json::object* o,
                                 std::initializer_list<std::string_view> keys) {
  if (!o) return nullptr;
  for (auto key : keys)
    if (const auto* v = o->if_contains(key)) return v;
  return nullptr;
}

// All or nothing: the first bad item refuses the whole list, and its zero-based index goes into
// the reason. The list [{"refId":"a"},{"url":7}] fails with "reference 1: url must be a string".
// Keys outside the table are ignored, and an empty list is a valid result.
std::expected<std::vector<caps::MediaGenerationReferenceInput>, std::string> read_references(
    const json::value& value) {
  if (!value.is_array()) return std::unexpected(std::string("expected a list of references"));
  std::vector<caps::MediaGenerationReferenceInput> out;
  std::size_t index = 0;
  for (const auto& item : value.get_array()) {
    const auto* o = item.if_object();
    if (!o) return std::unexpected(fmt::format("reference {} is not an object", index));
    caps::MediaGenerationReferenceInput ref;
    // Read through optionals because the table below needs one slot type for all its fields. The
    // table points into this item's ref and these two locals, so it has to be built afresh for
    // each item.
    std::optional<std::string> kind, role;
    const std::pair<std::string_view, std::optional<std::string>*> fields[] = {
        {"refId", &ref.ref_id},
        {"kind", &kind},
        {"role", &role},
        {"path", &ref.path},
        {"url", &ref.url},
        {"assetId", &ref.asset_id},
        {"sourceJobId", &ref.source_job_id},
        {"sourceArtifactId", &ref.source_artifact_id}};
    for (const auto& [key, slot] : fields) {
      const auto* v = o->if_contains(key);
      // An explicit null counts the same as a missing key, so the slot stays absent.
      if (!v || v->is_null()) continue;
      if (!v->is_string())
        return std::unexpected(fmt::format("reference {}: {} must be a string", index, key));
      *slot = std::string(v->get_string());
    }
    // A node may leave out the kind or the role; they go on as empty texts.
    ref.kind = kind.value_or("");
    ref.role = role.value_or("");
    out.push_back(std::move(ref));
    ++index;
  }
  return out;
}

// Any value of the wrong type gives nullopt and drops what was read so far, so a caller never sees
// a half-read customization. Missing and null keys are accepted and leave their fields absent.
std::optional<caps::MediaGenerationCustomization> read_customization(const json::value& value) {
  const auto* o = value.if_object();
  if (!o) return std::nullopt;
  caps::MediaGenerationCustomization c;
  // Returns false only for a value of the wrong type; a missing or null key returns true and
  // leaves the slot as it was.
  const auto text = [&](std::string_view key, std::optional<std::string>& slot) {
    const auto* v = o->if_contains(key);
    if (!v || v->is_null()) return true;
    if (!v->is_string()) return false;
    slot = std::string(v->get_string());
    return true;
  };
  if (!text("stylePreset", c.style_preset) || !text("mode", c.mode)) return std::nullopt;
  if (const auto* v = o->if_contains("brandPalette"); v && !v->is_null()) {
    auto palette = from_json_value<domain::workflow::MediaBrandPalette>(*v);
    if (!palette) return std::nullopt;
    c.brand_palette = std::move(*palette);
  }
  if (const auto* v = o->if_contains("seed"); v && !v->is_null()) {
    // A negative seed asks for no particular seed.
    if (v->is_int64()) {
      if (v->get_int64() >= 0) c.seed = static_cast<std::uint64_t>(v->get_int64());
    } else if (v->is_uint64() && v->get_uint64() <= std::uint64_t(INT64_MAX)) {
      c.seed = v->get_uint64();
    } else {
      return std::nullopt;
    }
  }
  if (const auto* v = o->if_contains("providerOverrides"); v && !v->is_null()) {
    if (!v->is_object()) return std::nullopt;
    c.provider_overrides = *v;
  }
  return c;
}

// An empty text is not a number here, so a node id that ends in an underscore gets the slot "item"
// below.
bool ascii_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

// Fills the request field by field and leaves a field absent when nothing names it, so that "not
// asked" stays distinct from an empty value. An unreadable reference list ends the build with an
// error, while an unreadable customization is passed over.
std::expected<caps::MediaGenerationRequest, std::string> build_workflow_media_request(
    const domain::workflow::WorkflowNode& node, std::string_view run_id,
    std::string_view capability_id, const json::value& input, const Text& role_id,
    const Text& project_id) {
  const auto lookup = [&](std::initializer_list<std::string_view> keys) {
    return caps::node_param_string(node, input, keys);
  };
  const json::object* in = object_of(input);
  const json::object* meta = object_of(node.metadata);

  caps::MediaGenerationRequest r;
  r.capability_id = std::string(capability_id);
  // Three steps, each tried only if the one before found nothing: the named parameters, then
  // pointer paths into the input, which also reach a prompt nested under "input", and last the
  // node's name. With {"input":{"prompt":" inner "},"prompt":" "} the blank outer prompt is passed
  // over and the result is "inner".
  r.prompt = lookup({"prompt", "brief", "description"})
                 .or_else([&] {
                   return json_first_string_of_keys(
                       input, {"/prompt", "/brief", "/description", "/input/prompt"});
                 })
                 .value_or(node.name);
  // The default follows the capability_id argument, not the node's own: "image.generate" gives
  // "text_to_image" and any other capability gives "text_to_video".
  r.profile_id =
      lookup({"profileId", "profile_id"})
          .value_or(capability_id == "image.generate" ? "text_to_image" : "text_to_video");
  // This name goes on under another one, whether it came from the input or elsewhere, so code
  // behind the request sees a single spelling.
  if (r.profile_id == "reference_to_video") r.profile_id = "character_reference_video";
  // A non-blank value on the node wins over the keys, and a blank one counts as not set. A node
  // pinned to "pinned" keeps that provider even when the input asks for "asked".
  const auto pin = [&](const Text& own, std::initializer_list<std::string_view> keys) -> Text {
    if (auto p = expr::non_blank(own ? std::optional<std::string_view>(*own) : std::nullopt))
      return p;
    return lookup(keys);
  };
  r.provider_id = pin(node.provider_id, {"providerId", "provider_id"});
  r.binding_id = pin(node.binding_id, {"bindingId", "binding_id"});
  r.execution_target_id =
      pin(node.execution_target_id, {"executionTargetId", "execution_target_id"});
  r.route_id = pin(node.route_id, {"routeId", "route_id"});
  r.model_id = lookup({"modelId", "model_id"});
  r.offer_id = lookup({"offerId", "offer_id", "preferredOfferId", "preferred_offer_id"});
  r.media_source_kind = lookup({"mediaSourceKind", "media_source_kind"});
  r.negative_prompt = lookup({"negativePrompt", "negative_prompt"});
  r.run_id = std::string(run_id);
  r.role_id = role_id;
  r.project_id = project_id;
  r.working_directory = lookup({"cwd", "workingDirectory", "working_directory"});

  auto& o = r.output;
  o.aspect_ratio = lookup({"aspectRatio", "aspect_ratio"});
  o.resolution = lookup({"resolution"});
  o.size = lookup({"size"});
  o.quality = lookup({"quality"});
  // These readers do not convert: 5.5 under the first key is passed over for a 4 under the second,
  // while -1 or the text "5" leaves the field absent.
  o.duration_seconds = expr::node_input_u32(node, input, {"durationSeconds", "duration_seconds"});
  o.count = expr::node_input_u32(node, input, {"count"});
  o.watermark = expr::node_input_bool(node, input, {"watermark"});
  o.return_last_frame =
      expr::node_input_bool(node, input, {"returnLastFrame", "return_last_frame"});
  o.audio_output = expr::node_input_bool(node, input, {"audioOutput", "audio_output"});

  // References: an explicit list decides (first key found, input before metadata).
  const json::value* explicit_refs =
      first_present(in, {"references", "mediaReferences", "media_references"});
  if (!explicit_refs)
    explicit_refs = first_present(meta, {"references", "mediaReferences", "media_references"});
  // Presence of the key decides, not its content. A value that is not a list, null included, fails
  // the build, and the frame path keys are not consulted even if they are well formed.
  if (explicit_refs) {
    auto refs = read_references(*explicit_refs);
    if (!refs) return std::unexpected("Invalid media references: " + refs.error());
    // An empty list leaves the references absent, yet it still keeps the frame path keys from
    // being used.
    if (!refs->empty()) r.references = std::move(*refs);
  } else {
    // Without a list, up to three image references are made from single keys, in this fixed order.
    // The key itself becomes the reference id, so a first frame is listed as "firstFramePath" with
    // the role "first_frame".
    std::vector<caps::MediaGenerationReferenceInput> refs;
    for (auto [key, role] :
         {std::pair<std::string_view, std::string_view>{"firstFramePath", "first_frame"},
          {"lastFramePath", "last_frame"},
          {"referenceImagePath", "reference_image"}}) {
      auto value = lookup({key});
      if (!value) continue;
      caps::MediaGenerationReferenceInput ref;
      ref.kind = "image";
      ref.role = std::string(role);
      ref.ref_id = std::string(key);
      if (value->starts_with("http://") || value->starts_with("https://") ||
          value->starts_with("nuvra://"))
        ref.url = *value;
      else
        ref.path = value->starts_with("file://") ? value->substr(7) : *value;
      refs.push_back(std::move(ref));
    }
    if (!refs.empty()) r.references = std::move(refs);
  }

  // Customization.
  std::optional<caps::MediaGenerationCustomization> custom;
  const json::value* read =
      first_present(in, {"customizations", "mediaCustomizations", "media_customizations"});
  // The metadata is asked for one spelling only, and only when the input has none of the three
  // keys. An unreadable value in the input therefore still hides the one in the metadata.
  if (!read && meta) read = meta->if_contains("customizations");
  if (read) custom = read_customization(*read);
  // Taken before the fallbacks below fill anything in: a readable but empty object still yields a
  // customization, whereas with none read one is made only if a fallback found something.
  const bool was_read = custom.has_value();
  caps::MediaGenerationCustomization c = custom.value_or(caps::MediaGenerationCustomization{});
  // The fallbacks fill gaps only; a style or mode that was read stays as it is.
  if (!c.style_preset) c.style_preset = lookup({"stylePreset", "style_preset"});
  // The spellings for editing an image become the one mode "image-to-image". Any other value, such
  // as "text_to_image", leaves the mode absent.
  if (!c.mode && node.capability_id == "image.generate") {
    const auto mode = lookup({"mediaInputMode", "profileId", "generationMode"});
    if (mode == "image_edit" || mode == "image_to_image" || mode == "image-to-image")
      c.mode = "image-to-image";
  }
  // The seed needs no test of its own: only read_customization sets it, and then was_read is
  // already true.
  if (was_read || c.style_preset || c.brand_palette || c.mode || c.provider_overrides)
    r.customization = std::move(c);

  r.output_directory = lookup({"outputDirectory", "output_directory"});
  r.output_file_name = lookup({"outputFileName", "output_file_name", "fileName"});
  // A pattern is looked at only when no file name was given outright, so "given.png" wins over any
  // pattern.
  if (!r.output_file_name) {
    if (auto pattern = lookup({"namingPattern", "naming_pattern"})) {
      const std::string sku = json_object_first_string_of_keys(input, {"sku"}).value_or(node.id);
      std::string slot;
      if (auto s = json_object_first_string_of_keys(node.metadata, {"slot"})) {
        slot = *s;
      } else {
        // The last part of the id is the slot when it is all digits: "shot_03" gives "03", and
        // "shot_final" gives "item". An id without an underscore is tested whole, so "hero" gives
        // "item" and "12" gives "12".
        const auto cut = node.id.rfind('_');
        const std::string tail = cut == std::string::npos ? node.id : node.id.substr(cut + 1);
        slot = ascii_digits(tail) ? tail : "item";
      }
      std::string name = *pattern;
      // Placeholders other than these four stay in the name as written. For the node "shot_03"
      // without a sku, "{{sku}}-{{slot}}" becomes "shot_03-03".
      replace_all(name, "{{sku}}", sku);
      replace_all(name, "{{slot}}", slot);
      replace_all(name, "{{nodeId}}", node.id);
      replace_all(name, "{{runId}}", run_id);
      // A pattern that comes out blank sets no name at all, rather than an empty one.
      if (auto t = trim(name); !t.empty()) r.output_file_name = std::string(t);
    }
  }
  return r;
}

// Takes the output by value and hands it back, unchanged for other capabilities and for an output
// that is not an object. For "image.generate", {"artifactPath":"/p","artifactId":"a"} gains
// "imagePath":"/p" and "imageArtifact":"a". A key of that name already there is overwritten, and a
// missing source value is written as null.
json::value add_media_output_aliases(std::string_view capability_id, json::value output) {
  std::string_view word;
  if (capability_id == "image.generate")
    word = "image";
  else if (capability_id == "video.generate")
    word = "video";
  else
    return output;
  auto* o = output.if_object();
  if (!o) return output;
  const auto copy = [&](std::string_view key) {
    const auto* v = o->if_contains(key);
    return v ? *v : json::value(nullptr);
  };
  // Both values are copied out before either key is added, because adding a key can move the
  // object's members and leave pointers into it dangling.
  json::value path = copy("artifactPath");
  json::value id = copy("artifactId");
  (*o)[fmt::format("{}Path", word)] = std::move(path);
  (*o)[fmt::format("{}Artifact", word)] = std::move(id);
  return output;
}

}  // namespace nuvra::commands::workflow
