#include "domain/video_editor/assembly_bundle/assembly_bundle.h"

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <fstream>
#include <memory>
#include <system_error>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "platform/file_system.h"
#include "utils/hash.h"
#include "utils/ids.h"
#include "utils/json_writer.h"
#include "utils/text.h"

namespace nuvra::domain::video_editor {

namespace fs = std::filesystem;

namespace {

std::string zip_error(zip_t* z) { return zip_error_strerror(zip_get_error(z)); }

std::string extension_or_bin(const std::string& path) {
  const std::string ext = fs::path(path).extension().string();
  if (ext.size() <= 1 || !is_valid_utf8(ext)) return "bin";
  return ext.substr(1);
}

bool given(const std::optional<std::string>& path) { return path && !is_blank(*path); }

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

Result<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return fail("read {}: {}", path.string(),
                std::error_code(errno, std::generic_category()).message());
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

Result<boost::json::value> parse_text(const fs::path& path, const std::string& text) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  if (ec) return fail("parse {}: {}", path.string(), ec.message());
  return v;
}

struct ZipWriter {
  zip_t* z = nullptr;
  std::vector<std::string> buffers;  // JSON bytes must live until the archive is closed
  std::vector<std::string> names;

  Status add_json(const std::string& name, const boost::json::value& value) {
    std::string& bytes = buffers.emplace_back(json::write(value, json::Style::kPretty));
    zip_source_t* src = zip_source_buffer(z, bytes.data(), bytes.size(), 0);
    if (!src) return fail("start assembly entry {} failed: {}", name, zip_error(z));
    if (zip_file_add(z, name.c_str(), src, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8) < 0) {
      zip_source_free(src);
      return fail("write assembly entry {} failed: {}", name, zip_error(z));
    }
    names.push_back(name);
    return ok();
  }

  Status add_file(const std::string& name, const std::string& source) {
    std::ifstream probe(source, std::ios::binary);
    if (!probe) {
      return fail("open assembly source {} failed: {}", source,
                  std::error_code(errno, std::generic_category()).message());
    }
    zip_source_t* src = zip_source_file(z, source.c_str(), 0, -1);
    if (!src) return fail("start assembly entry {} failed: {}", name, zip_error(z));
    if (zip_file_add(z, name.c_str(), src, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8) < 0) {
      zip_source_free(src);
      return fail("write assembly entry {} failed: {}", name, zip_error(z));
    }
    names.push_back(name);
    return ok();
  }
};

Status fill(ZipWriter& w, const AssemblyBundleRequest& r) {
  NUVRA_TRY(w.add_json("manifest.json", r.manifest));
  NUVRA_TRY(w.add_json("project.nuvra-video.json", r.project));
  if (r.delivery) NUVRA_TRY(w.add_json("delivery.json", *r.delivery));
  if (r.subtitles) NUVRA_TRY(w.add_json("subtitles.json", *r.subtitles));
  if (r.brand_kit) NUVRA_TRY(w.add_json("brand-kit.json", *r.brand_kit));
  if (given(r.output_file)) {
    NUVRA_TRY(w.add_file("media/output." + extension_or_bin(*r.output_file), *r.output_file));
  }
  std::error_code ec;
  if (given(r.preview_file) && fs::exists(*r.preview_file, ec)) {
    NUVRA_TRY(w.add_file("media/preview." + extension_or_bin(*r.preview_file), *r.preview_file));
  }
  if (given(r.render_xml_file)) NUVRA_TRY(w.add_file("render/render.xml", *r.render_xml_file));
  if (given(r.render_events_file)) {
    NUVRA_TRY(w.add_file("render/events.jsonl", *r.render_events_file));
  }
  return ok();
}

}  // namespace

Status commit_staged_file(const fs::path& staged, const fs::path& target) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(target, ec))) {
    fs::rename(staged, target, ec);
    if (ec) return fail("commit assembly bundle failed: {}", ec.message());
    return ok();
  }
  // One exchange: the target name never stands empty, even when the process dies here.
  if (platform::exchange_entries(staged, target)) {
    remove_quietly(staged);
    return ok();
  }
  fs::path backup = target;
  backup.replace_extension(fmt::format("{}.bak", new_uuid_v4()));
  fs::rename(target, backup, ec);
  if (ec) return fail("stage existing assembly bundle failed: {}", ec.message());
  fs::rename(staged, target, ec);
  if (ec) {
    std::error_code back;
    fs::rename(backup, target, back);
    return fail("commit assembly bundle failed: {}", ec.message());
  }
  remove_quietly(backup);
  return ok();
}

Result<AssemblyBundleResult> write_video_assembly_bundle(const AssemblyBundleRequest& request) {
  const fs::path target{std::string(trim(request.path))};
  if (target.empty()) return fail("Assembly bundle output path is empty.");
  std::error_code ec;
  if (!target.parent_path().empty()) {
    fs::create_directories(target.parent_path(), ec);
    if (ec) return fail("create assembly bundle directory failed: {}", ec.message());
  }
  const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  const fs::path staged = folder / fmt::format(".nuvra-video-package-{}.tmp", new_uuid_v4());
  int error = 0;
  zip_t* z = zip_open(staged.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!z) {
    zip_error_t e;
    zip_error_init_with_code(&e, error);
    std::string text = zip_error_strerror(&e);
    zip_error_fini(&e);
    return fail("create assembly bundle failed: {}", text);
  }
  ZipWriter writer{.z = z};
  if (Status filled = fill(writer, request); !filled) {
    zip_discard(z);
    remove_quietly(staged);
    return std::unexpected(filled.error());
  }
  if (zip_close(z) < 0) {
    std::string text = zip_error(z);
    zip_discard(z);
    remove_quietly(staged);
    return fail("finish assembly bundle failed: {}", text);
  }
  const int fd = ::open(staged.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) {
    const std::string text = std::error_code(errno, std::generic_category()).message();
    if (fd >= 0) ::close(fd);
    remove_quietly(staged);
    return fail("sync assembly bundle failed: {}", text);
  }
  ::close(fd);
  if (Status committed = commit_staged_file(staged, target); !committed) {
    remove_quietly(staged);
    return std::unexpected(committed.error());
  }
  const std::uintmax_t size = fs::file_size(target, ec);
  if (ec) return fail("inspect assembly bundle failed: {}", ec.message());
  return AssemblyBundleResult{target.string(), std::move(writer.names), size};
}

Result<SourceIntelligenceIndex> read_source_intelligence_index(const fs::path& manifest_path) {
  NUVRA_TRY_LET(const std::string text, read_text(manifest_path));
  NUVRA_TRY_LET(boost::json::value manifest, parse_text(manifest_path, text));
  const boost::json::object* m = manifest.if_object();
  const boost::json::value* version = m ? m->if_contains("schemaVersion") : nullptr;
  if (!version || !version->is_number() || version->to_number<double>() != 1) {
    return fail("unsupported video source intelligence schema {}",
                version ? json::write(*version) : std::string("null"));
  }
  SourceIntelligenceIndex index;
  if (const auto* shards = m->if_contains("segmentShardPaths"); shards && shards->is_array()) {
    for (const auto& shard : shards->get_array()) {
      if (!shard.is_string())
        return fail("parse {}: shard path is not a string", manifest_path.string());
      fs::path path{std::string(shard.get_string())};
      if (path.is_relative()) path = manifest_path.parent_path() / path;
      NUVRA_TRY_LET(const std::string bytes, read_text(path));
      NUVRA_TRY_LET(boost::json::value segments, parse_text(path, bytes));
      if (!segments.is_array()) return fail("parse {}: not a list of segments", path.string());
      for (auto& s : segments.get_array()) index.segments.push_back(std::move(s));
    }
  }
  const auto* count = m->if_contains("segmentCount");
  if (!count || !count->is_number() ||
      count->to_number<double>() != static_cast<double>(index.segments.size())) {
    return fail("video source intelligence segment count does not match manifest");
  }
  const auto* digest = m->if_contains("contentDigest");
  const std::string actual = sha256_hex_of_bytes(json::write(boost::json::value(index.segments)));
  if (!digest || !digest->is_string() || digest->get_string() != actual) {
    return fail("video source intelligence digest does not match manifest");
  }
  index.manifest = std::move(manifest);
  return index;
}

}  // namespace nuvra::domain::video_editor
