/*
 * Assembles one JSON snapshot of recent work, pending approvals, runtime state and access, and
 * registers the commands of the quick entry. quick_entry_snapshot first fills a QuickEntryLists,
 * because the suggestions and the surface tools are both picked from its leading entries, and only
 * then moves the lists into the answer. Projects, approvals and artifacts are sorted newest first,
 * so index 0 is the latest of those collected. A failed project, run, approval or artifact query
 * fails the whole snapshot, while failed assistant and connection listings merely leave their
 * lists empty.
 */
#include "commands/quick_entry/quick_entry_snapshot.h"

#include <algorithm>
#include <array>
#include <set>
#include <span>

#include <boost/json.hpp>

#include "commands/quick_entry/capture_note.h"
#include "commands/quick_entry/quick_entry_ask.h"
#include "commands/quick_entry/quick_entry_image.h"
#include "commands/quick_entry/quick_entry_sends.h"
#include "commands/quick_entry/run_target.h"
#include "commands/quick_entry/send_to_assistant.h"
#include "commands/service/service_commands.h"
#include "desktop_lifecycle/background_notice.h"
#include "domain/browser_extension/page_snapshots.h"
#include "domain/company/approval_records.h"
#include "domain/company/company_service.h"
#include "domain/company/manifest_publication.h"
#include "domain/company/records.h"
#include "domain/connectors/store/connection_store.h"
#include "domain/live_artifacts/store.h"
#include "domain/nuvra_link/readiness_words.h"
#include "domain/personal_agents/residents.h"
#include "domain/workflow/run_operations.h"
#include "domain/workflow/run_records.h"
#include "invoke/handler_frame.h"
#include "runtime/desktop_observation/desktop_observation.h"
#include "storage/app_database.h"
#include "storage/read_only_guard.h"
#include "utils/json_writer.h"
#include "utils/product_version.h"
#include "utils/record.h"
#include "utils/text.h"

namespace nuvra::commands::quick_entry {

namespace {

namespace bj = boost::json;

// What the companion shows of a claimed notice, keys in this order.
struct CompanionNotice {
  std::string id;
  std::string title;
  std::string body;
};
NUVRA_RECORD(CompanionNotice, "CompanionNotice", field("id", &T::id), field("title", &T::title),
             field("body", &T::body))

constexpr std::array<std::string_view, 9> kLanguages = {"en", "zh", "ja", "ko", "fr",
                                                        "de", "es", "pt", "vi"};

// One text for each language, found by position: texts[i] belongs to kLanguages[i]. Reordering or
// extending kLanguages means changing each row here and the templates below in step.
struct LabelRow {
  std::string_view key;
  std::array<std::string_view, 9> texts;
};
// A row with fewer than nine texts still compiles; the places left over become empty strings and
// would show up as blank labels.
constexpr LabelRow kLabels[] = {
    {"capture_label",
     {"Capture current context", "归集当前上下文", "現在のコンテキストを取り込む",
      "현재 컨텍스트 캡처", "Capturer le contexte actuel", "Aktuellen Kontext erfassen",
      "Capturar contexto actual", "Capturar contexto atual", "Thu gom ngữ cảnh hiện tại"}},
    {"capture_badge",
     {"Capture", "归集", "取込", "캡처", "Capturer", "Erfassen", "Capturar", "Capturar",
      "Thu gom"}},
    {"capture_browser_detail",
     {"Capture the latest page, clipboard, or files", "归集最近网页、剪贴板或文件",
      "最近のページ、クリップボード、ファイルを取り込む", "최근 페이지, 클립보드 또는 파일 캡처",
      "Capturer la dernière page, le presse-papiers ou les fichiers",
      "Letzte Seite, Zwischenablage oder Dateien erfassen",
      "Capturar la última página, portapapeles o archivos",
      "Capturar a página recente, área de transferência ou arquivos",
      "Thu gom trang gần đây, bảng tạm hoặc tệp"}},
    {"capture_default_detail",
     {"Capture page summary, clipboard, or files", "归集网页摘要、剪贴板或文件",
      "ページ要約、クリップボード、ファイルを取り込む", "페이지 요약, 클립보드 또는 파일 캡처",
      "Capturer le résumé de page, le presse-papiers ou les fichiers",
      "Seitenzusammenfassung, Zwischenablage oder Dateien erfassen",
      "Capturar resumen de página, portapapeles o archivos",
      "Capturar resumo da página, área de transferência ou arquivos",
      "Thu gom tóm tắt trang, bảng tạm hoặc tệp"}},
    {"generic_capture_label",
     {"Capture context", "归集上下文", "コンテキストを取り込む", "컨텍스트 캡처",
      "Capturer le contexte", "Kontext erfassen", "Capturar contexto", "Capturar contexto",
      "Thu gom ngữ cảnh"}},
    {"generic_capture_detail",
     {"Capture the current context into a project", "把当前内容归集到项目",
      "現在の内容をプロジェクトに保存", "현재 내용을 프로젝트에 저장",
      "Enregistrer le contexte actuel dans un projet", "Aktuellen Kontext in ein Projekt speichern",
      "Guardar el contexto actual en un proyecto", "Salvar o contexto atual em um projeto",
      "Lưu ngữ cảnh hiện tại vào dự án"}},
    {"run_label",
     {"Start a workflow", "启动工作流", "ワークフローを開始", "워크플로 시작",
      "Démarrer un workflow", "Workflow starten", "Iniciar workflow", "Iniciar workflow",
      "Khởi chạy workflow"}},
    {"run_detail",
     {"Pick and start a Flow or Capability", "选择并启动一个 Flow 或 Capability",
      "Flow または Capability を選んで開始", "Flow 또는 Capability를 선택해 시작",
      "Choisir et lancer un Flow ou une Capability", "Flow oder Capability auswählen und starten",
      "Elegir e iniciar un Flow o Capability", "Escolher e iniciar um Flow ou Capability",
      "Chọn và chạy một Flow hoặc Capability"}},
    {"run_badge",
     {"Run", "运行", "実行", "실행", "Exécuter", "Starten", "Ejecutar", "Executar", "Chạy"}},
    {"running_badge",
     {"Running", "运行中", "実行中", "실행 중", "En cours", "Läuft", "En ejecución", "Em execução",
      "Đang chạy"}},
    {"approval_label",
     {"Review pending approval", "处理待确认", "承認待ちを確認", "대기 중인 승인 검토",
      "Vérifier l’approbation en attente", "Ausstehende Freigabe prüfen",
      "Revisar aprobación pendiente", "Revisar aprovação pendente", "Xem phê duyệt đang chờ"}},
    {"approval_badge",
     {"Approval", "待确认", "承認", "승인", "Validation", "Freigabe", "Aprobación", "Aprovação",
      "Phê duyệt"}},
    {"pending_approval",
     {"Pending approval", "待确认动作", "承認待ちアクション", "대기 중인 승인",
      "Validation en attente", "Ausstehende Freigabe", "Aprobación pendiente", "Aprovação pendente",
      "Phê duyệt đang chờ"}},
    {"project_badge",
     {"Project", "项目", "プロジェクト", "프로젝트", "Projet", "Projekt", "Proyecto", "Projeto",
      "Dự án"}},
    {"artifact_badge",
     {"Artifact", "交付", "成果物", "산출물", "Livrable", "Artefakt", "Entrega", "Entrega",
      "Sản phẩm"}},
};

// A sentence with a name in it, cut in two around the name, since languages place the verb
// differently. The pairs follow the order of kLanguages.
struct Template {
  std::array<std::pair<std::string_view, std::string_view>, 9> parts;  // before, after
};
// The three opening braces belong to the struct, the std::array and the plain array inside it.
constexpr Template kRecentProjectCapture = {{{
    {"Capture into recent project: ", ""},
    {"归集到最近项目：", ""},
    {"最近のプロジェクトに取り込む：", ""},
    {"최근 프로젝트에 캡처: ", ""},
    {"Capturer dans le projet récent : ", ""},
    {"In aktuelles Projekt erfassen: ", ""},
    {"Capturar en proyecto reciente: ", ""},
    {"Capturar no projeto recente: ", ""},
    {"Thu gom vào dự án gần đây: ", ""},
}}};
constexpr Template kContinueRun = {{{
    {"Continue: ", ""},
    {"继续：", ""},
    {"続ける：", ""},
    {"계속: ", ""},
    {"Continuer : ", ""},
    {"Fortsetzen: ", ""},
    {"Continuar: ", ""},
    {"Continuar: ", ""},
    {"Tiếp tục: ", ""},
}}};
// Japanese, Korean and German put the verb after the name, so their first half is empty and the
// second begins with a blank.
constexpr Template kOpen = {{{
    {"Open ", ""},
    {"打开 ", ""},
    {"", " を開く"},
    {"", " 열기"},
    {"Ouvrir ", ""},
    {"", " öffnen"},
    {"Abrir ", ""},
    {"Abrir ", ""},
    {"Mở ", ""},
}}};

// An unknown language falls back to index 0, English, so the result is a valid index into each
// nine-entry table.
std::size_t language_index(std::string_view language) {
  for (std::size_t i = 0; i < kLanguages.size(); ++i) {
    if (kLanguages[i] == language) return i;
  }
  return 0;
}

// With kOpen and the name "Atlas", "en" gives "Open Atlas" and "de" gives "Atlas öffnen". The
// blanks are part of the table texts; none are added here.
std::string fill(const Template& t, std::string_view language, std::string_view text) {
  const auto& [before, after] = t.parts[language_index(language)];
  return std::string(before) + std::string(text) + std::string(after);
}

// The texts that have only an English and a Chinese form.
std::string_view en_zh(std::string_view language, std::string_view en, std::string_view zh) {
  // The other seven languages get the English text, so one answer can mix, say, a French label
  // with an English badge.
  return language == "zh" ? zh : en;
}

// Absent, null and non-string members all come back as nullopt, so callers need no type check of
// their own.
std::optional<std::string> text_member(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->as_string());
}
// Folds an absent member into an empty string. Use text_member where absent and empty must stay
// apart, as for ids that are written as null.
std::string text_of(const bj::object& o, std::string_view key) {
  return text_member(o, key).value_or("");
}

// Lower-cases ASCII letters only, which is enough for the fixed status and kind words it is
// compared with.
std::string normalised(std::string_view s) { return ascii_lowercase(trim(s)); }

// One proposed action. The optional members say where it leads, and those that do not apply stay
// unset.
struct Suggestion {
  std::string id, label, detail, kind, badge, action;
  std::optional<std::string> target_page, target_mode, project_id, artifact_id, run_id, approval_id,
      source_kind;
};
// Writes all thirteen keys each time, with null for an unset target, so a reader can rely on one
// fixed shape.
bj::object suggestion_json(const Suggestion& s) {
  return bj::object{{"id", s.id},
                    {"label", s.label},
                    {"detail", s.detail},
                    {"kind", s.kind},
                    {"badge", s.badge},
                    {"action", s.action},
                    {"targetPage", text_or_null(s.target_page)},
                    {"targetMode", text_or_null(s.target_mode)},
                    {"projectId", text_or_null(s.project_id)},
                    {"artifactId", text_or_null(s.artifact_id)},
                    {"runId", text_or_null(s.run_id)},
                    {"approvalId", text_or_null(s.approval_id)},
                    {"sourceKind", text_or_null(s.source_kind)}};
}

// What a tool acts on: a kind such as "run" or "project", with the id and label of that item.
struct Destination {
  std::string kind;
  std::optional<std::string> id, label;
};
// One action offered for the program in front. The two flags default to false, so a tool built
// without setting them asks for neither permission nor confirmation.
struct SurfaceTool {
  std::string id, label, detail, surface, action, badge, icon;
  bool requires_confirmation = false;
  bool requires_permission = false;
  std::optional<std::string> target_page, target_mode;
  std::optional<Destination> destination;
};
bj::object surface_tool_json(const SurfaceTool& t) {
  // Starts as null and stays so for a tool without a destination; the key is still written.
  bj::value destination = nullptr;
  if (t.destination) {
    destination = bj::object{{"kind", t.destination->kind},
                             {"id", text_or_null(t.destination->id)},
                             {"label", text_or_null(t.destination->label)}};
  }
  return bj::object{{"id", t.id},
                    {"label", t.label},
                    {"detail", t.detail},
                    {"surface", t.surface},
                    {"action", t.action},
                    {"badge", t.badge},
                    {"icon", t.icon},
                    {"requiresConfirmation", t.requires_confirmation},
                    {"requiresPermission", t.requires_permission},
                    {"targetPage", text_or_null(t.target_page)},
                    {"targetMode", text_or_null(t.target_mode)},
                    {"destination", std::move(destination)},
                    {"payload", nullptr}};
}

// The table form of a SurfaceTool, holding views of literals so that the whole table can be
// constexpr.
struct SurfaceRow {
  std::string_view surface, id, label_en, label_zh, detail_en, detail_zh, action, badge_en,
      badge_zh, icon;
  // Filled by position, permission first, while SurfaceTool declares confirmation first. Swapping
  // the two values in a row would still compile.
  bool permission, confirmation;
  std::string_view target_page, target_mode;  // empty: absent
};
// Rows of one surface appear in table order and ahead of the general tools. No surface has more
// than two, which leaves at least four of the six places for the others.
constexpr SurfaceRow kSurfaceRows[] = {
    {"mail", "surface-mail-summarize", "Summarize thread", "总结当前会话",
     "Read the current thread and summarize", "读取当前会话并总结要点", "submit", "Summarize",
     "总结", "envelope.open", true, false, "chat", ""},
    {"mail", "surface-mail-reply", "Draft reply", "起草回复",
     "Draft a reply; confirm before sending", "起草回复，发送前需确认", "submit", "Reply", "回复",
     "arrowshape.turn.up.left", true, true, "chat", ""},
    {"finder", "surface-finder-organize", "Organize selected files", "整理选中文件",
     "Capture the selected files into the project", "把选中的文件归集进项目", "capture", "Capture",
     "归集", "folder", true, false, "projects", "capture"},
    {"finder", "surface-finder-bundle", "Create asset bundle", "打包为项目素材",
     "Turn the current folder into a project asset bundle", "把当前文件夹整理成项目素材包",
     "submit", "Assets", "素材", "shippingbox", true, false, "projects", ""},
    {"editor", "surface-editor-diff", "Explain current diff", "解释当前改动",
     "Read the current diff and explain it", "读取当前改动并解释", "submit", "Explain", "解释",
     "curlybraces.square", true, false, "chat", ""},
    {"editor", "surface-editor-changelog", "Draft changelog", "起草变更说明",
     "Draft a changelog from recent changes", "根据最近改动起草变更说明", "submit", "Draft", "起草",
     "text.append", false, false, "chat", ""},
    {"browser", "surface-browser-capture", "Save page to project", "保存当前网页到项目",
     "Capture the current page into the project", "把当前网页归集成项目素材", "capture", "Capture",
     "归集", "safari", true, false, "projects", "capture"},
    {"browser", "surface-browser-summarize", "Summarize current page", "总结当前网页",
     "Read the current page and summarize it", "读取当前页面并生成摘要", "submit", "Summarize",
     "总结", "doc.text.magnifyingglass", true, false, "chat", ""},
    {"terminal", "surface-terminal-capture", "Capture command context", "归集命令上下文",
     "Capture the current terminal context into the project", "把当前终端上下文归集进项目",
     "capture", "Capture", "归集", "terminal", true, false, "projects", "capture"},
};

// Turns the table's empty text into an unset optional, so it is written as null and not as an
// empty string.
std::optional<std::string> absent_if_empty(std::string_view s) {
  if (s.empty()) return std::nullopt;
  return std::string(s);
}

}  // namespace

// No wish means 6, 0 becomes 1 and 40 becomes 12. The lower bound keeps a page size of zero from
// reaching the run query.
std::uint32_t quick_entry_limit(std::optional<std::uint32_t> wished) {
  return std::clamp<std::uint32_t>(wished.value_or(6), 1, 12);
}

// Only the first two characters count: "zh-Hans" and "ZH_TW" both give "zh". A locale shorter than
// two characters, or one that starts with no known language, gives "en".
std::string quick_entry_language(const std::optional<std::string>& locale) {
  const std::string lowered = ascii_lowercase(locale.value_or("en"));
  if (lowered.size() < 2) return "en";
  const std::string_view head = std::string_view(lowered).substr(0, 2);
  for (std::string_view l : kLanguages) {
    if (l == head) return std::string(l);
  }
  return "en";
}

std::string quick_entry_label(std::string_view language, std::string_view key) {
  for (const LabelRow& row : kLabels) {
    if (row.key == key) return std::string(row.texts[language_index(language)]);
  }
  // An unknown key yields an empty string and no error, so a misspelt key shows only as a missing
  // label.
  return {};
}

// Status and kind are compared trimmed and in lower case, so " Failed " is refused too. A status
// outside the refused five passes, except for a live media board, which must be ready or stale.
bool is_listable_artifact(std::string_view status, std::string_view kind) {
  const std::string s = normalised(status);
  if (s == "failed" || s == "blocked" || s == "creating" || s == "cancelled" || s == "archived") {
    return false;
  }
  if (normalised(kind) == "live_media_board") return s == "ready" || s == "stale";
  return true;
}

// Takes the run in its JSON form. A run whose start time is missing or unreadable does not count
// as recent, even when its status is running.
bool is_recent_running_run(const bj::object& run, Timestamp now) {
  if (domain::workflow::parse_workflow_run_status(text_of(run, "status")) != "running") {
    return false;
  }
  auto started = parse_rfc3339(text_of(run, "startedAt"));
  if (!started) return false;
  // A start up to five minutes ahead of now is accepted; one six minutes ahead is not.
  if (*started - now > std::chrono::seconds(300)) return false;
  // The limit is inclusive: a run started exactly 72 hours ago still counts.
  return now - *started <= std::chrono::hours(72);
}

// Tells approvals that belong to a waiting workflow node from all others; callers use the answer
// to pick badge, page and destination. workflow_node_approval_record fills in the same source, run
// id and node id that are asked for here.
bool is_pending_workflow_node_approval(const bj::object& a) {
  if (text_member(a, "status") != "pending") return false;
  const std::string scope = text_of(a, "scopeKind");
  if (scope != "workflow_node_run" && scope != "workflow_run") return false;
  if (text_member(a, "triggerKind") != "workflow_node") return false;
  const bj::value* payload = a.if_contains("payloadJson");
  if (!payload || !payload->is_object()) return false;
  const bj::object& p = payload->as_object();
  if (text_member(p, "source") != "workflow_execution") return false;
  const auto run_id = text_member(p, "workflowRunId");
  // The payload and the scope must name the same run, which is why callers may afterwards use
  // scopeId as the run id, even for the scope "workflow_node_run".
  if (!run_id || *run_id != text_of(a, "scopeId")) return false;
  const auto node = text_member(p, "nodeId");
  return node && !node->empty();
}

// An unset result means the connection is not available and should be left out, which is what
// build_access_summary does with it.
std::optional<std::string> quick_entry_connection_status(std::string_view status) {
  if (!domain::nuvra_link::is_available_status(status)) return std::nullopt;
  return std::string(domain::nuvra_link::readiness_word(status));
}

// The order of the tests matters. A warming worker gives "warming" even with a provider error,
// whereas a warm worker with a provider error gives "offline". Any other pair, two empty texts
// included, ends as "warming".
std::string runtime_readiness(std::string_view worker, std::string_view provider) {
  if (worker == "warm" && provider == "projected") return "ready";
  if (worker == "warming") return "warming";
  if (worker == "crash-loop" || worker == "error") return "offline";
  return provider == "error" ? "offline" : "warming";
}

// Turns each approval into a suggestion, in the order given and without a cap;
// build_quick_entry_suggestions passes in only the first two.
std::vector<bj::object> quick_entry_approval_items(std::span<const bj::object> approvals,
                                                   std::string_view lang) {
  std::vector<bj::object> out;
  for (const bj::object& a : approvals) {
    const bool quick = is_pending_workflow_node_approval(a);
    Suggestion s;
    s.id = "approval:" + text_of(a, "id");
    // A stored record may lack a business title and then gets a general one, while those
    // synthesised from a run carry their own.
    s.label = text_member(a, "businessTitle")
                  .value_or(std::string(en_zh(lang, "Review pending action", "处理待确认动作")));
    s.detail = text_of(a, "triggerKind");
    s.kind = "approval";
    s.badge = quick ? en_zh(lang, "Quick approve", "可直批") : en_zh(lang, "Review", "需详情");
    s.action = "approval";
    s.target_page = quick ? "workflows" : "approvals";
    s.target_mode = "detail";
    s.project_id = text_member(a, "projectId");
    // Set only for a node approval, because only there has scopeId been checked to be a run id.
    if (quick) s.run_id = text_member(a, "scopeId");
    s.approval_id = text_of(a, "id");
    out.push_back(suggestion_json(s));
  }
  return out;
}

// The order of the blocks is the order of importance, since the cut at the end drops whatever
// comes last. The capture entry comes first and is present even when all lists are empty.
std::vector<bj::object> build_quick_entry_suggestions(const QuickEntryLists& lists,
                                                      bool has_browser_snapshot,
                                                      std::string_view lang) {
  std::vector<bj::object> out;
  // Points into the caller's lists, which outlive this call; null when there is no recent project.
  const QuickEntryRecentProject* project = lists.projects.empty() ? nullptr : &lists.projects[0];
  {
    Suggestion s;
    s.id = "capture-current-context";
    s.label = quick_entry_label(lang, "capture_label");
    // A recent project takes precedence over a browser snapshot, which in turn takes precedence
    // over the general text.
    s.detail = project                ? fill(kRecentProjectCapture, lang, project->name)
               : has_browser_snapshot ? quick_entry_label(lang, "capture_browser_detail")
                                      : quick_entry_label(lang, "capture_default_detail");
    s.kind = "capture";
    s.badge = quick_entry_label(lang, "capture_badge");
    s.action = "capture";
    s.target_page = "projects";
    s.target_mode = "capture";
    if (project) s.project_id = project->id;
    s.source_kind = "auto";
    out.push_back(suggestion_json(s));
  }
  // The minimum is needed for correctness as well as for the cap: taking the first two of a
  // shorter span would be undefined.
  const std::size_t approvals = std::min<std::size_t>(2, lists.approvals.size());
  for (bj::object& item :
       quick_entry_approval_items(std::span(lists.approvals).first(approvals), lang)) {
    out.push_back(std::move(item));
  }
  for (std::size_t i = 0; i < std::min<std::size_t>(2, lists.running_runs.size()); ++i) {
    const bj::object& r = lists.running_runs[i];
    Suggestion s;
    s.id = "run:" + text_of(r, "id");
    // Shows the workflow's id, as the name is not looked up here.
    s.label = std::string(en_zh(lang, "Running: ", "运行中：")) + text_of(r, "workflowId");
    s.detail = text_of(r, "startedAt");
    s.kind = "run";
    s.badge = en_zh(lang, "Running", "运行中");
    s.action = "open";
    s.target_page = "runs";
    s.target_mode = "detail";
    s.project_id = text_member(r, "projectId");
    s.run_id = text_of(r, "id");
    out.push_back(suggestion_json(s));
  }
  if (project) {
    Suggestion s;
    s.id = "project:" + project->id;
    s.label = project->name;
    // A summary of nothing but white space counts as missing, so the detail line does not come out
    // empty.
    s.detail = is_blank(project->summary) ? std::string(en_zh(lang, "Recent project", "最近项目"))
                                          : project->summary;
    s.kind = "project";
    s.badge = en_zh(lang, "Project", "项目");
    s.action = "open";
    s.target_page = "projects";
    s.target_mode = "detail";
    s.project_id = project->id;
    out.push_back(suggestion_json(s));
  }
  if (!lists.artifacts.empty()) {
    const QuickEntryRecentArtifact& a = lists.artifacts[0];
    Suggestion s;
    s.id = "artifact:" + a.artifact_id;
    s.label = a.title;
    s.detail = en_zh(lang, "Recent deliverable", "最近交付");
    s.kind = "artifact";
    s.badge = en_zh(lang, "Artifact", "交付");
    s.action = "open";
    s.target_page = "projects";
    s.target_mode = "artifact";
    s.project_id = a.project_id;
    s.artifact_id = a.artifact_id;
    out.push_back(suggestion_json(s));
  }
  struct Starter {
    std::string_view id, label_en, label_zh, detail_en, detail_zh, page, mode, badge_en, badge_zh;
  };
  // Fixed entries that fill the places left over. The columns are matched by position and are all
  // text, so two swapped ones would compile unnoticed.
  static constexpr Starter kStarters[] = {
      {"starter-video", "Generate rough cut", "生成视频粗剪",
       "Open Videos and create a rough cut draft", "进入视频工作台并创建粗剪草稿", "videos",
       "create", "Capability", "能力"},
      {"starter-brief", "Create project brief", "整理项目简报",
       "Turn project context into a deliverable brief", "把项目上下文整理成可交付简报", "chat",
       "brief", "Chat", "Chat"},
      {"starter-workflow", "Import Workflow Starter", "导入 Workflow Starter",
       "Turn workflow JSON into a Nuvra draft", "把外部 workflow JSON 转成 Nuvra 草稿", "workflows",
       "starter", "Workflow", "流程"},
      {"starter-web-research", "Create research card from page", "从当前网页生成研究卡片",
       "Capture a page into project research", "归集网页并生成项目研究素材", "projects", "capture",
       "Capture", "归集"},
  };
  for (const Starter& st : kStarters) {
    Suggestion s;
    s.id = st.id;
    s.label = en_zh(lang, st.label_en, st.label_zh);
    s.detail = en_zh(lang, st.detail_en, st.detail_zh);
    s.kind = "starter";
    s.badge = en_zh(lang, st.badge_en, st.badge_zh);
    s.action = "submit";
    s.target_page = std::string(st.page);
    s.target_mode = std::string(st.mode);
    out.push_back(suggestion_json(s));
  }
  // At most one capture, two approvals, two runs, one project, one artifact and four starters make
  // eleven, and the cut then leaves only the first starter. With empty lists there are five and
  // nothing is cut.
  if (out.size() > 8) out.resize(8);
  return out;
}

// Collects candidates from the most specific to the most general, then keeps the first six. For
// "mail" with all lists filled there are two rows, four recent items and two general tools, so
// both general ones fall away; an unknown surface with empty lists keeps just those two.
std::vector<bj::object> build_surface_tools(std::string_view surface, const QuickEntryLists& lists,
                                            std::string_view lang) {
  std::vector<SurfaceTool> tools;
  for (const SurfaceRow& row : kSurfaceRows) {
    // An exact comparison: a surface with no row, such as "unknown", simply adds nothing here.
    if (row.surface != surface) continue;
    SurfaceTool t;
    t.id = row.id;
    t.label = en_zh(lang, row.label_en, row.label_zh);
    t.detail = en_zh(lang, row.detail_en, row.detail_zh);
    t.surface = std::string(surface);
    t.action = row.action;
    t.badge = en_zh(lang, row.badge_en, row.badge_zh);
    t.icon = row.icon;
    t.requires_permission = row.permission;
    t.requires_confirmation = row.confirmation;
    t.target_page = absent_if_empty(row.target_page);
    t.target_mode = absent_if_empty(row.target_mode);
    tools.push_back(std::move(t));
  }
  // Builds the tools that do not come from the table. It leaves both flags at false, so a tool
  // that needs a permission or a confirmation cannot be added through it as it stands.
  const auto add = [&](std::string id, std::string label, std::string detail, std::string action,
                       std::string badge, std::string icon, std::string page,
                       std::optional<std::string> mode, std::optional<Destination> destination) {
    SurfaceTool t;
    t.id = std::move(id);
    t.label = std::move(label);
    t.detail = std::move(detail);
    t.surface = std::string(surface);
    t.action = std::move(action);
    t.badge = std::move(badge);
    t.icon = std::move(icon);
    t.target_page = std::move(page);
    t.target_mode = std::move(mode);
    t.destination = std::move(destination);
    tools.push_back(std::move(t));
  };
  // Only the first of the running runs is offered, labelled with its workflow id.
  if (!lists.running_runs.empty()) {
    const bj::object& r = lists.running_runs[0];
    const std::string run_id = text_of(r, "id");
    const std::string workflow = text_of(r, "workflowId");
    add("surface-run-" + run_id, fill(kContinueRun, lang, workflow),
        quick_entry_label(lang, "run_detail"), "run-control",
        quick_entry_label(lang, "running_badge"), "play.circle", "runs", "detail",
        Destination{"run", run_id, workflow});
  }
  if (!lists.approvals.empty()) {
    const bj::object& a = lists.approvals[0];
    // A node approval leads to the workflow run it holds up, so its destination is the run named
    // by scopeId; any other leads to the approval record itself.
    const bool quick = is_pending_workflow_node_approval(a);
    const std::optional<std::string> label =
        text_member(a, "businessTitle").value_or(quick_entry_label(lang, "pending_approval"));
    add("surface-approval-" + text_of(a, "id"), quick_entry_label(lang, "approval_label"),
        text_of(a, "triggerKind"), "approval", quick_entry_label(lang, "approval_badge"),
        "checkmark.shield", quick ? "workflows" : "approvals", "detail",
        quick ? Destination{"run", text_member(a, "scopeId"), label}
              : Destination{"approval", text_of(a, "id"), label});
  }
  // Null without a recent project. It is used twice: for the project's own tool and as the
  // destination of the general capture below.
  const QuickEntryRecentProject* project = lists.projects.empty() ? nullptr : &lists.projects[0];
  if (project) {
    add("surface-project-" + project->id, fill(kOpen, lang, project->name),
        quick_entry_label(lang, "project_badge"), "open", quick_entry_label(lang, "project_badge"),
        "folder", "projects", "detail", Destination{"project", project->id, project->name});
  }
  if (!lists.artifacts.empty()) {
    const QuickEntryRecentArtifact& a = lists.artifacts[0];
    add("surface-artifact-" + a.artifact_id, quick_entry_label(lang, "artifact_badge"), a.title,
        "open", quick_entry_label(lang, "artifact_badge"), "doc.richtext", "projects", "artifact",
        Destination{"artifact", a.artifact_id, a.title});
  }
  // Offered with or without a project; only the destination changes, to the most recent project or
  // to null.
  add("surface-generic-capture", quick_entry_label(lang, "generic_capture_label"),
      quick_entry_label(lang, "generic_capture_detail"), "capture",
      quick_entry_label(lang, "capture_badge"), "tray.and.arrow.down", "projects", "capture",
      project ? std::optional<Destination>(Destination{"project", project->id, project->name})
              : std::nullopt);
  add("surface-generic-run", quick_entry_label(lang, "run_label"),
      quick_entry_label(lang, "run_detail"), "submit", quick_entry_label(lang, "run_badge"), "play",
      "workflows", "run", std::nullopt);
  std::vector<bj::object> out;
  // Of tools with the same id the first is kept, so the more specific one wins and a repeat does
  // not use up one of the six places.
  std::set<std::string> seen;
  for (const SurfaceTool& t : tools) {
    if (out.size() == 6) break;
    if (!seen.insert(t.id).second) continue;
    out.push_back(surface_tool_json(t));
  }
  return out;
}

}  // namespace nuvra::commands::quick_entry

namespace nuvra::commands::quick_entry {
namespace {

// Byte-wise newest first; equal times keep their order.
template <typename T, typename Key>
void sort_newest_first(std::vector<T>& items, Key key) {
  // The times are compared as text, which matches their real order only while all are written in
  // one format and one offset. A time ending in "+02:00" among others ending in "Z" could be
  // misplaced.
  std::ranges::stable_sort(items, [&](const T& a, const T& b) { return key(a) > key(b); });
}

}  // namespace

// Filled by position, so this order must match the members of QuickEntryRecentProject; two swapped
// texts would still compile.
QuickEntryRecentProject quick_entry_project_entry(const domain::company::Project& p) {
  return {p.id, p.company_id, p.name, p.summary, p.status, p.updated_at};
}

namespace {

// Sorts up to 200 active projects of the local tenant here and then takes the first ones. The wide
// query leaves room for the archived entries skipped below.
Result<std::vector<QuickEntryRecentProject>> collect_recent_projects(std::uint32_t limit) {
  NUVRA_TRY_LET(auto tenant, domain::company::resolve_local_tenant_context());
  domain::company::ProjectListQuery query;
  query.status = "active";
  query.limit = 200;
  NUVRA_TRY_LET(auto projects, domain::company::list_projects(tenant.tenant_id, query));
  // The return type is spelled out so that the sort compares references; a plain lambda would copy
  // the text at each comparison.
  sort_newest_first(projects, [](const auto& p) -> const std::string& { return p.updated_at; });
  std::vector<QuickEntryRecentProject> out;
  for (const auto& p : projects) {
    if (out.size() == limit) break;
    // Tested separately, since a row found by the status "active" may still carry an archive time.
    // Skipped rows do not count towards the limit.
    if (p.archived_at) continue;
    out.push_back(quick_entry_project_entry(p));
  }
  return out;
}

// Asks the store without a filter and does the choosing here, after sorting, so unlistable
// artifacts never push a listable one out of the limit.
Result<std::vector<QuickEntryRecentArtifact>> collect_recent_artifacts(std::uint32_t limit) {
  NUVRA_TRY_LET(auto artifacts, domain::live_artifacts::list_live_artifacts({}));
  sort_newest_first(artifacts, [](const auto& a) -> const std::string& { return a.updated_at; });
  std::vector<QuickEntryRecentArtifact> out;
  for (const auto& a : artifacts) {
    if (out.size() == limit) break;
    if (a.archived_at || !is_listable_artifact(a.status, a.kind)) continue;
    out.push_back({a.artifact_id, a.project_id, a.title, a.kind, a.updated_at});
  }
  return out;
}

}  // namespace

// Needs a non-blank role id and a name. Anything else that is missing gets a default, so one
// sparse role still shows up while one without an identity is dropped.
std::optional<QuickEntryAssistant> quick_entry_assistant_from_role(const bj::value& role) {
  const bj::object* o = role.if_object();
  if (o == nullptr) return std::nullopt;
  // Accepts a null object, which lets a missing parent and a missing member be handled the same
  // way. The text is returned untrimmed.
  const auto text = [](const bj::object* from, std::string_view key) -> std::optional<std::string> {
    const bj::value* v = from ? from->if_contains(key) : nullptr;
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return std::string(v->get_string());
  };
  // As above, but trimmed, and a blank text counts as absent.
  const auto trimmed = [&](const bj::object* from, std::string_view key) {
    return trimmed_non_blank_owned(text(from, key));
  };
  std::optional<std::string> role_id = trimmed(o, "roleId");
  std::optional<std::string> name = trimmed(o, "displayName");
  // The title stands in only when the display name is absent or blank.
  if (!name) name = trimmed(o, "title");
  if (!role_id || !name) return std::nullopt;
  QuickEntryAssistant a;
  a.role_id = std::move(*role_id);
  a.display_name = std::move(*name);
  // The defaults apply to an absent or non-text member; an empty text is kept as it is.
  a.kind = text(o, "kind").value_or("resident");
  a.color = text(o, "color").value_or("teal");
  a.state = text(o, "state").value_or("idle");
  const bj::value* outcome = o->if_contains("lastOutcome");
  // An outcome that is missing or is not an object becomes a null pointer, which yields no
  // headline and no error.
  if (auto headline = trimmed(outcome ? outcome->if_object() : nullptr, "headline")) {
    // Shortened after trimming, so leading blanks do not use up any of the 120 characters.
    a.headline = std::string(truncate_chars(*headline, 120));
  }
  a.last_activity_at = text(o, "lastActivityAt").value_or("");
  return a;
}

// Takes the whole Result so that a failed listing, or one that is not an array, becomes an empty
// list. The limit counts accepted assistants; roles that are dropped do not use it up.
std::vector<QuickEntryAssistant> quick_entry_assistants(const Result<bj::value>& listed,
                                                        std::uint32_t limit) {
  std::vector<QuickEntryAssistant> out;
  if (!listed || !listed->is_array()) return out;
  for (const bj::value& role : listed->get_array()) {
    if (out.size() == limit) break;
    if (auto a = quick_entry_assistant_from_role(role)) out.push_back(std::move(*a));
  }
  return out;
}

std::vector<QuickEntryAssistant> list_quick_entry_assistants(std::uint32_t limit) {
  // A listing that throws costs the snapshot its assistants and nothing more.
  try {
    return quick_entry_assistants(domain::personal_agents::list_resident_assistants(), limit);
  } catch (const std::exception&) {
    return {};
  }
}

// For run "r1", node "n2" and a time T this gives "workflow:r1:n2:T". The time keeps two requests
// at the same node apart, and collect_pending_approvals relies on equal ids to replace duplicates.
std::string workflow_node_approval_id(const domain::workflow::WorkflowApprovalRecord& entry) {
  return "workflow:" + entry.run_id + ":" + entry.node_id + ":" + entry.created_at;
}

// Gives an entry of a run's own approval list the shape of a stored approval record, so that both
// kinds can be sorted, listed and turned into suggestions by the same code.
bj::object workflow_node_approval_record(const domain::workflow::WorkflowRun& run,
                                         const domain::workflow::WorkflowApprovalRecord& entry) {
  domain::company::ApprovalRecord r;
  r.id = workflow_node_approval_id(entry);
  r.company_id = run.company_id.value_or("");
  r.project_id = run.project_id;
  r.scope_kind = "workflow_run";
  r.scope_id = run.id;
  r.trigger_kind = "workflow_node";
  // Any decision other than "reject" or "approve", an empty one included, is treated as pending.
  r.status = entry.decision == "reject"    ? "rejected"
             : entry.decision == "approve" ? "approved"
                                           : "pending";
  r.requested_by = "system";
  r.requested_at = r.created_at = r.updated_at = entry.created_at;
  // The entry has a single time, used for the request above and also for the decision here; a
  // pending record leaves the deciding fields unset.
  if (r.status != "pending") {
    r.approved_by = entry.operator_name;
    r.decided_at = entry.created_at;
  }
  // Stays null unless the context is an object whose executionScope is an object with a roleId. It
  // points into run.context and is copied into the payload below.
  const bj::value* role = nullptr;
  if (const bj::object* context = run.context.if_object()) {
    if (const bj::value* scope = context->if_contains("executionScope")) {
      if (const bj::object* s = scope->if_object()) role = s->if_contains("roleId");
    }
  }
  r.payload = bj::object{{"source", "workflow_execution"},
                         {"workflowRunId", run.id},
                         {"workflowId", run.workflow_id},
                         {"nodeId", entry.node_id},
                         {"roleId", role ? *role : bj::value(nullptr)},
                         {"inboxTaskId", text_or_null(run.inbox_task_id)}};
  // Converted first, because the two business members are added to the JSON form afterwards.
  bj::object json = domain::company::approval_record_json(r);
  json["businessKind"] = "workflow_node";
  // Without that node in the snapshot the workflow's own name is the readable title.
  std::string title = run.definition_snapshot.name;
  for (const auto& node : run.definition_snapshot.nodes) {
    if (node.id == entry.node_id) {
      title = node.name;
      break;
    }
  }
  json["businessTitle"] = title;
  return json;
}

// Merges stored pending approvals with those found in waiting workflow runs. Both are gathered in
// full before sorting and cutting, so the limit picks the newest across the two sources.
Result<std::vector<bj::object>> collect_pending_approvals(std::uint32_t limit) {
  namespace wf = domain::workflow;
  std::vector<bj::object> records;
  {
    // The inner block ends the life of the database connection before the workflow queries run.
    NUVRA_TRY_LET(auto tenant, domain::company::resolve_local_tenant_context());
    NUVRA_TRY_LET(storage::Connection db, storage::open_app_database());
    domain::company::ApprovalRecordFilter filter;
    filter.status = "pending";
    NUVRA_TRY_LET(auto stored,
                  domain::company::list_approval_records(db, tenant.tenant_id, filter));
    for (const auto& r : stored) records.push_back(domain::company::approval_record_json(r));
  }
  wf::WorkflowRunListQuery waiting;
  waiting.status = "waiting_approval";
  waiting.page = 1;
  // Limits the waiting runs and not the approvals: one run may wait at several nodes and add a
  // record for each.
  waiting.page_size = limit;
  NUVRA_TRY_LET(auto runs, wf::list_workflow_runs_for_company(waiting));
  for (const wf::WorkflowRunSummary& summary : runs) {
    // One load for each waiting run, and a single failed load fails the whole collection.
    NUVRA_TRY_LET(wf::WorkflowRunDetail detail, wf::load_workflow_run_for_quick_entry(summary.id));
    for (const wf::WorkflowRunNode& node : detail.node_runs) {
      if (node.status != "waiting_approval") continue;
      // Searches from the back to find the node's last entry, so a node that was decided once and
      // now waits again is judged by its latest request.
      auto entry = std::ranges::find_if(detail.approvals.rbegin(), detail.approvals.rend(),
                                        [&](const auto& a) { return a.node_id == node.node_id; });
      // A waiting node with no entry, or whose last entry is already decided, adds nothing.
      if (entry == detail.approvals.rend() || entry->decision != "pending") continue;
      bj::object synthesised = workflow_node_approval_record(detail.run, *entry);
      // The record built from the run replaces a stored one with the same id, which keeps an
      // approval from being listed twice.
      std::erase_if(records,
                    [&](const bj::object& r) { return r.at("id") == synthesised.at("id"); });
      records.push_back(std::move(synthesised));
    }
  }
  // A record without a request time has an empty key and sorts to the end, where the cut takes it
  // first.
  sort_newest_first(records, [](const bj::object& r) { return text_of(r, "requestedAt"); });
  // With a limit of 6, six stored and three synthesised records make nine, and the six newest
  // stay, whichever source they came from.
  if (records.size() > limit) records.resize(limit);
  return records;
}

// Answers "ready", "needs_permission" or "unavailable" for one category. The first catalog entry
// of that category decides; later ones are not looked at.
std::string computer_access_status(
    std::span<const domain::workflow_capabilities::ComputerUseCapabilityDescriptor> catalog,
    const domain::workflow_capabilities::ComputerUsePermissionReport& report,
    domain::workflow_capabilities::ComputerUsePermissionCategory category) {
  using domain::workflow_capabilities::ComputerUseSystemPermission;
  for (const auto& entry : catalog) {
    if (entry.permission_category != category) continue;
    bool granted = true;
    for (ComputerUseSystemPermission needed : entry.required_system_permissions) {
      // This value means that no system permission is needed. It is skipped, so an entry listing
      // nothing else is "ready".
      if (needed == ComputerUseSystemPermission::kNone) continue;
      const bool has =
          std::any_of(report.permissions.begin(), report.permissions.end(),
                      [&](const auto& p) { return p.permission == needed && p.granted; });
      // One missing permission is enough: each needed one must appear in the report as granted.
      if (!has) granted = false;
    }
    return granted ? "ready" : "needs_permission";
  }
  return "unavailable";
}

namespace {

// The desktop publishes its runtime worker's state in its status file; this process has no
// supervisor of its own to ask.
std::pair<std::string, std::string> runtime_warm_states() {
  const bj::object observed = runtime::desktop_observation::read_desktop_observation();
  // Compared with a JSON true, so a member of another type counts as not observed and no
  // conversion is attempted.
  if (observed.if_contains("observed") && observed.at("observed") == bj::value(true)) {
    return {text_of(observed, "worker"), text_of(observed, "provider")};
  }
  // Without an observation both states are "error", which runtime_readiness turns into "offline".
  return {"error", "error"};
}

bj::object runtime_record() {
  const commands::service::ServiceStatus gateway = commands::service::read_gateway_service_status();
  const std::uint16_t port = gateway.port;
  // A gateway that is not running is reported as "warming", the word for not ready yet, and not as
  // an error.
  const std::string gateway_state = gateway.running ? "ready" : "warming";
  const auto [worker, provider] = runtime_warm_states();
  // The detail line packs the states into one text; with a warm worker, a projected provider and
  // port 4000 it ends in "nuvra_runtime=warm; provider=projected; openclaw_gateway:4000=ready".
  // The port and the process id are those of the gateway service, and the id is null when there is
  // none.
  return bj::object{
      {"readiness", "ready"},
      {"detail", "nuvra_bridge=ready; nuvra_runtime=" + worker + "; provider=" + provider +
                     "; openclaw_gateway:" + std::to_string(port) + "=" + gateway_state},
      {"bridgeReadiness", "ready"},
      {"runtimeReadiness", runtime_readiness(worker, provider)},
      {"runtimePort", port},
      {"runtimePid", gateway.pid ? bj::value(*gateway.pid) : bj::value(nullptr)}};
}

// The computer-use catalog belongs to the macOS service; without one no class has an entry.
bj::object build_access_summary() {
  bj::array connections;
  // A failed query leaves the list empty, so the rest of the summary is still delivered.
  if (auto instances = domain::connectors::store::query_connection_instances({})) {
    for (const auto& instance : *instances) {
      auto status = quick_entry_connection_status(instance.status);
      if (!status) continue;
      connections.push_back(
          bj::object{{"id", instance.id}, {"label", instance.display_name}, {"status", *status}});
    }
  }
  namespace wc = domain::workflow_capabilities;
  // The catalog and the permission report are read once and shared by both checks, which therefore
  // judge the same state.
  const std::vector<wc::ComputerUseCapabilityDescriptor> catalog =
      wc::computer_use_capability_catalog();
  const wc::ComputerUsePermissionReport report = wc::computer_use_permission_status();
  const std::string computer_read = computer_access_status(
      catalog, report, wc::ComputerUsePermissionCategory::kDesktopContextRead);
  const std::string screen_capture = computer_access_status(
      catalog, report, wc::ComputerUsePermissionCategory::kDesktopWindowCapture);
  return bj::object{{"browser", "ready"},
                    {"clipboard", "ask_every_time"},
                    {"files", "needs_selection"},
                    {"computerRead", computer_read},
                    {"computerWrite", computer_read},
                    {"screenCapture", screen_capture},
                    {"connections", std::move(connections)}};
}

// Null when no page has been captured; quick_entry_snapshot uses that null to choose the detail
// text of the capture suggestion.
bj::value browser_snapshot_json() {
  auto s = domain::browser_extension::get_latest_browser_extension_snapshot();
  if (!s) return nullptr;
  return bj::object{{"artifactId", s->artifact_id},
                    {"title", text_or_null(s->title)},
                    {"url", s->url},
                    {"capturedAt", s->captured_at},
                    {"selectedText", text_or_null(s->selected_text)},
                    {"summary", text_or_null(s->summary)}};
}

// Takes the vector by value so that callers can move it in; the items are then moved on and not
// copied.
template <typename T>
bj::array to_array(std::vector<T> items) {
  bj::array out;
  for (auto& i : items) out.push_back(std::move(i));
  return out;
}

}  // namespace

// Gathers the lists, derives suggestions and tools from them, and moves everything into one object
// at the end. The same limit caps projects, approvals, artifacts, running runs and assistants.
Result<bj::value> quick_entry_snapshot(const std::optional<std::string>& locale,
                                       std::optional<std::uint32_t> wished_limit) {
  namespace wf = domain::workflow;
  const std::uint32_t limit = quick_entry_limit(wished_limit);
  const std::string lang = quick_entry_language(locale);
  QuickEntryLists lists;
  NUVRA_TRY_LET(lists.projects, collect_recent_projects(limit));
  wf::WorkflowRunListQuery first_page;
  first_page.page = 1;
  // The running runs are picked from this first page of 50, whatever the limit, so a running run
  // further back does not appear.
  first_page.page_size = 50;
  NUVRA_TRY_LET(auto runs, wf::list_workflow_runs_for_company(first_page));
  NUVRA_TRY_LET(lists.approvals, collect_pending_approvals(limit));
  NUVRA_TRY_LET(lists.artifacts, collect_recent_artifacts(limit));
  bj::value browser = browser_snapshot_json();
  // Read once, so that all runs are measured against the same moment. The cast brings the system
  // clock's own unit to that of Timestamp.
  const Timestamp now =
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  for (const wf::WorkflowRunSummary& run : runs) {
    if (lists.running_runs.size() == limit) break;
    // Converted before the test because is_recent_running_run reads the JSON form, and the same
    // object is then moved into the list when it passes.
    bj::value json = to_json_value(run);
    if (is_recent_running_run(json.as_object(), now)) {
      lists.running_runs.push_back(std::move(json.as_object()));
    }
  }
  // Has to run before the answer is put together, as the lists and the browser value are moved
  // from there.
  auto suggestions = build_quick_entry_suggestions(lists, !browser.is_null(), lang);
  const std::optional<QuickEntryDesktopContext> desktop = read_desktop_context();
  // Without a desktop context the surface is "unknown", which matches no table row, so only the
  // tools for recent items and the general ones remain.
  auto tools = build_surface_tools(desktop ? desktop->active_surface : "unknown", lists, lang);
  bj::object runtime = runtime_record();
  bj::object access = build_access_summary();
  bj::array assistants;
  // Reuses the clamped limit. The listing cannot return an error, so there is nothing to pass on
  // here.
  for (const QuickEntryAssistant& a : list_quick_entry_assistants(limit)) {
    assistants.push_back(to_json_value(a));
  }
  bj::array projects;
  for (const auto& p : lists.projects) {
    projects.push_back(bj::object{{"id", p.id},
                                  {"companyId", p.company_id},
                                  {"name", p.name},
                                  {"summary", p.summary},
                                  {"status", p.status},
                                  {"updatedAt", p.updated_at}});
  }
  bj::array artifacts;
  for (const auto& a : lists.artifacts) {
    artifacts.push_back(bj::object{{"artifactId", a.artifact_id},
                                   {"projectId", text_or_null(a.project_id)},
                                   {"title", a.title},
                                   {"kind", a.kind},
                                   {"updatedAt", a.updated_at}});
  }
  // The keys keep the order written here, because a Boost.JSON object preserves the order of
  // insertion; the command below depends on that.
  return bj::value(bj::object{
      {"schemaVersion", 1},
      {"desktopVersion", kProductVersion},
      {"runtime", std::move(runtime)},
      {"recentProjects", std::move(projects)},
      {"recentArtifacts", std::move(artifacts)},
      {"runningRuns", to_array(std::move(lists.running_runs))},
      {"pendingApprovals", to_array(std::move(lists.approvals))},
      {"browserSnapshot", std::move(browser)},
      {"suggestions", to_array(std::move(suggestions))},
      {"desktopContext", desktop ? to_json_value(*desktop) : bj::value(nullptr)},
      {"accessSummary", std::move(access)},
      {"surfaceTools", to_array(std::move(tools))},
      {"assistants", std::move(assistants)},
      {"generatedAt", now_rfc3339()},
  });
}

// Stops at the first registration that fails and returns its error; the commands added before it
// are not taken back here.
Status register_quick_entry_commands(invoke::CommandTable& table) {
  // The companion says it listens, then takes what waits for it: id, title and body each.
  NUVRA_TRY(invoke::add_blocking_command(
      table, "companion_claim_notices", "companion_claim_notices",
      []() -> Result<std::vector<CompanionNotice>> {
        desktop_lifecycle::touch_pet_receiver();
        std::vector<CompanionNotice> claimed;
        for (desktop_lifecycle::WorkBarNotice& notice :
             desktop_lifecycle::claim_pending_notices()) {
          claimed.push_back(
              {std::move(notice.id), std::move(notice.title), std::move(notice.body)});
        }
        return claimed;
      }));
  // Answers before the notice opens; an unknown or used id is not reported to the caller.
  NUVRA_TRY(invoke::add_sync_command(
      table, "companion_open_notice",
      [](invoke::AppHandle& app, std::string id) -> Result<bj::value> {
        // Takes shared ownership of the app, so it stays alive for the call that opens the link.
        // If no shared owner exists any more, nothing is opened and the answer is still null.
        if (std::shared_ptr<invoke::AppHandle> owner = app.weak_from_this().lock()) {
          desktop_lifecycle::open_notice_link(std::move(owner), trim(id));
        }
        return bj::value(nullptr);
      },
      invoke::app_arg(), invoke::json_arg<std::string>("id")));
  NUVRA_TRY(invoke::add_sync_command(table, "get_latest_browser_extension_snapshot", [] {
    return domain::browser_extension::get_latest_browser_extension_snapshot();
  }));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "quick_entry_prepare_send", "quick_entry_prepare_send",
      [](QuickEntryPrepareSendInput input) -> Result<bj::value> {
        // The guard stands here because prepare_quick_entry_send leaves it to its caller. It comes
        // first, so in read-only mode neither the sweep nor the new file touches the disk.
        NUVRA_TRY(storage::guard_read_only_write("quick_entry.prepare_send"));
        NUVRA_TRY_LET(std::string token,
                      prepare_quick_entry_send(quick_entry_sends_dir(), input.text));
        return bj::value(bj::object{{"sendToken", token}});
      },
      invoke::json_arg<QuickEntryPrepareSendInput>("input")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "quick_entry_claim_send", "quick_entry_claim_send",
      [](QuickEntryClaimSendInput input) {
        // The answer is a plain yes or no: a used, expired or unknown token and a differing text
        // all look the same to the caller.
        return claim_quick_entry_send(quick_entry_sends_dir(), input.send_token, input.text);
      },
      invoke::json_arg<QuickEntryClaimSendInput>("input")));
  NUVRA_TRY(invoke::add_sync_command(table, "quick_entry_capture_context",
                                     capture_quick_entry_context,
                                     invoke::json_arg<QuickEntryCaptureContextInput>("input")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "quick_entry_capture_note", "quick_entry_capture_note",
      [](QuickEntryCaptureNoteInput input) { return capture_quick_note(input); },
      invoke::json_arg<QuickEntryCaptureNoteInput>("input")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "quick_entry_send_to_assistant", "quick_entry_send_to_assistant",
      [](QuickEntrySendToAssistantInput input) { return send_quick_entry_to_assistant(input); },
      invoke::json_arg<QuickEntrySendToAssistantInput>("input")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "quick_entry_generate_image", "quick_entry_generate_image",
      [](QuickEntryGenerateImageInput input) { return quick_entry_generate_image(input); },
      invoke::json_arg<QuickEntryGenerateImageInput>("input")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "quick_entry_ask", "quick_entry_text_answer",
      [](QuickEntryAskInput input) {
        // The text model is handed in as a function, so quick_entry_ask can be run with a
        // different one.
        return quick_entry_ask(input, complete_with_runtime_text_model);
      },
      invoke::json_arg<QuickEntryAskInput>("input")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "quick_entry_run_target", "quick_entry_run_target",
      [](QuickEntryRunTargetInput input) { return quick_entry_run_target(input); },
      invoke::json_arg<QuickEntryRunTargetInput>("input")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "quick_entry_approval_decision", "quick_entry_approval_decision",
      [](QuickEntryApprovalDecisionInput input) { return quick_entry_approval_decision(input); },
      invoke::json_arg<QuickEntryApprovalDecisionInput>("input")));
  return invoke::add_blocking_command(
      table, "quick_entry_snapshot", "quick_entry_snapshot",
      // A typed record: written in the order it was assembled, not sorted as a free value.
      [](std::optional<QuickEntrySnapshotInput> input) -> Result<OrderedJson> {
        // The whole input may be absent, and so may each member. Both cases pass nullopt on, which
        // ends in English and a limit of 6.
        NUVRA_TRY_LET(bj::value snapshot,
                      quick_entry_snapshot(input ? input->locale : std::nullopt,
                                           input ? input->limit : std::nullopt));
        return OrderedJson(std::move(snapshot));
      },
      invoke::json_arg<std::optional<QuickEntrySnapshotInput>>("input"));
}

// Only hands over the name and the function; no command exists until the receiver calls it with a
// table.
invoke::CommandFamily quick_entry_command_family() {
  return invoke::CommandFamily{.name = "quick_entry",
                               .register_commands = register_quick_entry_commands};
}

}  // namespace nuvra::commands::quick_entry
