#pragma once
// The opener on a freedesktop system, through GIO only: the default handler for URLs and folders, and the file
// manager's ShowItems call on the session bus to show an item selected.
#include <chrono>
#include <filesystem>
#include <string>

#include "framework/services.hpp"

namespace qel::fw {

class GtkOpener : public Opener {
 public:
  // How long the file manager may take to answer ShowItems (it may have to be started first).
  static constexpr std::chrono::milliseconds show_timeout{3000};

 protected:
  Status open_url_impl(const std::string& url) override;
  Status open_path_impl(const std::filesystem::path& path) override;
  // A missing item answers "path doesn't exist". Without a file manager on the bus the containing folder opens.
  Status reveal_item_impl(const std::filesystem::path& path) override;
};

// The org.freedesktop.FileManager1 ShowItems call for one file URI; an error when no file manager took it.
Status show_items_on_session_bus(const std::string& file_uri, std::chrono::milliseconds timeout);

}  // namespace qel::fw
