// Test support for the office tools: stand-in programs written as shell scripts, a flat ODF
// presentation LibreOffice's Impress can open, Poppler's reports of a produced PDF, and a writer
// that refuses every write.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "domain/chat_office/office_writer.h"
#include "platform/process.h"
#include "testing/files.h"
#include "utils/text.h"

namespace nuvra::domain::chat_office::test_support {

// A writer whose output folder and PPTX runner fail with `kRefusal`; nothing touches the disk.
inline constexpr std::string_view kRefusal = "office writer refused: disk full";
class RefusingWriter final : public ChatOfficeWriter {
 public:
  Result<std::filesystem::path> chat_office_output_dir(const std::optional<std::string>&) override {
    return fail(std::string(kRefusal));
  }
  std::string chat_office_file_name(const std::filesystem::path&, std::string_view,
                                    std::string_view stem, std::string_view extension) override {
    return std::string(stem) + "." + std::string(extension);
  }
  Result<DeckRunnerResult> run_chat_pptx_runner(const ChatOfficeDeckModel&, std::string_view,
                                                const CreateChatOfficeDeckInput&,
                                                const std::filesystem::path&) override {
    return fail(std::string(kRefusal));
  }
  boost::json::value inspect_chat_pptx(const std::filesystem::path&) override { return nullptr; }
};

// An executable /bin/sh script at `path`.
inline void write_script(const std::filesystem::path& path, std::string_view body) {
  nuvra::testing::write_file(path, "#!/bin/sh\n" + std::string(body));
  ASSERT_EQ(::chmod(path.c_str(), 0755), 0) << path;
}

// One page a title. Impress opens it by its content whatever the file's extension.
inline std::string flat_presentation(const std::vector<std::string>& titles) {
  std::string pages;
  for (std::size_t i = 0; i < titles.size(); ++i) {
    pages += fmt::format(
        "<draw:page draw:name=\"p{}\"><draw:frame svg:x=\"2cm\" svg:y=\"2cm\" svg:width=\"20cm\" "
        "svg:height=\"3cm\"><draw:text-box><text:p>{}</text:p></draw:text-box></draw:frame>"
        "</draw:page>",
        i + 1, escape_html(titles[i]));
  }
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<office:document xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
         "xmlns:draw=\"urn:oasis:names:tc:opendocument:xmlns:drawing:1.0\" "
         "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" "
         "xmlns:svg=\"urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0\" "
         "office:version=\"1.3\" "
         "office:mimetype=\"application/vnd.oasis.opendocument.presentation\">"
         "<office:body><office:presentation>" +
         pages + "</office:presentation></office:body></office:document>\n";
}

// The standard output of a machine tool (pdfinfo, pdftotext) run to its end.
inline std::string tool_output(const std::string& program, std::vector<std::string> args) {
  platform::SpawnRequest request;
  request.program = program;
  request.args = std::move(args);
  auto run = platform::run_captured(request, std::chrono::seconds(60));
  EXPECT_TRUE(run && run->status.success()) << program;
  return run ? run->out : std::string();
}

}  // namespace nuvra::domain::chat_office::test_support
