// Authored PowerPoint slides: the deck limits of drawn slides, and the PresentationML of each
// drawn slide, its speaker notes and the shared notes master.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "domain/chat_office/office_writer.h"
#include "domain/chat_office/ooxml_package.h"
#include "utils/error.h"

namespace nuvra::domain::chat_office {

inline constexpr std::size_t kMaxAuthoredSlides = 60;
inline constexpr std::size_t kMaxDrawnObjects = 6000;
inline constexpr std::uint64_t kMaxAuthoredContentBytes = 62914560;  // 60 MiB

// The first rule the slides break ("Authored PowerPoint decks support at most 60 slides",
// "Missing rendered PowerPoint slide", "Invalid rendered canvas on slide {n}", "Invalid
// character in speaker notes", "Invalid rendered object on slide {n}", "Authored PowerPoint
// content exceeds 60 MiB").
Status validate_authored_deck(const std::vector<ChatOfficeDeckSlideInput>& slides);

// The first non-blank font family of a text object, slide by slide; "Arial" without one.
std::string authored_deck_font(const std::vector<ChatOfficeDeckSlideInput>& slides);

// Unit conversions, each rounded to the nearest integer (NaN as 0, saturating).
std::int64_t pixels_to_emu(double px);
std::int64_t opacity_to_alpha(std::optional<double> opacity);
std::int64_t font_size_to_hundredths(double px);
std::int64_t letter_spacing_to_hundredths(double px);
std::int64_t corner_radius_adjust(double radius, double width, double height);

// The texts the package writer edits in place before it writes them.
struct PresentationTexts {
  std::string content_types;
  std::string presentation;
  std::string presentation_relationships;
};

// The notes master and its relationships, and the notes entries of the three texts.
Status write_notes_master(OoxmlPackage& package, std::size_t slide_count,
                          PresentationTexts& texts);
// The slide's pictures, the slide, its relationships, its notes slide and their relationships.
Status write_authored_slide(OoxmlPackage& package, std::size_t slide_number,
                            const ChatOfficeDeckSlideInput& slide);

// Shared PresentationML pieces: the three namespace declarations (p, a, r), the empty group
// properties of a shape tree, and the relationships of a slide to the one layout.
std::string_view presentation_namespaces();
std::string_view empty_group_properties();
std::string slide_layout_relationships();

}  // namespace nuvra::domain::chat_office
