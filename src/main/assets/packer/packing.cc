// The packing step: folder walk, brotli streams, policy hash sources and the generated table.
#include "main/assets/packer/packing.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <brotli/encode.h>
#include <fmt/core.h>
#include <openssl/evp.h>

#include "utils/hash.h"

namespace nuvra::assets {
namespace {

namespace fs = std::filesystem;

bool ends_with(std::string_view text, std::string_view suffix) { return text.ends_with(suffix); }

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// a plain char holding a non-ASCII byte can be.
char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// Only `text` is lowered, so `prefix` must already be lower case. The position is compared with
// the size first, since the unsigned subtraction would wrap for an `at` past the end.
bool starts_with_ci(std::string_view text, std::size_t at, std::string_view prefix) {
  if (at > text.size() || text.size() - at < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (lower(text[at + i]) != prefix[i]) return false;
  }
  return true;
}

// Stops at the last position where the needle still fits, so a `from` at or past the end gives
// npos for a non-empty needle.
std::size_t find_ci(std::string_view text, std::size_t from, std::string_view needle) {
  for (std::size_t i = from; i + needle.size() <= text.size(); ++i) {
    if (starts_with_ci(text, i, needle)) return i;
  }
  return std::string_view::npos;
}

bool is_html_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Reads the attributes of a start tag from `at` (just after the tag name) up to its ">".
// Returns the position after ">" (npos when the tag never closes) and whether "src" is set.
std::size_t scan_start_tag(std::string_view html, std::size_t at, bool& has_src) {
  has_src = false;
  std::size_t i = at;
  while (i < html.size()) {
    char c = html[i];
    // This test sees only a ">" between attributes. Quoted values are jumped over as a whole
    // further down, so the ">" in title='a>b' does not end the tag.
    if (c == '>') return i + 1;
    if (is_html_space(c) || c == '/') {
      ++i;
      continue;
    }
    // The name may be empty when the tag holds a stray "=". The "=" is then consumed below, so
    // each round of the loop still moves forward.
    std::size_t name_start = i;
    while (i < html.size() && !is_html_space(html[i]) && html[i] != '/' && html[i] != '>' &&
           html[i] != '=') {
      ++i;
    }
    std::string_view name = html.substr(name_start, i - name_start);
    // The length test makes this an exact match: "data-src" does not count, while "SRC" and a bare
    // "src" without a value do.
    if (name.size() == 3 && starts_with_ci(name, 0, "src")) has_src = true;
    while (i < html.size() && is_html_space(html[i])) ++i;
    // Without "=" the attribute has no value, and the next round reads what follows as a new name.
    // That is how "async src" is seen as two attributes.
    if (i < html.size() && html[i] == '=') {
      ++i;
      while (i < html.size() && is_html_space(html[i])) ++i;
      if (i < html.size() && (html[i] == '"' || html[i] == '\'')) {
        // Looks for the same quote character that opened the value, so the other kind may appear
        // inside it. A value that never closes swallows the rest of the page, hence npos.
        std::size_t close = html.find(html[i], i + 1);
        if (close == std::string_view::npos) return std::string_view::npos;
        i = close + 1;
      } else {
        while (i < html.size() && !is_html_space(html[i]) && html[i] != '>') ++i;
      }
    }
  }
  return std::string_view::npos;
}

// A C++ string literal that holds exactly these bytes; octal escapes never swallow the
// characters that follow them, unlike hexadecimal ones.
std::string cpp_literal(std::string_view bytes) {
  std::string out = "\"";
  for (char ch : bytes) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c >= 0x20 && c < 0x7f) {
      out += ch;
    } else {
      // The padding to three digits matters, because an octal escape takes at most three. Byte 1
      // followed by the character "2" becomes \0012; written as \1 it would run together with the
      // 2 and read as \12.
      out += fmt::format("\\{:03o}", c);
    }
  }
  out += '"';
  return out;
}

std::string string_view_expr(std::string_view bytes) {
  // The length is that of the raw bytes, not of the escaped text, and passing it keeps a zero byte
  // from ending the view early.
  return fmt::format("std::string_view({}, {})", cpp_literal(bytes), bytes.size());
}

// A quoted assembler string; the assembler reads backslash escapes as C does.
std::string asm_quoted(std::string_view text) {
  // Its result goes through cpp_literal again in generate_source, so a path is escaped twice: once
  // for the assembler and once for the C++ compiler that reads the statement first.
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// The accepted name is pasted unescaped into the assembler symbol and the accessor definition, so
// pack_folder checks it before doing anything else.
bool is_identifier(std::string_view name) {
  if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0]))) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
  });
}

Result<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("cannot open {}", path.string());
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return fail("cannot read {}", path.string());
  return content;
}

// Staying in the target's own folder keeps the later rename within one file system, and the
// process id keeps two concurrent runs from sharing a temporary. For example, table.bin is first
// written as table.bin.tmp-4242.
fs::path temporary_beside(const fs::path& path) {
  fs::path tmp = path;
  tmp += fmt::format(".tmp-{}", ::getpid());
  return tmp;
}

Status commit_file(const fs::path& tmp, const fs::path& path) {
  std::error_code ec;
  fs::rename(tmp, path, ec);
  if (ec) {
    fs::remove(tmp, ec);
    return fail("cannot write {}: rename failed", path.string());
  }
  return ok();
}

Status write_file(const fs::path& path, std::string_view content) {
  std::error_code ec;
  // The error code is not examined here. If the folder could not be made, the stream below fails
  // to open and its state reports the failure.
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  fs::path tmp = temporary_beside(path);
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // Closing explicitly flushes the buffer while the stream state can still be tested. Left to
    // the destructor, a late write error would go unnoticed and a short file would be renamed into
    // place.
    out.close();
    if (!out) {
      fs::remove(tmp, ec);
      return fail("cannot write {}", path.string());
    }
  }
  return commit_file(tmp, path);
}

// Writes the streams back to back with no separator or index. The offsets exist only in the
// generated source, so generate_source must be given the same vector in the same order.
Status write_blob(const fs::path& path, const std::vector<PackedFile>& files) {
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  fs::path tmp = temporary_beside(path);
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    for (const PackedFile& file : files) {
      out.write(file.stored.data(), static_cast<std::streamsize>(file.stored.size()));
    }
    out.close();
    if (!out) {
      fs::remove(tmp, ec);
      return fail("cannot write {}", path.string());
    }
  }
  return commit_file(tmp, path);
}

// The blob's SHA-256, hex. It goes into the source text so that a compiler cache, which never
// sees the .incbin file, still tells tables with equal offsets but other bytes apart.
std::string blob_digest(const std::vector<PackedFile>& files) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  // Feeding the streams one after another gives the digest of their concatenation, which is
  // exactly what write_blob puts on disk.
  for (const PackedFile& file : files) {
    EVP_DigestUpdate(ctx.get(), file.stored.data(), file.stored.size());
  }
  EVP_DigestFinal_ex(ctx.get(), digest, &size);
  return hex_encode(std::string_view(reinterpret_cast<const char*>(digest), size));
}

// Runs on several threads at once, so it works only on its arguments and locals. The hashes are
// taken from the uncompressed content, because a browser checks a script after decoding it.
Result<PackedFile> pack_one(const SourceFile& source, int quality) {
  PackedFile packed;
  packed.key = source.key;
  std::string content;
  NUVRA_TRY_ASSIGN(content, read_file(source.path));
  if (is_script_key(source.key)) packed.script_hash = sha256_source(content);
  if (is_page_key(source.key)) {
    // The views point into `content`, which outlives the loop; what is kept are the hash strings
    // made from them.
    for (std::string_view script : inline_scripts(content)) {
      packed.page_hashes.push_back(sha256_source(script));
    }
  }
  auto stored = brotli_compress(content, quality);
  if (!stored) return fail("cannot compress {}: {}", source.path.string(), stored.error().text());
  packed.stored = std::move(*stored);
  return packed;
}

}  // namespace

Result<std::vector<SourceFile>> collect_files(const fs::path& root) {
  std::error_code ec;
  // With an error code this returns false for a missing path as well as for a plain file, so both
  // give the same message.
  if (!fs::is_directory(root, ec)) return fail("web asset folder not found: {}", root.string());
  std::vector<SourceFile> files;
  fs::recursive_directory_iterator it(root, ec), end;
  if (ec) return fail("cannot list {}: {}", root.string(), ec.message());
  for (; it != end; it.increment(ec)) {
    if (ec) return fail("cannot list {}: {}", root.string(), ec.message());
    // The test follows links, so a link to a regular file is collected, while folders and dangling
    // links are passed over. Linked folders are not entered, as the iterator does not follow them
    // by default.
    if (!it->is_regular_file(ec)) continue;
    fs::path relative = it->path().lexically_relative(root);
    // Appended rather than "/" + text: g++ 12 warns falsely on that form at -O3.
    std::string key = "/";
    key += relative.generic_string();
    files.push_back({std::move(key), it->path()});
  }
  // A failed increment turns the iterator into the end iterator, so the loop simply stops. Without
  // this check a walk that was cut short would pass for a complete list.
  if (ec) return fail("cannot list {}: {}", root.string(), ec.message());
  // Directory order is unspecified, so sorting is what makes the blob layout and the generated
  // text repeatable.
  std::sort(files.begin(), files.end(),
            [](const SourceFile& a, const SourceFile& b) { return a.key < b.key; });
  return files;
}

std::string sha256_source(std::string_view content) {
  return "'sha256-" + base64_encode(sha256_digest(content)) + "'";
}

// The returned views point into `html`, which the caller must keep alive. For
// "<script>a()</script>" the name ends at 7, the body starts at 8 and the closing tag is found at
// 11, which yields the three characters "a()".
std::vector<std::string_view> inline_scripts(std::string_view html) {
  std::vector<std::string_view> scripts;
  std::size_t i = 0;
  while ((i = html.find('<', i)) != std::string_view::npos) {
    if (html.substr(i).starts_with("<!--")) {
      std::size_t close = html.find("-->", i + 4);
      if (close == std::string_view::npos) break;
      i = close + 3;
      continue;
    }
    // Seven is the length of "<script". The character after it must end the name, so "<scripts>"
    // is not taken for a script element.
    std::size_t after_name = i + 7;
    if (!starts_with_ci(html, i, "<script") ||
        (after_name < html.size() && !is_html_space(html[after_name]) && html[after_name] != '>' &&
         html[after_name] != '/')) {
      // Steps past this "<"; otherwise the next find would return the same position forever.
      ++i;
      continue;
    }
    bool has_src = false;
    std::size_t body = scan_start_tag(html, after_name, has_src);
    if (body == std::string_view::npos) break;
    std::size_t close = find_ci(html, body, "</script");
    std::size_t body_end = close == std::string_view::npos ? html.size() : close;
    // An empty body is recorded too. The body of a script with src is not recorded, but it is
    // still skipped, so markup inside it is not scanned.
    if (!has_src) scripts.push_back(html.substr(body, body_end - body));
    // Resuming at the end of the body means a "<script>" inside a JavaScript string does not start
    // another element.
    i = body_end;
  }
  return scripts;
}

Result<std::string> brotli_compress(std::string_view content, int quality) {
  std::size_t capacity = BrotliEncoderMaxCompressedSize(content.size());
  // Zero is the encoder's sign that the upper bound does not fit in size_t.
  if (capacity == 0) return fail("file too large to compress ({} bytes)", content.size());
  std::string out(capacity, '\0');
  // Passed in as the room available and overwritten by the encoder with the bytes it really
  // produced, to which the buffer is then cut.
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, content.size(),
                             reinterpret_cast<const std::uint8_t*>(content.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    return fail("brotli encoder failed");
  }
  out.resize(size);
  return out;
}

// The comparison is case-sensitive and looks at the end only, so neither "/a.JS" nor "/a.js.map"
// counts as a script.
bool is_script_key(std::string_view key) { return ends_with(key, ".js") || ends_with(key, ".mjs"); }

bool is_page_key(std::string_view key) { return ends_with(key, ".html"); }

std::string generate_source(const std::vector<PackedFile>& files, std::string_view function_name,
                            const fs::path& blob_path) {
  std::size_t total = 0;
  for (const PackedFile& file : files) total += file.stored.size();
  // The function name is part of the symbol, so tables with different accessors can be linked into
  // one program.
  std::string symbol = fmt::format("nuvra_assets_{}_blob", function_name);

  std::string out;
  out += "// Generated by nuvra_asset_packer; rebuilt whenever a file of its folder changes.\n";
  out += "#include <array>\n#include <string_view>\n\n#include \"main/assets/asset_table.h\"\n\n";
  // The trailing zero byte keeps the array non-empty for an empty folder.
  std::string lines[] = {
      fmt::format("\t/* contents sha256 {} */\n", blob_digest(files)),
      fmt::format("\t.pushsection .rodata.{},\"a\",@progbits\n", symbol),
      "\t.balign 16\n",
      fmt::format("\t.globl {}\n", symbol),
      fmt::format("\t.hidden {}\n", symbol),
      fmt::format("\t.type {}, @object\n", symbol),
      fmt::format("{}:\n", symbol),
      fmt::format("\t.incbin {}\n", asm_quoted(fs::absolute(blob_path).string())),
      "\t.byte 0\n",
      fmt::format("\t.size {0}, .-{0}\n", symbol),
      "\t.popsection\n",
  };
  // Each line becomes its own literal and the compiler joins the adjacent ones. The push and pop
  // of the section return the assembler to wherever the compiler was emitting.
  out += "__asm__(\n";
  for (const std::string& line : lines) out += "    " + cpp_literal(line) + "\n";
  out += ");\n\n";
  // C linkage keeps the name unmangled, so that it matches the assembler label. The extra element
  // is the trailing zero byte.
  out += fmt::format(
      "extern \"C\" __attribute__((visibility(\"hidden\"))) const unsigned char {}[{}];\n\n",
      symbol, total + 1);
  out += "namespace nuvra::assets {\nnamespace {\n\n";

  // The format string's doubled brace prints as one. The second brace, for the array inside
  // std::array, is added only when there are elements, so an empty folder yields `kEntries{};`.
  out += fmt::format("constexpr std::array<AssetEntry, {}> kEntries{{", files.size());
  if (!files.empty()) out += "{\n";
  std::size_t offset = 0;
  for (const PackedFile& file : files) {
    // The running offset repeats the blob layout: streams of 10 and 7 bytes get offsets 0 and 10
    // in an array of 18, whose last byte belongs to no entry.
    out += fmt::format("    {{{}, std::span<const std::uint8_t>({} + {}, {})}},\n",
                       string_view_expr(file.key), symbol, offset, file.stored.size());
    offset += file.stored.size();
  }
  if (!files.empty()) out += "}";
  out += "};\n\n";

  std::size_t script_count = 0;
  // The count is part of the array type and must be known before the first element is printed. It
  // has to apply the same test as the loop that prints them.
  for (const PackedFile& file : files) script_count += file.script_hash.empty() ? 0 : 1;
  out += fmt::format("constexpr std::array<HashSource, {}> kScriptHashes{{", script_count);
  if (script_count > 0) out += "{\n";
  for (const PackedFile& file : files) {
    if (file.script_hash.empty()) continue;
    out += fmt::format("    {{HashKind::kScript, {}}},\n", string_view_expr(file.script_hash));
  }
  if (script_count > 0) out += "}";
  out += "};\n\n";

  // Each page's hash array is emitted before kPages, which refers to it by name. The keys here are
  // views into `files`.
  std::vector<std::pair<std::string_view, std::string>> pages;
  for (const PackedFile& file : files) {
    if (file.page_hashes.empty()) continue;
    std::string name = fmt::format("kPage{}", pages.size());
    out +=
        fmt::format("constexpr std::array<HashSource, {}> {}{{{{\n", file.page_hashes.size(), name);
    for (const std::string& hash : file.page_hashes) {
      out += fmt::format("    {{HashKind::kScript, {}}},\n", string_view_expr(hash));
    }
    // This is plain text and not a format string, so both braces are printed as they stand.
    out += "}};\n\n";
    pages.emplace_back(file.key, std::move(name));
  }
  out += fmt::format("constexpr std::array<PageHashEntry, {}> kPages{{", pages.size());
  if (!pages.empty()) out += "{\n";
  for (const auto& [key, name] : pages) {
    out += fmt::format("    {{{}, {}}},\n", string_view_expr(key), name);
  }
  if (!pages.empty()) out += "}";
  out += "};\n\n";

  out += "constexpr AssetTable kTable{kEntries, kScriptHashes, kPages};\n\n";
  out += "}  // namespace\n\n";
  out += fmt::format("const AssetTable& {}() {{ return kTable; }}\n\n", function_name);
  out += "}  // namespace nuvra::assets\n";
  return out;
}

Status pack_folder(const PackOptions& options) {
  if (!is_identifier(options.function_name)) {
    return fail("invalid table function name: {}", options.function_name);
  }
  if (options.quality < BROTLI_MIN_QUALITY || options.quality > BROTLI_MAX_QUALITY) {
    return fail("invalid brotli quality: {}", options.quality);
  }
  std::vector<SourceFile> sources;
  NUVRA_TRY_ASSIGN(sources, collect_files(options.input));

  // There is one slot per source, sized before any thread starts. Each index is claimed by a
  // single thread, so the slots need no lock, and the key order holds whatever order the files
  // finish in.
  std::vector<PackedFile> packed(sources.size());
  std::atomic<std::size_t> next{0};
  std::mutex error_mutex;
  std::optional<Error> first_error;
  auto work = [&] {
    for (std::size_t i = next++; i < sources.size(); i = next++) {
      auto result = pack_one(sources[i], options.quality);
      if (result) {
        packed[i] = std::move(*result);
        continue;
      }
      std::lock_guard lock(error_mutex);
      if (!first_error) first_error = result.error();
      // Moving the counter to the end stops the other threads from claiming more files; those
      // already in progress still finish. The error kept is the first in time, not in key order.
      next = sources.size();
    }
  };
  // hardware_concurrency may return 0 when the number is unknown, hence the lower bound of one.
  std::size_t threads =
      options.threads != 0 ? options.threads : std::max(1u, std::thread::hardware_concurrency());
  threads = std::min(threads, std::max<std::size_t>(1, sources.size()));
  std::vector<std::thread> pool;
  // Starts at 1 because the calling thread runs `work` as well: two threads mean a pool of one.
  for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  // After the joins, `packed` and `first_error` can be read without the lock.
  for (std::thread& thread : pool) thread.join();
  if (first_error) return fail(std::move(*first_error));

  // Both outputs wait until every file has been packed, and the blob goes first because the source
  // names it by path. If writing it fails, the source is left untouched.
  NUVRA_TRY(write_blob(options.blob_output, packed));
  return write_file(options.source_output,
                    generate_source(packed, options.function_name, options.blob_output));
}

}  // namespace nuvra::assets
