#include "framework/gtk/dialogs.hpp"

#include <gtk/gtk.h>

#include <functional>
#include <future>
#include <memory>

// GTK's own window type, by its global name: qel::fw::GtkWindow would hide it inside the namespace.
static inline ::GtkWindow* as_gtk_window(void* w) { return static_cast<::GtkWindow*>(w); }

namespace qel::fw {

namespace fs = std::filesystem;

namespace {

// Shows the dialog on the UI thread and waits for its response there without a nested loop; answer() turns the
// response into the result. Called on the UI thread itself (which the interface forbids), it runs the dialog
// modally instead of waiting forever.
gboolean invoke_fn(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

// The GTK main loop's thread owns the default context while the loop runs.
bool on_ui_thread() { return g_main_context_is_owner(g_main_context_default()); }

template <class T>
T run_dialog(std::function<GtkWidget*()> make, std::function<T(GtkWidget*, int)> answer, bool modal = true) {
  if (on_ui_thread()) {
    GtkWidget* d = make();
    int response = gtk_dialog_run(GTK_DIALOG(d));
    T out = answer(d, response);
    gtk_widget_destroy(d);
    return out;
  }
  struct Job {
    std::promise<T> done;
    bool answered = false;
    std::function<T(GtkWidget*, int)> answer;
  };
  auto job = std::make_shared<Job>();
  job->answer = std::move(answer);
  auto result = job->done.get_future();
  auto show = new std::function<void()>([make = std::move(make), job, modal] {
    GtkWidget* d = make();
    auto* holder = new std::shared_ptr<Job>(job);
    g_signal_connect_data(
        d, "response", G_CALLBACK(+[](GtkDialog* dialog, int response, gpointer data) {
          auto& j = *static_cast<std::shared_ptr<Job>*>(data);
          if (!j->answered) {
            j->answered = true;
            j->done.set_value(j->answer(GTK_WIDGET(dialog), response));
          }
          gtk_widget_destroy(GTK_WIDGET(dialog));
        }),
        holder,
        [](gpointer data, GClosure*) {
          // Destroyed without an answer (its parent went away): that is a cancel.
          auto* j = static_cast<std::shared_ptr<Job>*>(data);
          if (!(*j)->answered) {
            (*j)->answered = true;
            (*j)->done.set_value(T{});
          }
          delete j;
        },
        GConnectFlags(0));
    if (modal) gtk_window_set_modal(as_gtk_window(d), TRUE);
    gtk_widget_show_all(d);
  });
  // Queued on the UI thread's loop; g_main_context_invoke could run it right here while that thread is between
  // iterations.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, invoke_fn, show, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
  return result.get();
}

// The program's window in front, as the dialog's parent; none when there is no window.
::GtkWindow* parent_of() {
  ::GtkWindow* parent = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    auto* w = static_cast<::GtkWindow*>(l->data);
    if (gtk_widget_get_visible(GTK_WIDGET(w)) && gtk_window_get_window_type(w) == GTK_WINDOW_TOPLEVEL &&
        !GTK_IS_DIALOG(w)) {
      if (!parent || gtk_window_is_active(w)) parent = w;
    }
  }
  g_list_free(all);
  return parent;
}

std::optional<fs::path> chosen_file(GtkWidget* d, int response) {
  if (response != GTK_RESPONSE_ACCEPT) return std::nullopt;
  char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d));
  if (!name) return std::nullopt;
  fs::path p(name);
  g_free(name);
  return p;
}

// A message box leaves the program's window usable: it is kept above that window (and goes with it) but is not
// modal, since a modal box would take every click and key of the program, the window's close button included.
// Nor does it take the keyboard when it appears, and it has no default button: a key meant for the page never
// answers the box, and only a choice made in the box itself says yes.
void keep_above_program_window(GtkWidget* box, bool ask) {
  ::GtkWindow* w = as_gtk_window(box);
  gtk_window_set_modal(w, FALSE);
  if (::GtkWindow* parent = parent_of()) {
    gtk_window_set_transient_for(w, parent);
    gtk_window_set_destroy_with_parent(w, TRUE);
    gtk_window_set_focus_on_map(w, FALSE);
  }
  // Return or space in the box, once the user is there, answers the cancelling button unless another is chosen.
  if (ask) gtk_widget_grab_focus(gtk_dialog_get_widget_for_response(GTK_DIALOG(box), GTK_RESPONSE_CANCEL));
}

}  // namespace

bool GtkDialogs::message_impl(const MessageBoxSpec& spec) {
  return run_dialog<bool>(
      [spec] {
        GtkMessageType type = spec.icon == MessageBoxSpec::Icon::warning ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO;
        GtkWidget* d =
            gtk_message_dialog_new(nullptr, GtkDialogFlags(0), type, spec.buttons ? GTK_BUTTONS_NONE : GTK_BUTTONS_OK,
                                   "%s", spec.text.c_str());
        gtk_window_set_title(as_gtk_window(d), spec.title.c_str());
        if (spec.buttons) {
          gtk_dialog_add_button(GTK_DIALOG(d), spec.buttons->second.c_str(), GTK_RESPONSE_CANCEL);
          gtk_dialog_add_button(GTK_DIALOG(d), spec.buttons->first.c_str(), GTK_RESPONSE_ACCEPT);
        }
        keep_above_program_window(d, spec.buttons.has_value());
        return d;
      },
      [spec](GtkWidget*, int response) {
        return spec.buttons ? response == GTK_RESPONSE_ACCEPT : response == GTK_RESPONSE_OK;
      },
      /*modal=*/false);
}

std::optional<fs::path> GtkDialogs::save_file_impl(const SaveDialogSpec& spec) {
  return run_dialog<std::optional<fs::path>>(
      [spec] {
        GtkWidget* d = gtk_file_chooser_dialog_new(nullptr, parent_of(), GTK_FILE_CHOOSER_ACTION_SAVE, "_Cancel",
                                                   GTK_RESPONSE_CANCEL, "_Save", GTK_RESPONSE_ACCEPT, nullptr);
        auto* chooser = GTK_FILE_CHOOSER(d);
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        if (spec.start_folder) gtk_file_chooser_set_current_folder(chooser, spec.start_folder->c_str());
        if (!spec.suggested_name.empty()) gtk_file_chooser_set_current_name(chooser, spec.suggested_name.c_str());
        if (!spec.filter_pattern.empty()) {
          GtkFileFilter* f = gtk_file_filter_new();
          gtk_file_filter_set_name(f, spec.filter_name.c_str());
          // The extension in either case, as the file system may hold "X.PDF".
          std::string glob = "*.";
          for (char c : spec.filter_pattern) {
            char lo = g_ascii_tolower(c), up = g_ascii_toupper(c);
            if (lo == up)
              glob += c;
            else
              glob += std::string("[") + lo + up + "]";
          }
          gtk_file_filter_add_pattern(f, glob.c_str());
          gtk_file_chooser_add_filter(chooser, f);  // takes the floating ref
          gtk_file_chooser_set_filter(chooser, f);
        }
        return d;
      },
      chosen_file);
}

std::optional<fs::path> GtkDialogs::pick_folder_impl(const FolderDialogSpec& spec) {
  return run_dialog<std::optional<fs::path>>(
      [spec] {
        GtkWidget* d =
            gtk_file_chooser_dialog_new(spec.title.c_str(), parent_of(), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                                        "_Cancel", GTK_RESPONSE_CANCEL, "_Select", GTK_RESPONSE_ACCEPT, nullptr);
        if (spec.start_folder) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(d), spec.start_folder->c_str());
        return d;
      },
      chosen_file);
}

// The question about a file the user did not name as such (the program completed its extension). It belongs to the
// program's window like the save dialog before it, so it stays above that window and never hides beneath it.
bool GtkDialogs::confirm_replace_impl(const fs::path& file) {
  return run_dialog<bool>(
      [file] {
        gchar* name = g_filename_display_name(file.filename().c_str());
        gchar* folder = g_filename_display_name(file.parent_path().c_str());
        GtkWidget* d =
            gtk_message_dialog_new(parent_of(), GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE,
                                   "A file named \u201c%s\u201d already exists. Do you want to replace it?", name);
        gtk_message_dialog_format_secondary_text(
            GTK_MESSAGE_DIALOG(d),
            "The file already exists in \u201c%s\u201d. Replacing it will overwrite its contents.", folder);
        g_free(name);
        g_free(folder);
        gtk_dialog_add_button(GTK_DIALOG(d), "_Cancel", GTK_RESPONSE_CANCEL);
        gtk_dialog_add_button(GTK_DIALOG(d), "_Replace", GTK_RESPONSE_ACCEPT);
        gtk_dialog_set_default_response(GTK_DIALOG(d), GTK_RESPONSE_CANCEL);
        return d;
      },
      [](GtkWidget*, int response) { return response == GTK_RESPONSE_ACCEPT; });
}

}  // namespace qel::fw
