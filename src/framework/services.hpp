#pragma once
// Platform services the program uses: the opener and the native dialogs. Each backend fills the *_impl members;
// callers use the non-virtual public calls.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "framework/result.hpp"

namespace qel::fw {

class Opener {
 public:
  virtual ~Opener() = default;
  // A URL or a path in the system's default handler.
  Status open_url(const std::string& url) { return open_url_impl(url); }
  Status open_path(const std::filesystem::path& path) { return open_path_impl(path); }
  // Shows the item selected in the file manager; "path doesn't exist" for a missing item.
  Status reveal_item(const std::filesystem::path& path) { return reveal_item_impl(path); }

 protected:
  virtual Status open_url_impl(const std::string& url) = 0;
  virtual Status open_path_impl(const std::filesystem::path& path) = 0;
  virtual Status reveal_item_impl(const std::filesystem::path& path) = 0;
};

struct MessageBoxSpec {
  enum class Icon { info, warning };
  std::string title;
  std::string text;
  Icon icon = Icon::info;
  // Affirmative and cancelling labels; none means one OK button with the system's label.
  std::optional<std::pair<std::string, std::string>> buttons;
};

struct SaveDialogSpec {
  std::optional<std::filesystem::path> start_folder;
  std::string suggested_name;
  std::string filter_name;     // e.g. "PDF"
  std::string filter_pattern;  // an extension without dot, e.g. "pdf"
};

struct FolderDialogSpec {
  std::string title;
  std::optional<std::filesystem::path> start_folder;
};

// Every call blocks until the user answers: run it on the runtime's blocking pool, never on the UI thread.
class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // True only when OK or the affirmative button was chosen.
  bool message(const MessageBoxSpec& spec) { return message_impl(spec); }
  std::optional<std::filesystem::path> save_file(const SaveDialogSpec& spec) { return save_file_impl(spec); }
  std::optional<std::filesystem::path> pick_folder(const FolderDialogSpec& spec) { return pick_folder_impl(spec); }
  // Asks, naming the file, whether the existing `file` may be replaced: true only when the user says replace.
  bool confirm_replace(const std::filesystem::path& file) { return confirm_replace_impl(file); }

 protected:
  virtual bool message_impl(const MessageBoxSpec& spec) = 0;
  virtual std::optional<std::filesystem::path> save_file_impl(const SaveDialogSpec& spec) = 0;
  virtual std::optional<std::filesystem::path> pick_folder_impl(const FolderDialogSpec& spec) = 0;
  virtual bool confirm_replace_impl(const std::filesystem::path& file) = 0;
};

}  // namespace qel::fw
