// Company creation.
#include "domain/company/company_creation.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <vector>

#include <boost/json.hpp>

#include "domain/company/companies_projects.h"
#include "domain/company/company_audit.h"
#include "domain/company/company_folders.h"
#include "domain/company/company_slug.h"
#include "domain/company/manifest_publication.h"
#include "domain/company/project_service.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::company {

namespace fs = std::filesystem;

namespace {

// The error texts for one sort of image, so that logos and icons share the copying code. `missing`
// and `kind` are whole messages, while `folder` and `save` are prefixes that get the system's
// error text appended. The views own nothing, so the texts must outlive the call, as string
// literals do.
struct ImageMessages {
  std::string_view missing;
  std::string_view kind;
  std::string_view folder;
  std::string_view save;
};

// The image copied into `folder` as "<owner>-<ms>.<lower-case extension>"; its path. The name
// decides what the file is: its content is the user's own and is not read.
Result<fs::path> take_in_image(std::string_view owner_id, std::string_view file_path,
                               const fs::path& folder, const ImageMessages& messages) {
  const fs::path source{std::string(file_path)};
  // Passing an error code picks the filesystem overloads that report through it instead of
  // throwing, so a failure comes back as a Result.
  std::error_code ec;
  // A regular file itself: a folder or a symbolic link is none.
  if (!fs::is_regular_file(fs::symlink_status(source, ec)) || ec)
    return fail(std::string(messages.missing));
  // "photo.PNG" gives ".PNG", then ".png", and "png" once the dot is dropped. A name without an
  // extension leaves an empty string, which is not in the list below and so gets the `kind`
  // message.
  std::string extension = ascii_lowercase(source.extension().string());
  if (!extension.empty()) extension.erase(0, 1);
  constexpr std::array<std::string_view, 5> kImages = {"png", "jpg", "jpeg", "webp", "svg"};
  if (std::find(kImages.begin(), kImages.end(), extension) == kImages.end()) {
    return fail(std::string(messages.kind));
  }
  // A folder that already exists is no error here.
  fs::create_directories(folder, ec);
  if (ec) return fail("{}{}", messages.folder, ec.message());
  // Owner "c-1" at millisecond 1000 with a png gives "c-1-1000.png". The source's own name is not
  // kept, only its extension.
  const fs::path target = folder / fmt::format("{}-{}.{}", owner_id, now_epoch_millis(), extension);
  // Two images of one owner with the same extension in the same millisecond share a name; the
  // later one then replaces the earlier.
  fs::copy_file(source, target, fs::copy_options::overwrite_existing, ec);
  if (ec) return fail("{}{}", messages.save, ec.message());
  return target;
}

}  // namespace

// The name is trimmed first and counted in characters, not bytes, so surrounding spaces do not use
// up the 80 and a blank name is refused. These checks come before the transaction, so a bad name
// takes no write lock.
Result<Company> create_company(std::string_view name, const std::optional<std::string>& summary) {
  NUVRA_TRY_LET(CompanyRepository repository, open_company_repository());
  const std::string_view trimmed = trim(name);
  const std::size_t n = char_count(trimmed);
  if (n < 1 || n > 80) return fail("组织名称需为 1-80 字");
  storage::Connection& connection = repository.connection;
  // Takes the write lock before the slugs are read. With a lock taken only at the insert, another
  // process could claim the chosen slug in between.
  NUVRA_TRY_LET(auto tx, storage::Transaction::immediate(connection));
  // Archived companies keep their slug in the unique index, so they count as taken too.
  std::vector<std::string> slugs;
  {
    // Read in a block of its own, so the statement is gone before the insert and the commit.
    NUVRA_TRY_LET(auto s, connection.prepare("SELECT slug FROM companies WHERE tenant_id = ?1"));
    NUVRA_TRY(s.bind_text(1, repository.context.tenant_id));
    while (true) {
      NUVRA_TRY_LET(storage::StepResult r, s.step());
      if (r != storage::StepResult::kRow) break;
      slugs.push_back(s.column_text(0));
    }
  }
  NewCompany row;
  row.tenant_id = repository.context.tenant_id;
  row.slug = unique_company_slug(trimmed, std::move(slugs));
  row.name = std::string(trimmed);
  // A missing summary is stored as empty text.
  row.summary = trimmed_owned_string(summary).value_or("");
  row.status = "draft";
  row.created_by = row.updated_by = repository.context.owner_user_id;
  NUVRA_TRY_LET(Company company, create_company(connection, row));
  NUVRA_TRY(tx.commit());
  return company;
}

// The company is looked up before the file is touched, so an unknown id leaves no copy behind. The
// file name is built from the id of the row found, not from the caller's text.
Result<std::string> upload_company_logo(std::string_view company_id, std::string_view file_path) {
  NUVRA_TRY_LET(CompanyRepository repository, open_company_repository());
  NUVRA_TRY_LET(Company company, require_tenant_company(repository, company_id));
  NUVRA_TRY_LET(fs::path stored,
                take_in_image(company.id, file_path, company_imports_dir() / "assets" / "logos",
                              {"Logo 文件不存在", "Logo 仅支持 png/jpg/jpeg/webp/svg",
                               "创建 logo 目录失败: ", "保存 logo 失败: "}));
  // The company row is not written here; the new path goes into this event and back to the caller.
  NUVRA_TRY(record_company_audit_event(
      repository.context,
      {.event_type = "company_profile.logo_uploaded",
       .scope_kind = "company",
       .scope_id = company.id,
       .company_id = company.id,
       .details = boost::json::object{{"companyId", company.id}, {"logoUrl", stored.string()}}}));
  return stored.string();
}

Result<std::string> upload_project_icon(std::string_view project_id, std::string_view file_path) {
  NUVRA_TRY_LET(CompanyRepository repository, open_company_repository());
  // Looking the id up in the tenant's own list is what ties the project to this tenant. The list
  // is limited to 500 projects.
  ProjectListQuery query;
  query.limit = 500;
  NUVRA_TRY_LET(std::vector<Project> projects,
                list_projects(repository.connection, repository.context.tenant_id, query));
  std::optional<Project> project = take_project_by_trimmed_id(std::move(projects), project_id);
  if (!project) return fail("未找到项目");
  NUVRA_TRY_LET(
      fs::path stored,
      take_in_image(project->id, file_path, company_imports_dir() / "assets" / "project-icons",
                    {"项目图标文件不存在", "项目图标仅支持 png/jpg/jpeg/webp/svg",
                     "创建项目图标目录失败: ", "保存项目图标失败: "}));
  // The copy comes first, so the project's icon is not pointed at a file that failed to save.
  NUVRA_TRY(update_project_icon(repository.connection, project->id, stored.string(),
                                repository.context.owner_user_id));
  // Read again after the update, so the event takes its company and project ids from the current
  // row.
  NUVRA_TRY_LET(Project updated, get_active_project(repository.connection, project->id));
  NUVRA_TRY(record_company_audit_event(
      repository.context,
      {.event_type = "project.icon_uploaded",
       .scope_kind = "project",
       .scope_id = updated.id,
       .company_id = updated.company_id,
       .project_id = updated.id,
       .details = boost::json::object{{"projectId", updated.id}, {"iconUrl", stored.string()}}}));
  return stored.string();
}

}  // namespace nuvra::domain::company
