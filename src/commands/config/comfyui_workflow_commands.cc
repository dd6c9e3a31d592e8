/*
 * Inspects, saves, lists and removes ComfyUI workflows that a user imports as image models of the
 * "comfyui" provider. A saved workflow lives in two places tied by a digest: a JSON file in the
 * workflow folder and a recipe in the provider settings. Saving writes the file first and the
 * settings second, and a failure in between takes the file away again unless stored settings name
 * it. Saving and removing both load the service, build a full new model list and hand it to one
 * function that saves it and then clears unreferenced files. Inspecting stores nothing.
 */
#include "commands/config/comfyui_workflow_commands.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "commands/config/app_config.h"
#include "commands/config/comfyui_model_discovery.h"
#include "commands/config/comfyui_models.h"
#include "commands/config/comfyui_workflows.h"
#include "commands/config/config_json.h"
#include "commands/config/media_route_kinds.h"
#include "commands/config/provider_commands.h"
#include "commands/config/provider_policy.h"
#include "invoke/handler_frame.h"
#include "storage_plane/roots.h"
#include "utils/http_client/http_client.h"
#include "utils/json_members.h"
#include "utils/json_reader.h"
#include "utils/record_reread.h"
#include "utils/text.h"

namespace nuvra::commands::config {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using invoke::json_arg;

const bj::value* comfyui_settings(const bj::value& document) {
  return find_path(document, {"models", "providers", "comfyui"});
}

// `text`, when given, is the stored text of the entry; a model that names a key twice there
// reads as one that does not read at all.
ModelConfig model_of(const bj::value& entry, std::optional<std::string_view> text) {
  // A model that does not read is not dropped: it comes back with its id, and the id as its name.
  // The list is written back as a whole on each save, so dropping it here would delete it from the
  // settings.
  if (auto read = from_json_value_or_doubled_text<ModelConfig>(entry, text)) return *read;
  ModelConfig model;
  if (const auto* o = entry.if_object()) {
    if (const auto* id = o->if_contains("id"); id && id->is_string()) model.id = id->get_string();
    model.name = model.id;
  }
  return model;
}

// The models the stored ComfyUI settings list, each read from the document's text when that
// names a key twice in it.
std::vector<ModelConfig> stored_models(const bj::object& settings) {
  std::vector<ModelConfig> models;
  const auto* list = settings.if_contains("models");
  if (!list || !list->is_array()) return models;
  const std::optional<std::string> text =
      stored_config_member_text_if_doubled(*list, "models", {"providers", "comfyui", "models"});
  for (std::size_t i = 0; i < list->get_array().size(); ++i) {
    // Exactly one model per list element, in order; the index also picks the matching element of
    // the stored text.
    models.push_back(model_of(list->get_array()[i], json::element_text_at(text, i)));
  }
  return models;
}

// What one command works on, read once at its start. `settings` points into `document`, so it is
// valid only as long as that is, and a copy of this struct would still point into the source's
// document. Move it or refer to it.
struct ComfyUiService {
  bj::value document;
  const bj::object* settings = nullptr;
  std::string base_url;
  std::optional<std::string> api_key;
  std::vector<ModelConfig> models;
};

// Fails only when the settings do not load or have no ComfyUI object. A missing address is left
// empty, and a blank key counts as no key.
Result<ComfyUiService> load_comfyui_service() {
  ComfyUiService service;
  NUVRA_TRY_ASSIGN(service.document, load_app_config(true));
  const bj::value* settings = comfyui_settings(service.document);
  if (!settings || !settings->is_object()) {
    return fail("comfyui_not_saved: 请先在设置 → 本地能力里测试并保存 ComfyUI。");
  }
  service.settings = &settings->get_object();
  if (const auto* url = service.settings->if_contains("baseUrl"); url && url->is_string()) {
    service.base_url = url->get_string();
  }
  if (const auto* key = service.settings->if_contains("apiKey"); key && key->is_string() &&
                                                                !is_blank(key->get_string())) {
    service.api_key = std::string(trim(std::string_view(key->get_string())));
  }
  service.models = stored_models(*service.settings);
  return service;
}

// The stored recipes of the given models, by model id.
std::map<std::string, bj::value> stored_recipes(const bj::object& settings,
                                                const std::vector<ModelConfig>& models) {
  std::map<std::string, bj::value> specs;
  // `find_path` takes a value and not an object, hence the copy. The recipes are copied out of it
  // in turn, so the result does not depend on it.
  const bj::value settings_value(settings);
  for (const ModelConfig& model : models) {
    if (!comfyui_model_needs_spec(model.id)) continue;
    const std::string kind(media_kind_for_model_id(model.id));
    // A model that needs a recipe but has none stored is left out without an error; the save is
    // what refuses it.
    if (const auto* spec = find_path(settings_value, {"media", kind, "modelSpecs", model.id})) {
      specs.emplace(model.id, *spec);
    }
  }
  return specs;
}

// The digests name the files that must stay. Several recipes can share one digest when the same
// workflow was saved more than once, and the file stays as long as one of them remains.
std::set<std::string> referenced_digests(const std::map<std::string, bj::value>& specs) {
  std::set<std::string> keep;
  for (const auto& [model_id, spec] : specs) {
    if (const auto* digest = find_path(spec, {"workflow", "digest"}); digest && digest->is_string()) {
      keep.emplace(digest->get_string());
    }
  }
  return keep;
}

// Saves the ComfyUI provider with these models and recipes, then removes every workflow file
// the saved recipes no longer name. After a failed save the files the stored provider names
// stay, and only those.
Status save_comfyui_models(const ComfyUiService& service, std::vector<ModelConfig> models,
                           std::map<std::string, bj::value> specs) {
  bj::object map;
  // Copies each recipe, because `specs` is needed again after the save to work out which files to
  // keep.
  for (auto& [model_id, spec] : specs) map[model_id] = spec;
  SaveProviderInput save;
  save.provider_name = "comfyui";
  save.base_url = service.base_url;
  save.api_type = "openai-completions";
  save.models = std::move(models);
  // An empty map would read as recipes for no selected model, which the save refuses; without
  // it the save keeps the stored specs of the remaining models, which is the same map.
  if (!map.empty()) save.extra_config = bj::object{{"comfyuiModels", std::move(map)}};
  // The files are cleared only once the outcome is known. Clearing before the save could delete a
  // file that the stored settings still name if the save then failed.
  if (Result<std::string> saved = save_provider(save); !saved) {
    clean_comfyui_workflow_folder(
        comfyui_workflows_dir(), referenced_digests(stored_recipes(*service.settings, service.models)));
    return std::unexpected(saved.error());
  }
  clean_comfyui_workflow_folder(comfyui_workflows_dir(), referenced_digests(specs));
  return ok();
}

// An id that is not in the list is no error by itself: the same models are saved again.
Status remove_body(const std::string& id) {
  NUVRA_TRY_LET(ComfyUiService service, load_comfyui_service());
  std::vector<ModelConfig> remaining;
  for (const ModelConfig& model : service.models) {
    if (model.id != id) remaining.push_back(model);
  }
  // Reads recipes for the remaining models only. The removed workflow's digest is therefore no
  // longer named, unless another recipe shares it, and its file goes when the save has succeeded.
  std::map<std::string, bj::value> specs = stored_recipes(*service.settings, remaining);
  return save_comfyui_models(service, std::move(remaining), std::move(specs));
}

// The server's node catalogue; nothing on any failure, and nothing without a request when the
// address is not one a ComfyUI server may have.
std::optional<bj::value> fetch_object_info(const ComfyUiService& service) {
  if (!classify_provider_endpoint_url("comfyui", service.base_url)) return std::nullopt;
  utils::http_client::HttpRequest request;
  // Trims the address and strips the trailing slashes so that the request path starts with a
  // single one.
  std::string base(trim(service.base_url));
  while (base.ends_with('/')) base.pop_back();
  request.url = base + "/object_info";
  request.connect_timeout = std::chrono::seconds(4);
  request.timeout = std::chrono::seconds(20);
  if (service.api_key) request.headers.emplace_back("Authorization", "Bearer " + *service.api_key);
  // 64 << 20 is 67,108,864, the size limit for the reply. A reply cut off there is refused below,
  // because half a catalogue would make installed parts look missing. Redirects are refused as
  // well.
  const utils::http_client::HttpReply reply = utils::http_client::fetch(request, 64 << 20);
  if (reply.failure || reply.status < 200 || reply.status > 299 || reply.body_truncated ||
      reply.redirect_url) {
    return std::nullopt;
  }
  Result<bj::value> parsed = json::parse(reply.body);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// The workflow is parsed before the settings are read, so a bad workflow is reported even when no
// ComfyUI service is saved. A good one still needs a saved service.
Result<WorkflowInspection> inspect_body(const std::string& workflow,
                                        const std::optional<std::string>& name) {
  NUVRA_TRY_LET(ComfyUiNodeMap nodes, parse_comfyui_api_workflow(workflow));
  NUVRA_TRY_LET(ComfyUiSlotDetection detection, detect_comfyui_workflow_slots(nodes));
  NUVRA_TRY_LET(ComfyUiService service, load_comfyui_service());
  WorkflowInspection out;
  out.name = name ? std::string(truncate_chars(trim(*name), 60)) : std::string();
  out.node_count = nodes.size();
  out.slots = std::move(detection.slots);
  out.candidates = std::move(detection.candidates);
  out.marked = std::move(detection.marked);
  std::optional<bj::value> catalog = fetch_object_info(service);
  // An unreachable server is not an error. `server_checked` stays false, and the empty lists of
  // missing parts and custom nodes then mean that nothing was compared, not that nothing is
  // missing.
  if (!catalog || !catalog->is_object()) return out;
  out.server_checked = true;
  const std::vector<std::string> types = comfyui_node_types(nodes);
  out.missing = comfyui_workflow_missing_parts(*catalog, types, comfyui_model_file_refs(nodes));
  for (const std::string& type : types) {
    if (is_custom_node(*catalog, type)) out.custom_nodes.push_back(type);
  }
  return out;
}

// The workflow, its slots and its name are checked before anything is written. After that come the
// file, the id, the recipe check and the provider save, in that order, since the id needs the
// digest and the recipe needs the id.
Result<SavedWorkflow> save_body(const SaveWorkflowInput& input) {
  NUVRA_TRY_LET(ComfyUiNodeMap nodes, parse_comfyui_api_workflow(input.workflow));
  NUVRA_TRY(validate_comfyui_workflow_slots(nodes, input.slots));
  NUVRA_TRY_LET(std::string name, validate_comfyui_workflow_name(input.name));
  NUVRA_TRY_LET(std::string digest, store_imported_comfyui_workflow(
                                        comfyui_workflows_dir(), comfyui_workflow_canonical_bytes(nodes)));
  // From here on a failure removes the file again unless the stored provider names it.
  auto drop_orphan = [&](Error error) -> Result<SavedWorkflow> {
    // Loads the settings afresh, because this also runs when the service could not be loaded. The
    // same workflow may have been saved earlier under another id, and its file must then survive
    // this failure.
    bj::value document = load_app_config(true).value_or(bj::value(bj::object()));
    std::set<std::string> keep;
    if (const bj::value* settings = comfyui_settings(document); settings && settings->is_object()) {
      keep = referenced_digests(
          stored_recipes(settings->as_object(), stored_models(settings->as_object())));
    }
    if (!keep.contains(digest)) {
      std::error_code ignored;
      // An error from the removal is dropped so that the caller gets the error that caused it.
      fs::remove(comfyui_workflows_dir() / (digest + ".json"), ignored);
    }
    return std::unexpected(std::move(error));
  };
  Result<ComfyUiService> loaded = load_comfyui_service();
  if (!loaded) return drop_orphan(loaded.error());
  const ComfyUiService& service = *loaded;
  std::optional<std::size_t> replaced_at;
  std::string slug;
  // A replacement must name an imported workflow that is still in the list; a built-in model's id
  // is refused here.
  if (input.replace_id) {
    auto at = std::find_if(service.models.begin(), service.models.end(),
                           [&](const ModelConfig& m) { return m.id == *input.replace_id; });
    if (!parse_comfyui_workflow_model_id(*input.replace_id) || at == service.models.end()) {
      return drop_orphan(Error("comfyui_workflow_invalid: 要替换的工作流已经不在了。"));
    }
    replaced_at = static_cast<std::size_t>(at - service.models.begin());
    // The replaced workflow keeps its slug, so its id changes only with the number of images:
    // "workflow-image-1:cat" with two image slots becomes "workflow-image-2:cat".
    slug = input.replace_id->substr(input.replace_id->find(':') + 1);
  } else {
    const std::string first = comfyui_workflow_slug(name, digest);
    slug = first;
    // Tries the plain slug, then "-2", "-3" and so on, each time built from the first slug and not
    // from the last try. The comparison starts at the colon, so a slug is unique across all image
    // counts.
    for (int counter = 2;; ++counter) {
      const bool clash = std::any_of(service.models.begin(), service.models.end(),
                                     [&](const ModelConfig& m) { return m.id.ends_with(":" + slug); });
      if (!clash) break;
      // A slug at its 48 characters gives up the end of its name part for the suffix.
      const std::string suffix = "-" + std::to_string(counter);
      std::string base = first;
      if (base.size() + suffix.size() > 48) {
        const std::string tail = base.substr(base.size() - 9);  // "-" and the digest's 8
        // With a 48-character slug and the suffix "-2" this keeps 48 - 2 - 9 = 37 characters of
        // the name part; 37 + 9 + 2 is 48 again. Dashes left at the cut are then removed, since
        // the tail brings its own.
        base = base.substr(0, 48 - suffix.size() - tail.size());
        while (!base.empty() && base.back() == '-') base.pop_back();
        base += tail;
      }
      slug = base + suffix;
    }
  }
  UserWorkflow record{slug, name, digest, input.slots, comfyui_node_types(nodes),
                      comfyui_model_file_refs(nodes)};
  const std::string model_id = comfyui_workflow_model_id(input.slots.images.size(), slug);
  ComfyUiModelSpec spec;
  spec.kind = "user_workflow_v1";
  spec.workflow = std::move(record);
  // Runs the same check that the provider save applies, before any settings are touched.
  if (Status valid = validate_comfyui_model_recipe(spec, model_id); !valid) {
    return drop_orphan(valid.error());
  }
  std::vector<ModelConfig> models;
  // Leaves out the entry being replaced and any entry that already has the new id, so the id
  // appears once in the new list.
  for (const ModelConfig& model : service.models) {
    if (model.id != model_id && (!input.replace_id || model.id != *input.replace_id)) {
      models.push_back(model);
    }
  }
  ModelConfig entry;
  entry.id = model_id;
  entry.name = name;
  entry.api = "openai-completions";
  entry.input = {"text"};
  // The old entry is gone from `models`, so its old index is now the gap it left. Replacing b in
  // a, b, c leaves a, c, and inserting at 1 gives a, new, c. If the old entry was the last one,
  // the index equals the size and the new one is appended.
  if (replaced_at && *replaced_at < models.size()) {
    models.insert(models.begin() + static_cast<std::ptrdiff_t>(*replaced_at), std::move(entry));
  } else {
    models.push_back(std::move(entry));
  }
  std::map<std::string, bj::value> specs = stored_recipes(*service.settings, service.models);
  // The old recipe has to go, because its id may no longer be among the models and a recipe
  // without a selected model makes the save fail. If the id is unchanged, the next line puts the
  // new recipe in its place.
  if (input.replace_id) specs.erase(*input.replace_id);
  specs[model_id] = comfyui_model_spec_to_json(spec);
  if (Status saved = save_comfyui_models(service, std::move(models), std::move(specs)); !saved) {
    return drop_orphan(saved.error());
  }
  return SavedWorkflow{model_id, name};
}

}  // namespace

Result<std::vector<ComfyUiWorkflowSummary>> list_comfyui_workflows() {
  NUVRA_TRY_LET(bj::value document, load_app_config(true));
  std::vector<ComfyUiWorkflowSummary> out;
  // Settings without a ComfyUI entry give a null pointer here, which reads as no workflows; the
  // list is then empty and not an error.
  for (const auto& [id, spec] : read_comfyui_model_specs(comfyui_settings(document))) {
    // The recipe check has made sure it is an imported workflow with its record.
    out.push_back({id, spec.workflow->name});
  }
  return out;
}

Result<WorkflowInspection> inspect_comfyui_workflow(const std::string& workflow,
                                                    const std::optional<std::string>& name) {
  return inspect_body(workflow, name);
}

Result<SavedWorkflow> save_comfyui_workflow(const SaveWorkflowInput& input) {
  return save_body(input);
}

// The form of the id is checked first, so this command cannot remove a built-in model from the
// provider.
Status remove_comfyui_workflow(const std::string& id) {
  if (!parse_comfyui_workflow_model_id(id)) {
    return fail("comfyui_workflow_invalid: 这不是导入的工作流。");
  }
  return remove_body(id);
}

// `keep` holds digests, not model ids or file names.
void clean_comfyui_workflow_files(const std::vector<std::string>& keep) {
  clean_comfyui_workflow_folder(comfyui_workflows_dir(), {keep.begin(), keep.end()});
}

// Each `json_arg` is matched to a parameter of the function by position, so their order must
// follow its signature. The first registration that fails ends the rest and its error is returned.
invoke::CommandFamily comfyui_workflow_command_family() {
  return invoke::CommandFamily{
      .name = "comfyui workflows",
      .register_commands = [](invoke::CommandTable& table) -> Status {
        NUVRA_TRY(invoke::add_blocking_command(table, "comfyui_workflow_list",
                                               "comfyui_workflow_list", list_comfyui_workflows));
        NUVRA_TRY(invoke::add_blocking_command(table, "comfyui_workflow_remove",
                                               "comfyui_workflow_service", remove_comfyui_workflow,
                                               json_arg<std::string>("id")));
        NUVRA_TRY(invoke::add_blocking_command(
            table, "comfyui_workflow_inspect", "comfyui_workflow_service", inspect_comfyui_workflow,
            json_arg<std::string>("workflow"), json_arg<std::optional<std::string>>("name")));
        return invoke::add_blocking_command(table, "comfyui_workflow_save",
                                            "comfyui_workflow_store", save_comfyui_workflow,
                                            json_arg<SaveWorkflowInput>("input"));
      },
      .states = {}};
}

}  // namespace nuvra::commands::config
