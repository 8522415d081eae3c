#pragma once
// Native message boxes, the save dialog and the folder picker on GTK. Each call blocks its caller (a thread of the
// blocking pool) while the dialog runs on the UI thread, which keeps serving the window meanwhile.
#include "framework/services.hpp"

namespace qel::fw {

class GtkDialogs : public Dialogs {
 public:
 protected:
  bool message_impl(const MessageBoxSpec& spec) override;
  std::optional<std::filesystem::path> save_file_impl(const SaveDialogSpec& spec) override;
  std::optional<std::filesystem::path> pick_folder_impl(const FolderDialogSpec& spec) override;
  bool confirm_replace_impl(const std::filesystem::path& file) override;
};

}  // namespace qel::fw
