// The shell's file dialogs as the dialog plugin's open and save commands reach them: the
// options a page gives, and the facility each shell registers as a managed state (the file
// chooser of the windowed shell; the head-less shell's dialogs, answered through its test
// channel as a user would).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::desktop_lifecycle {

struct DialogFilter {
  std::string name;
  // Without the leading dot ("png"); "*" takes every file.
  std::vector<std::string> extensions;

  friend bool operator==(const DialogFilter&, const DialogFilter&) = default;
};
NUVRA_RECORD(DialogFilter, "DialogFilter", field("name", &T::name),
             field("extensions", &T::extensions));

// The "options" of both commands; save reads only the title, the default path, the filters and
// whether folders may be made.
struct FileDialogOptions {
  std::optional<std::string> title;
  // A folder to start in, or a file to start with (its folder and its name).
  std::optional<std::string> default_path;
  std::vector<DialogFilter> filters;
  bool directory = false;
  bool multiple = false;
  bool can_create_directories = true;

  friend bool operator==(const FileDialogOptions&, const FileDialogOptions&) = default;
};
NUVRA_RECORD(FileDialogOptions, "FileDialogOptions", field("title", &T::title).defaulted(),
             field("defaultPath", &T::default_path).defaulted(),
             field("filters", &T::filters).defaulted(),
             field("directory", &T::directory).defaulted(),
             field("multiple", &T::multiple).defaulted(),
             field("canCreateDirectories", &T::can_create_directories).defaulted());

enum class FileDialogKind { kOpen, kSave };

struct FileDialogRequest {
  FileDialogKind kind = FileDialogKind::kOpen;
  // The calling window, over which the dialog shows.
  std::string window;
  FileDialogOptions options;
};

// What the user chose: the paths, or none when they cancelled.
using FileDialogChoice = std::optional<std::vector<std::string>>;
using FileDialogDone = std::function<void(Result<FileDialogChoice>)>;

// Registered by a shell that can show dialogs. `show` returns at once; `done` is called once,
// on any thread, when the dialog is answered or could not be shown.
struct FileDialogShell {
  std::function<void(FileDialogRequest request, FileDialogDone done)> show;
};

}  // namespace nuvra::desktop_lifecycle
