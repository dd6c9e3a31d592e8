// Installing one locale release of an official template pack from the cached registry: the
// archive fetched (or copied) into downloads and checked, unpacked in a staging folder, its
// manifest read or built and checked against the registry, the pack copied into its version
// folder, the locale pointed at it and the attempt recorded in installed.json.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "commands/template_packs/template_pack_pointer.h"
#include "commands/template_packs/template_pack_registry.h"
#include "domain/company/template_packs.h"
#include "invoke/command_table.h"
#include "utils/error.h"

namespace nuvra::commands::template_packs {

// packId-locale-version plus ".tar.gz", ".tgz", ".tar" or ".zip" after the lower-cased address.
std::string template_pack_archive_file_name(std::string_view pack_id, std::string_view locale,
                                            std::string_view version, std::string_view url);

// An empty expected digest (after trimming) passes; otherwise the lower-case hex SHA-256 of the
// file must equal the trimmed, lower-cased expectation.
Status verify_template_pack_archive(const std::filesystem::path& archive,
                                    std::string_view expected);

// A path with a "__MACOSX" component or a file name beginning with "._".
bool is_template_pack_junk_path(const std::filesystem::path& path);

// The only subfolder that is not junk, else the folder itself.
std::filesystem::path resolve_template_pack_root(const std::filesystem::path& extracted);

// The folder of the templates: the trimmed text ("" and "." the pack root itself) below the
// pack root, neither absolute nor with a ".." segment; "templates" falls back to the pack root
// when that holds Markdown templates. "模板根目录不存在: {path}" otherwise.
Result<std::filesystem::path> resolve_template_root(const std::filesystem::path& pack_root,
                                                    std::string_view template_root);

// The ".md" files (any case) of the tree, skipping "__MACOSX" and "._..." entries, saturating.
Result<std::uint32_t> count_markdown_templates(const std::filesystem::path& folder);

// The pack's own manifest.json, else one built from the registry and the pack's folders.
Result<domain::company::OpcTemplatePackManifest> read_template_pack_manifest(
    const std::filesystem::path& root, const OpcTemplatePackRegistryEntry& entry,
    const OpcTemplatePackLocaleRelease& release);

// schemaVersion, packId, locale, version, templateFormat and the template root, in that order.
Status check_template_pack_manifest(const std::filesystem::path& root,
                                    const domain::company::OpcTemplatePackManifest& manifest,
                                    std::string_view pack_id,
                                    const OpcTemplatePackLocaleRelease& release);

// Refused in read-only mode under "opc.template_pack.install".
Result<OpcTemplatePackOperationResult> install_template_pack(std::string_view pack_id,
                                                             std::string_view locale);

// `opc_template_pack_install`.
Status register_template_pack_install_command(invoke::CommandTable& table);

}  // namespace nuvra::commands::template_packs
