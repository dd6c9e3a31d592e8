/*
 * Builds a report from a research dossier and the brief that asked for it: Markdown notes, a list
 * of sources and an HTML page. compose_research_brief first checks the gates, the mode, the topic
 * and the citations, and returns an error code at the first one that fails. It then settles which
 * results are cited and which evidence refs are listed, and both documents and their counts draw
 * on those same lists. Language and verification state are decided once and select the fixed
 * wording from the helpers above it.
 */
#include "domain/knowledge/research/research_brief.h"

#include <set>
#include <span>
#include <utility>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "domain/knowledge/research/research_planning.h"
#include "domain/knowledge/research/research_records.h"
#include "domain/knowledge/research/research_text.h"
#include "utils/text.h"

namespace nuvra::domain::knowledge::research {
namespace {

namespace bj = boost::json;

// Passing an error code makes a path that can't be followed come back as null instead of throwing.
// The pointer leads into the given value, so it holds only while that value lives unchanged.
const bj::value* at_pointer(const bj::value& value, std::string_view pointer) {
  boost::system::error_code ec;
  return value.find_pointer(pointer, ec);
}

// A text of any length but 7 passes; a missing status counts as "blocked".
bool gate_blocked(const bj::value& dossier, std::string_view pointer) {
  // A status that isn't text, such as a number, is treated like a missing one and blocks.
  // "degraded" has eight letters and passes at the length test; "pending" has seven and passes at
  // the comparison.
  const bj::value* v = at_pointer(dossier, pointer);
  if (v && v->is_string() && v->as_string().size() != 7) return false;
  const std::string_view status = v && v->is_string() ? std::string_view(v->as_string()) : "blocked";
  return status == "blocked";
}

bj::array list_member(const bj::value& value, std::string_view name) {
  return json_list_field(value, name);
}

// The views point at string literals, so a Texts can be copied freely and owns nothing. Both
// languages fill it by position: a new member needs its text at the same place in both lists, and
// since the members share one type, the compiler won't notice two that are swapped.
struct Texts {
  std::string_view kicker, findings_label, conflicts, evidence, source_title, sources_label,
      evidence_label, findings_heading, reading_heading, status_heading, empty_findings, reading;
};

// Three entries depend on the verification state: the evidence label, the findings heading and the
// reading note. The others are the same for verified and degraded reports.
Texts texts_for(bool chinese, bool degraded) {
  if (chinese) {
    return {"研究简报",
            "关键发现",
            "分歧与不确定性",
            "证据与来源",
            "来源",
            "来源",
            degraded ? "可审查证据" : "已验证证据",
            degraded ? "待复核来源摘要" : "事实（已验证证据）",
            "阅读说明",
            "证据状态",
            "未生成可验证的关键发现。",
            degraded ? "以下材料来自可点击来源，但来源类型或任务覆盖尚未满足完整核验要求；只能作为研究线"
                       "索，不应直接视为已证实结论。"
                     : "本简报仅将有可点击来源支撑的材料列为事实；建议在扩大执行范围前复核未解决的分歧"
                       "与证据缺口。"};
  }
  return {"Research brief",
          "Key findings",
          "Conflicts and uncertainty",
          "Evidence and sources",
          "Source",
          "Sources",
          degraded ? "Reviewable evidence" : "Verified evidence",
          degraded ? "Source summaries pending review" : "Facts (verified evidence)",
          "How to read this brief",
          "Evidence status",
          "No verified findings were generated.",
          degraded ? "These items come from clickable sources, but source mix or task coverage did "
                     "not pass full verification. Treat them as research leads, not established "
                     "conclusions."
                   : "This brief treats only materials backed by clickable sources as facts; "
                     "resolve open conflicts and evidence gaps before expanding execution."};
}

// The caller passes the number of cited results as s and the number of listed evidence refs as e.
// These come from separate lists and may differ, for example 3 sources and 2 refs.
std::string summary_sentence(bool chinese, bool degraded, std::size_t s, std::size_t e) {
  if (chinese) {
    return degraded ? fmt::format("本研究简报保留了 {} 条与主题相关的可点击来源和 {} 条证据引用；当前核验"
                                  "状态为降级，材料仍需人工复核。",
                                  s, e)
                    : fmt::format("本研究简报整理了 {} 条可点击来源与 {} 条证据引用，供预览和项目交付使用。",
                                  s, e);
  }
  return degraded ? fmt::format("This brief retains {} topic-relevant clickable sources and {} "
                                "evidence references. Verification is degraded and requires review.",
                                s, e)
                  : fmt::format("This research brief organizes {} clickable sources and {} evidence "
                                "references for preview and Project Delivery.",
                                s, e);
}

// The degraded wording wins over the conflict count, so a degraded report doesn't state n here
// even when it lists conflicts. n counts the distinct notes, not the raw conflict entries.
std::string status_sentence(bool chinese, bool degraded, std::size_t n) {
  if (degraded) {
    return chinese ? "当前材料只能形成待复核的研究起点；补齐缺失来源类型与研究任务后，才能形成可验证结论。"
                   : "The current material is only a reviewable starting point. Complete the "
                     "missing source mix and research tasks before treating it as a verified "
                     "conclusion.";
  }
  if (n > 0) {
    return chinese ? fmt::format("现有证据可支持受限交付，但仍有 {} 项分歧或不确定性需要在后续决策前复核。", n)
                   : fmt::format("The evidence supports bounded delivery, but {} conflict or "
                                 "uncertainty item(s) require review before a subsequent decision.",
                                 n);
  }
  return chinese ? "现有可引用证据已形成可交付的研究基线；后续决策应继续保持来源可追溯。"
                 : "The citable evidence forms a deliverable research baseline; keep source "
                   "traceability in subsequent decisions.";
}

// This is handed to fmt::format as an argument and never as the format string, so its braces stay
// single. The class names must match those in the page markup, and the page loads no other
// stylesheet. Below 640px the metrics and finding cards drop to one column.
constexpr std::string_view kStylesheet =
    "*{box-sizing:border-box}body{margin:0;background:#f5f7f8;color:#17212b;font-family:system-ui,"
    "-apple-system,'Segoe UI',Roboto,'Helvetica Neue',Arial,sans-serif;line-height:1.65}"
    ".report-shell{max-width:1120px;margin:0 auto;padding:48px 32px 72px}"
    ".report-header{border-bottom:1px solid #d9e0e5;padding-bottom:24px;margin-bottom:24px}"
    ".report-eyebrow{text-transform:uppercase;font-size:12px;letter-spacing:.08em;color:#52606d;"
    "margin:0 0 8px}"
    ".report-header h1{font-size:clamp(32px,5vw,54px);line-height:1.1;margin:0 0 12px}"
    ".report-mode{color:#52606d;margin:0}"
    ".report-summary{border-left:3px solid #1f5f8b;padding:4px 0 4px 16px;margin:0 0 28px;"
    "font-size:18px}"
    ".research-metrics{display:grid;grid-template-columns:repeat(3,1fr);gap:16px;margin:0 0 36px}"
    ".research-metrics div{background:#fff;border-radius:12px;padding:16px 20px;"
    "box-shadow:0 1px 2px rgba(23,33,43,.08)}"
    ".research-metrics dt{font-size:13px;color:#52606d}"
    ".research-metrics dd{margin:4px 0 0;font-size:28px;font-weight:600}"
    ".report-section{margin:0 0 36px}.section-heading{margin-bottom:14px}"
    ".section-kicker{text-transform:uppercase;font-size:11px;letter-spacing:.08em;color:#52606d;"
    "margin:0}.section-heading h2{margin:2px 0 0;font-size:24px}"
    ".finding-grid{display:grid;grid-template-columns:repeat(2,1fr);gap:16px}"
    ".finding-card{background:#fff;border-radius:12px;padding:18px 20px;"
    "box-shadow:0 1px 2px rgba(23,33,43,.08)}.finding-card h3{margin:0 0 8px;font-size:17px}"
    ".finding-card p{margin:0 0 10px}.finding-card small{font-family:ui-monospace,SFMono-Regular,"
    "Menlo,Consolas,monospace;font-size:12px;color:#52606d;word-break:break-all}"
    ".evidence-list,.conflict-list{list-style:none;margin:0;padding:0}"
    ".evidence-list li,.conflict-list li{border-bottom:1px solid #d9e0e5;padding:12px 0}"
    ".evidence-list a{color:#155a85;text-decoration:none;font-weight:600}"
    ".evidence-list a:hover{text-decoration:underline}"
    ".source-meta{margin:2px 0 0;font-size:13px;color:#52606d}"
    ".conflicts-section{border-left:3px solid #c88428;padding-left:16px}"
    ".empty-state{border:1px dashed #b8c4cc;border-radius:12px;padding:18px;color:#52606d;margin:0}"
    "@media (max-width:640px){.report-shell{padding:28px 16px 48px}.research-metrics,"
    ".finding-grid{grid-template-columns:1fr}.report-summary{font-size:16px}"
    ".section-heading h2{font-size:20px}}";

}  // namespace

// The note comes from summary, then message, then reasonCode, with a stock sentence when none of
// them gives text. In Chinese, three stock notes are translated and any other note is returned in
// the language it was written in.
std::string research_conflict_summary(const bj::value& conflict, bool chinese) {
  std::string note = json_first_string_field(conflict, {"summary", "message", "reasonCode"})
                         .value_or("Unresolved source conflict");
  if (!chinese) return note;
  // This matches anywhere in the note, so a reason code such as "x duplicate or syndicated source"
  // is translated too.
  if (note.find("duplicate or syndicated source") != std::string::npos)
    return "已归并重复或转载来源，避免重复计入证据。";
  // The whole note has to be equal here. An entry with none of the three fields also lands on this
  // line, because the fallback above is the same sentence.
  if (note == "Unresolved source conflict") return "仍有来源冲突需要复核。";
  if (note.find("Official and secondary sources both appear") != std::string::npos)
    return "官方与二手来源并存；形成结论时必须逐条保留证据映射。";
  return note;
}

// The order of the checks decides which error a caller sees when several things are wrong. A
// successful result has passed every one of them, so the later steps can rely on a non-empty topic
// and at least one web source.
Result<ResearchReport> compose_research_brief(const bj::value& brief, const bj::value& dossier) {
  if (gate_blocked(dossier, "/groundingGate/status")) {
    const bj::value* reason = at_pointer(dossier, "/groundingGate/reasonCode");
    // The gate's own reason is appended when it is text, as in "research_grounding_blocked:
    // too_few"; otherwise the general code takes its place.
    return fail("research_grounding_blocked: " +
                (reason && reason->is_string() ? std::string(reason->as_string())
                                               : std::string("evidence_gate_failed")));
  }
  if (gate_blocked(dossier, "/verifier/status")) return fail("research_verifier_blocked");
  const bj::value* research = at_pointer(dossier, "/researchDossier");
  // A dossier that isn't an object has no gate status and was already refused as blocked, so this
  // error points at the inner researchDossier being absent or not an object.
  if (!dossier.is_object() || !research || !research->is_object())
    return fail("research_dossier_missing");
  // A brief without a mode is accepted, while an unknown one ends the run with an error such as
  // "research_mode_invalid: nope".
  NUVRA_TRY_LET(ResearchMode mode,
                parse_research_mode(json_first_string_field(brief, {"mode", "researchMode"})));

  std::optional<std::string> topic_field;
  // A text topic in the plan is final: if cleaning leaves nothing of it, the report is refused and
  // the brief's topic isn't tried. The brief is asked only when the plan has no text there.
  if (const bj::value* t = at_pointer(dossier, "/researchPlan/topic"); t && t->is_string()) {
    topic_field = std::string(t->as_string());
  } else {
    topic_field = json_first_string_field(brief, {"topic", "query", "question"});
  }
  const std::string topic = topic_field ? clean_research_topic(*topic_field) : std::string();
  // The check comes after cleaning because a topic such as "/research" isn't empty before it but
  // is afterwards.
  if (topic.empty()) return fail("research_topic_required");
  // The brief's language wins over the one recorded in the dossier.
  std::optional<std::string> locale_field = json_first_string_field(brief, {"locale", "language"});
  if (!locale_field) locale_field = json_first_string_field(*research, {"language"});
  const std::string locale = default_research_locale(locale_field);
  // Lower case is used for the comparison alone. "ZH-tw" selects Chinese, and the page's lang
  // attribute still gets the locale as it was.
  const bool chinese = ascii_lowercase(locale).starts_with("zh");
  // Only the verifier's status can degrade the report; the grounding gate's status has no say
  // after it has passed.
  const bool degraded = [&] {
    const bj::value* v = at_pointer(dossier, "/verifier/status");
    return v && v->is_string() && v->as_string() == "degraded";
  }();

  ResearchReport report;
  report.mode = mode;
  report.title = default_research_title(json_first_string_field(brief, {"title"}), topic, chinese);
  // These arrays are the function's own copies. The spans and the conflict cursor made further
  // down look into them, so they have to stay in place until the page is built.
  const bj::array findings = list_member(*research, "keyFindings");
  const bj::array conflicts = list_member(dossier, "conflicts");
  const bj::array results = list_member(dossier, "results");
  const std::vector<std::string> dossier_refs = json_first_array_field(*research, {"evidenceRefs"});

  // Results that aren't web pages don't count here: a dossier whose sole result is "vault/note" is
  // refused.
  const std::set<std::string> web = web_evidence_ref_set(results);
  if (web.empty()) return fail("research_source_citation_missing");
  DistinctTexts distinct_refs;
  // One web ref is enough for a finding, so refs e1 and e2 pass when only e1 is on the web. A
  // single finding without one refuses the whole report. The refs that aren't on the web are
  // gathered as well.
  for (const bj::value& f : findings) {
    const auto refs = json_first_array_field(f, {"evidenceRefs"});
    bool cited = false;
    for (const auto& r : refs) cited = cited || web.contains(r);
    if (!cited) return fail("research_finding_evidence_missing");
    for (const auto& r : refs) distinct_refs.add(r);
  }
  const std::vector<std::string> finding_refs = distinct_refs.take();
  bj::array cited;
  // A degraded report with findings is narrowed to what they cite. With one finding on e1 and
  // three results, one result and one ref remain. Without any findings there is nothing to narrow
  // by, and it takes the full lists like a verified report.
  if (degraded && !finding_refs.empty()) {
    const std::set<std::string> wanted = text_set(finding_refs);
    // The results keep their own order, not that of the findings. Two results sharing a wanted ref
    // both stay, and a result without a ref is dropped.
    for (const bj::value& entry : results)
      if (auto ref = json_first_string_field(entry, {"evidenceRef"}); ref && wanted.contains(*ref))
        cited.push_back(entry);
    report.evidence_refs = finding_refs;
  } else {
    // Here results without an evidence ref are cited as well, and the refs are the dossier's own
    // list, taken without matching it to the results.
    cited = results;
    report.evidence_refs = dossier_refs;
  }
  std::vector<std::string> notes;
  {
    // The cursor keeps its place and the set keeps the notes already given, so both must live
    // across the calls. Entries that end in the same sentence, after translation, yield one note.
    ResearchListCursor cursor{std::span<const bj::value>(conflicts.data(), conflicts.size())};
    std::set<std::string> seen;
    while (auto note = next_conflict_summary(cursor, seen, chinese)) notes.push_back(*note);
  }

  // The sentences are built at this point because they need the final language, state and counts;
  // changing the cited results or notes later would leave the text out of step.
  const Texts t = texts_for(chinese, degraded);
  const std::string summary = summary_sentence(chinese, degraded, cited.size(), report.evidence_refs.size());
  const std::string status = status_sentence(chinese, degraded, notes.size());

  // Research notes.
  std::vector<std::string> lines{fmt::format("# {}", report.title), "", summary};
  // Without findings the Markdown leaves out the heading too, unlike the page, which shows an
  // empty-state message.
  if (!findings.empty()) {
    lines.push_back("");
    lines.push_back(fmt::format("## {}", t.findings_heading));
    for (const bj::value& f : findings) {
      const auto refs = json_first_array_field(f, {"evidenceRefs"});
      std::string joined;
      for (const auto& r : refs) joined += (joined.empty() ? "" : ", ") + r;
      lines.push_back(fmt::format(
          "- **{}** — {}{}", json_first_string_field(f, {"claim", "title"}).value_or("Finding"),
          json_first_string_field(f, {"summary"}).value_or(""),
          refs.empty() ? std::string() : fmt::format(" ({})", joined)));
    }
  }
  // Elements of a braced list are const, so the loop takes each one by value and can then move its
  // own copy.
  for (std::string line : {std::string(), fmt::format("## {}", t.reading_heading), std::string(t.reading),
                           std::string(), fmt::format("## {}", t.status_heading), status})
    lines.push_back(std::move(line));
  if (!notes.empty()) {
    lines.push_back("");
    lines.push_back(fmt::format("## {}", t.conflicts));
    for (const auto& n : notes) lines.push_back("- " + n);
  }
  lines.push_back("");
  lines.push_back(fmt::format("## {}", t.evidence));
  // The refs form one entry with its own line breaks. When there are none, that entry is empty and
  // the Markdown ends with a line break; otherwise it ends without one.
  std::string evidence_block;
  for (const auto& r : report.evidence_refs)
    evidence_block += (evidence_block.empty() ? "" : "\n") + fmt::format("- `{}`", r);
  lines.push_back(std::move(evidence_block));
  for (std::size_t i = 0; i < lines.size(); ++i) report.markdown += (i ? "\n" : "") + lines[i];

  // Source notes.
  report.source_notes = fmt::format("# {}: {}\n", t.evidence, report.title);
  for (const bj::value& entry : cited) {
    // A result without an address is still listed here, as in "[Nameless]()".
    const std::string url = json_first_string_field(entry, {"url", "sourceRef"}).value_or("");
    std::vector<std::string> parts;
    if (std::string caption = research_source_caption(entry, url); !caption.empty())
      parts.push_back(std::move(caption));
    if (auto ref = json_first_string_field(entry, {"evidenceRef"}))
      parts.push_back(fmt::format("`{}`", *ref));
    std::string suffix;
    for (const auto& p : parts) suffix += " — " + p;
    report.source_notes += fmt::format(
        "\n- [{}]({}){}", json_first_string_field(entry, {"title"}).value_or(std::string(t.source_title)),
        url, suffix);
  }

  // HTML page.
  std::string cards;
  if (findings.empty()) {
    cards = fmt::format("<p class=\"empty-state\">{}</p>", t.empty_findings);
  } else {
    // The cards come back as finished markup, so they must not be escaped again.
    const auto rendered = render_finding_cards(std::span<const bj::value>(findings.data(), findings.size()));
    for (std::size_t i = 0; i < rendered.size(); ++i) cards += (i ? "\n" : "") + rendered[i];
  }
  std::string conflict_section;
  // With no notes the section stays an empty string and its slot in the page disappears.
  if (!notes.empty()) {
    std::string items;
    for (const auto& n : notes)
      items += (items.empty() ? "" : "\n") + fmt::format("<li>{}</li>", html_escape(n));
    conflict_section = fmt::format(
        "<section class=\"report-section conflicts-section\"><div class=\"section-heading\"><p "
        "class=\"section-kicker\">{}</p><h2>{}</h2></div><ul class=\"conflict-list\">{}</ul></section>",
        t.conflicts, t.conflicts, items);
  }
  const std::string two_sections = fmt::format(
      "<section class=\"report-section\"><div class=\"section-heading\"><p "
      "class=\"section-kicker\">{}</p><h2>{}</h2></div><p>{}</p></section><section "
      "class=\"report-section\"><div class=\"section-heading\"><p "
      "class=\"section-kicker\">{}</p><h2>{}</h2></div><p>{}</p></section>",
      t.reading_heading, t.reading_heading, html_escape(t.reading), t.status_heading,
      t.status_heading, html_escape(status));
  std::string sources;
  for (const bj::value& entry : cited) {
    const auto url = json_first_string_field(entry, {"url", "sourceRef"});
    // The page skips results that have no address, though they still count in the sources figure
    // above the list.
    if (!url) continue;
    const std::string title = html_escape(
        json_first_string_field(entry, {"title"}).value_or(std::string(t.source_title)));
    const std::string caption = research_source_caption(entry, *url);
    const std::string meta =
        caption.empty() ? "" : fmt::format("<p class=\"source-meta\">{}</p>", html_escape(caption));
    const auto ref = json_first_string_field(entry, {"evidenceRef"});
    const std::string small = ref ? fmt::format(" <small>{}</small>", html_escape(*ref)) : "";
    // Only addresses with a lower-case http or https prefix become links; anything else, such as
    // "vault/note", shows its title as plain text. The title, caption and ref are escaped before
    // they get here, so the address is the one part left to escape.
    std::string item =
        url->starts_with("http://") || url->starts_with("https://")
            ? fmt::format("<li><a href=\"{}\" target=\"_blank\" rel=\"noreferrer\">{}</a>{}{}</li>",
                          html_escape(*url), title, meta, small)
            : fmt::format("<li>{}{}{}</li>", title, meta, small);
    sources += (sources.empty() ? "" : "\n") + item;
  }
  const std::string mode_label = html_escape(research_mode_label(mode, chinese));
  const std::string title = html_escape(report.title);
  // The slots are filled by position, so a new slot needs its argument at the same place in the
  // list. The title and the mode label each appear twice, as do the section headings that double
  // as kickers.
  report.html = fmt::format(
      "<!doctype html>\n<html lang=\"{}\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
      "content=\"width=device-width,initial-scale=1\"><title>{}</title><style>{}</style></head>"
      "<body><main class=\"research-report\"><div class=\"report-shell\"><header "
      "class=\"report-header\"><p class=\"report-eyebrow\">{} · {}</p><h1>{}</h1><p "
      "class=\"report-mode\">{}</p></header><section class=\"report-summary\"><p>{}</p></section>"
      "<dl class=\"research-metrics\"><div><dt>{}</dt><dd>{}</dd></div><div><dt>{}</dt><dd>{}</dd>"
      "</div><div><dt>{}</dt><dd>{}</dd></div></dl><section class=\"report-section\"><div "
      "class=\"section-heading\"><p class=\"section-kicker\">{}</p><h2>{}</h2></div><div "
      "class=\"finding-grid\">{}</div></section>{}{}<section class=\"report-section\"><div "
      "class=\"section-heading\"><p class=\"section-kicker\">{}</p><h2>{}</h2></div><ul "
      "class=\"evidence-list\">{}</ul></section></div></main></body></html>",
      html_escape(locale), title, kStylesheet, t.kicker, mode_label, title, mode_label,
      html_escape(summary), t.evidence_label, report.evidence_refs.size(), t.findings_label,
      findings.size(), t.sources_label, cited.size(), t.findings_heading, t.findings_heading, cards,
      two_sections, conflict_section, t.evidence, t.evidence, sources);

  // A ref given by the dossier is kept; otherwise one is made from the topic, such as
  // "research_dossier:solar-panels".
  report.dossier_ref = default_research_dossier_id(
      json_first_string_field(dossier, {"researchDossierRef"}), topic);
  report.source_graph_refs = json_first_array_field(dossier, {"sourceGraphRefs"});
  bj::array graph;
  for (const auto& r : report.source_graph_refs) graph.emplace_back(r);
  // Two modes name a next step, and both hand over the dossier ref and the source graph refs. Any
  // other mode leaves handoff unset, which callers must check before reading it.
  if (mode == ResearchMode::kWorkPack) {
    report.handoff = bj::object{{"target", "work_pack"},
                                {"capabilityRequirement", "research.report.workflow"},
                                {"dossierRef", report.dossier_ref},
                                {"sourceGraphRefs", graph}};
  } else if (mode == ResearchMode::kPresentation) {
    report.handoff = bj::object{{"target", "presentation"},
                                {"capabilityId", "presentation.workflow.run"},
                                {"dossierRef", report.dossier_ref},
                                {"sourceGraphRefs", graph}};
  }
  return report;
}

}  // namespace nuvra::domain::knowledge::research
