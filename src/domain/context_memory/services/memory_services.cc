// The context memory behind the triage store interface and the run summary.
#include "domain/context_memory/services/memory_services.h"

#include <boost/json.hpp>

#include "domain/context_memory/memory_store.h"
#include "domain/context_memory/memory_writes.h"
#include "utils/json_writer.h"

namespace nuvra::domain::context_memory {

namespace bj = boost::json;
namespace ex = execution;

namespace {

// Turns records from triage and connection sync into puts on records.json, and passes run
// summaries on to their own writer, both through a handle without user scope. The content of an
// incoming record is free-form JSON, so the two readers here answer a missing key or a wrong type
// with an empty result instead of an error. The mapping builds on them, falling back from the
// content to the record's scope ids or kind, and the store object only adds the write and hands
// back its status.
std::vector<std::string> texts_of(const bj::object* content, std::string_view key) {
  std::vector<std::string> out;
  if (content == nullptr) return out;
  const bj::value* list = content->if_contains(key);
  if (list == nullptr || !list->is_array()) return out;
  for (const bj::value& v : list->as_array()) {
    if (v.is_string()) out.emplace_back(v.as_string());
  }
  return out;
}

// With `inner` given it looks one level down, so "decision" and "summary" read the summary inside
// the decision object. An outer value that is not an object gives nothing.
std::optional<std::string> text_at(const bj::object* content, std::string_view key,
                                   std::string_view inner = {}) {
  if (content == nullptr) return std::nullopt;
  const bj::value* v = content->if_contains(key);
  if (v != nullptr && !inner.empty()) {
    v = v->is_object() ? v->as_object().if_contains(inner) : nullptr;
  }
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string(v->as_string());
}

class RecordStore final : public ex::ContextMemoryStore {
 public:
  Status remember_context_record(const ex::ContextMemoryRecord& record) override {
    NUVRA_TRY(put_memory_record(unscoped_context_memory_store(context_memory_records_path()),
                                put_input_of(record)));
    return ok();
  }
};

}  // namespace

NuvraContextMemoryPutInput put_input_of(const ex::ContextMemoryRecord& record) {
  const bj::object* content = record.content.is_object() ? &record.content.as_object() : nullptr;
  const ex::TriggerEventScope& s = record.scope;
  NuvraContextMemoryPutInput put;
  put.id = record.id;
  put.record_kind = record.kind;
  put.title = record.title;
  put.namespaces = texts_of(content, "scopes");
  // Scopes listed in the content replace the scope ids altogether; the two are not merged.
  // Otherwise the order of the calls below decides the primary namespace: project p1 with run r1
  // is filed under "project:p1".
  if (put.namespaces.empty()) {
    auto add = [&](const char* prefix, const std::optional<std::string>& id) {
      // An empty id would leave a bare prefix such as "org:" as a namespace.
      if (id && !id->empty()) put.namespaces.push_back(prefix + *id);
    };
    add("org:", s.company_id);
    add("project:", s.project_id);
    add("role:", s.role_id);
    add("workflow:", s.workflow_id);
    add("run:", s.run_id);
    add("connection:", s.connection_instance_id);
  }
  // A record that names no scope at all is filed under its own kind.
  put.primary_namespace = put.namespaces.empty() ? "system:" + record.kind : put.namespaces.front();
  // The last resort is the whole content written as JSON, so content without either text still
  // gets a summary.
  put.summary = text_at(content, "body")
                    .or_else([&] { return text_at(content, "decision", "summary"); })
                    .value_or(json::write(record.content));
  put.keywords = texts_of(content, "tags");
  NuvraContextMemorySourceRefs refs;
  refs.company_id = s.company_id;
  refs.project_id = s.project_id;
  refs.role_id = s.role_id;
  refs.workflow_id = s.workflow_id;
  refs.run_id = s.run_id;
  refs.scheduled_task_id = s.scheduled_task_id;
  refs.scheduled_task_run_id = s.scheduled_task_run_id;
  refs.connection_instance_id = s.connection_instance_id;
  refs.grant_id = s.grant_id;
  put.source_refs = refs;
  bj::object meta;
  if (content != nullptr) {
    if (const bj::value* m = content->if_contains("metadata"); m != nullptr && m->is_object()) {
      meta = m->as_object();
    } else {
      // Without a metadata object, the content itself is kept as metadata.
      meta = *content;
    }
    // Set after the copy, so a text "source" in the content wins over one inside the metadata.
    if (auto source = text_at(content, "source")) meta["source"] = *source;
  }
  put.metadata = std::move(meta);
  put.searchable = true;
  return put;
}

ex::ContextMemoryStore& context_memory_record_store() {
  // Built on the first call and kept until the process ends, so callers may hold on to the
  // reference.
  static RecordStore store;
  return store;
}

Status remember_run_summary(const workflow::WorkflowRunSummaryInput& input) {
  NUVRA_TRY(remember_workflow_run_summary(
      unscoped_context_memory_store(context_memory_records_path()), input));
  return ok();
}

}  // namespace nuvra::domain::context_memory
