// Small text and list pieces other subsystems use, built ahead of them: the knowledge answer's
// citation blocks, the visual director's evidence lines, the filmstrip intervals of video
// ingest, the phone link's approval items and tool-call labels, and the PATH lookup of the
// command-line program.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nuvra::domain::shared_helpers {

struct KnowledgeCitationHit {
  std::string title;
  std::string snippet;
  double score = 0;
  std::optional<std::uint64_t> chunk_index;
  std::string document_ref;
  std::optional<std::string> primary_source;
  std::optional<std::string> secondary_source;
};
// The n-th (from 1) block under the answer prompt's "Citations:" heading.
std::string knowledge_citation_block(std::size_t n, const KnowledgeCitationHit& hit);

struct VisualEvidenceImage {
  std::string evidence_id;
  std::string digest;
  std::string kind;   // shown in brackets
  std::string label;  // shown in quotes
  std::optional<std::uint64_t> timestamp_ms;
  bool privacy_masked = false;
};
// One line per image, n from 1, joined with line feeds.
std::string visual_evidence_lines(const std::vector<VisualEvidenceImage>& images);

struct FilmstripFrame {
  double time_seconds = 0;
};
struct FilmstripInterval {
  std::string kind = "filmstrip-interval";
  double start = 0;
  double end = 0;
  double weight = 0.35;
  std::uint32_t number = 0;
};
// Each frame to the interval up to the next frame (or the end time, or its step), at least
// half a second long.
std::vector<FilmstripInterval> filmstrip_intervals(const std::vector<FilmstripFrame>& frames,
                                                   double step_seconds,
                                                   std::optional<double> end_seconds);

struct PendingPhoneApproval {
  std::string id;
  std::string second, third, fourth;
  std::string shown_text;
  std::string sixth;
  std::optional<std::string> seventh;
};
struct PhoneThreadEvent {
  std::string id;
  std::string title;
  std::string body;
  std::string shared_text;
  std::optional<std::string> shared_optional;
  std::string display = "inline";
  std::uint32_t sequence = 0;
};
struct PhoneApprovalItem {
  PhoneThreadEvent event;
  PendingPhoneApproval approval;
};
// Appends one item an approval, in order, numbered from `base_sequence`.
void append_phone_approval_items(std::vector<PhoneApprovalItem>& items,
                                 const std::vector<PendingPhoneApproval>& approvals,
                                 std::string_view shared_text,
                                 const std::optional<std::string>& shared_optional,
                                 std::uint32_t base_sequence);
// "Tool call" without a title; "Working" without a summary.
std::string phone_tool_call_title(const std::optional<std::string>& title);
std::string phone_tool_call_summary(const std::optional<std::string>& summary);

// The PATH value split by Windows rules (";", quotes dropped); in each folder "nuvra.exe" then
// "nuvra.cmd"; the first regular file.
std::optional<std::filesystem::path> find_cli_on_path(std::string_view path_value);

}  // namespace nuvra::domain::shared_helpers
