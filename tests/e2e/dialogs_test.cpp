// The native dialogs on a real (virtual) display: each call blocks its worker thread while the dialog runs on the
// GTK main loop; the test plays the user by answering the dialog it finds there.
#include "framework/gtk/dialogs.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>

namespace fs = std::filesystem;
using qel::fw::GtkDialogs;

namespace {

// Initialises GTK once for the suite; without a display every test fails here instead of crashing
// later.
struct Gtk : ::testing::Test {
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display"; }
};

// Returns the last visible GtkDialog among the toplevel windows, or null if none shows. Only the
// list is freed, not the windows in it.
GtkWidget* find_dialog() {
  GtkWidget* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next)
    if (GTK_IS_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) found = GTK_WIDGET(l->data);
  g_list_free(all);
  return found;
}

// Runs `call` on a worker thread and the main loop here until it returns; `answer` sees the dialog once it shows.
template <class T>
T drive(std::function<T()> call, std::function<void(GtkWidget*)> answer) {
  // launch::async puts the dialog call on its own thread, which blocks there while this thread
  // iterates the GTK main loop that shows and answers the dialog.
  auto result = std::async(std::launch::async, call);
  bool answered = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool late = false;
  while (result.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
    // A non-blocking iteration returns at once, so the future, the deadline and the dialog search
    // are checked between events. The 2 ms sleep keeps the loop from spinning.
    g_main_context_iteration(nullptr, FALSE);
    // After 20 s the failure is recorded only once, and any open dialog is cancelled so the worker
    // can return and the suite goes on.
    if (!late && std::chrono::steady_clock::now() > deadline) {
      // Close whatever is still open, so that the failure does not hang the suite.
      late = true;
      ADD_FAILURE() << "the dialog call did not return";
      if (GtkWidget* d = find_dialog()) gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_CANCEL);
    }
    // The answer runs once, on the first visible dialog. The loop keeps pumping until the call
    // returns, since the response reaches the worker through the main loop.
    if (!answered) {
      if (GtkWidget* d = find_dialog()) {
        answered = true;
        answer(d);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_TRUE(answered);
  // get returns the call's value, or rethrows what it threw.
  return result.get();
}

// Gives "" when the dialog has no button for that response. Labels keep their mnemonic underscore,
// as "_Replace" shows.
std::string button_label(GtkWidget* dialog, int response) {
  GtkWidget* b = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response);
  return b ? gtk_button_get_label(GTK_BUTTON(b)) : "";
}

}  // namespace

// The first label answers ACCEPT and the second CANCEL; only ACCEPT yields true, and closing the
// window (DELETE_EVENT) counts as no.
TEST_F(Gtk, MessageWithTwoLabelsIsTrueOnlyForTheAffirmativeOne) {
  GtkDialogs dialogs;
  qel::fw::MessageBoxSpec spec{"Update", "Version 2 is ready.", qel::fw::MessageBoxSpec::Icon::info,
                               std::make_pair(std::string("Install"), std::string("Later"))};
  for (auto [response, expected] : {std::pair{GTK_RESPONSE_ACCEPT, true}, std::pair{GTK_RESPONSE_CANCEL, false},
                                    std::pair{GTK_RESPONSE_DELETE_EVENT, false}}) {
    bool got = drive<bool>([&] { return dialogs.message(spec); },
                           [&](GtkWidget* d) {
                             EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(d)), "Update");
                             EXPECT_EQ(button_label(d, GTK_RESPONSE_ACCEPT), "Install");
                             EXPECT_EQ(button_label(d, GTK_RESPONSE_CANCEL), "Later");
                             gtk_dialog_response(GTK_DIALOG(d), response);
                           });
    EXPECT_EQ(got, expected) << response;
  }
}

// Without labels the box has an OK button and no Cancel button, and OK answers true.
TEST_F(Gtk, MessageWithoutLabelsHasOneOkButton) {
  GtkDialogs dialogs;
  qel::fw::MessageBoxSpec spec{"Update failed", "no network", qel::fw::MessageBoxSpec::Icon::warning, std::nullopt};
  bool got = drive<bool>([&] { return dialogs.message(spec); },
                         [](GtkWidget* d) {
                           EXPECT_NE(gtk_dialog_get_widget_for_response(GTK_DIALOG(d), GTK_RESPONSE_OK), nullptr);
                           EXPECT_EQ(gtk_dialog_get_widget_for_response(GTK_DIALOG(d), GTK_RESPONSE_CANCEL), nullptr);
                           gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_OK);
                         });
  EXPECT_TRUE(got);
}

// With no program window open, the box has no transient parent. Each icon maps to its GTK message
// type, and the text comes through unchanged, blank line included. g_object_get hands back a copy
// of the string, hence g_free.
TEST_F(Gtk, MessageBoxShowsItsIconAndTextAndStandsAloneWithoutAProgramWindow) {
  GtkDialogs dialogs;
  for (auto [icon, type] : {std::pair{qel::fw::MessageBoxSpec::Icon::info, GTK_MESSAGE_INFO},
                            std::pair{qel::fw::MessageBoxSpec::Icon::warning, GTK_MESSAGE_WARNING}}) {
    qel::fw::MessageBoxSpec spec{"QEL Sketch update", "First line.\n\nSecond line.", icon, std::nullopt};
    drive<bool>([&] { return dialogs.message(spec); },
                [&](GtkWidget* d) {
                  EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(d)), nullptr);
                  GtkMessageType shown_type;
                  char* text = nullptr;
                  g_object_get(d, "message-type", &shown_type, "text", &text, nullptr);
                  EXPECT_EQ(shown_type, type);
                  EXPECT_STREQ(text, "First line.\n\nSecond line.");
                  g_free(text);
                  gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_OK);
                });
  }
}

// A modal box would take every click and key of the program, the window's close button included, and a Return
// meant for the page would answer its default button.
TEST_F(Gtk, MessageBoxStaysAboveTheProgramWindowWithoutTakingItsInput) {
  // A shown toplevel plays the program window. The box must be transient for it, yet non-modal,
  // not focused when mapped and without a grab. Its affirmative button must not be the default,
  // and focus must rest on the cancel button.
  GtkWidget* program_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_show(program_window);
  GtkDialogs dialogs;
  qel::fw::MessageBoxSpec spec{"QEL Sketch update", "Version 2 is ready.", qel::fw::MessageBoxSpec::Icon::info,
                               std::make_pair(std::string("Update now"), std::string("Later"))};
  bool got = drive<bool>([&] { return dialogs.message(spec); },
                         [&](GtkWidget* d) {
                           auto* box = GTK_WINDOW(d);
                           EXPECT_EQ(gtk_window_get_transient_for(box), GTK_WINDOW(program_window));
                           EXPECT_FALSE(gtk_window_get_modal(box));
                           EXPECT_FALSE(gtk_window_get_focus_on_map(box));
                           EXPECT_EQ(gtk_window_group_get_current_grab(gtk_window_get_group(box)), nullptr);
                           GtkWidget* yes = gtk_dialog_get_widget_for_response(GTK_DIALOG(d), GTK_RESPONSE_ACCEPT);
                           EXPECT_FALSE(gtk_widget_has_default(yes));
                           EXPECT_EQ(gtk_window_get_focus(box),
                                     gtk_dialog_get_widget_for_response(GTK_DIALOG(d), GTK_RESPONSE_CANCEL));
                           // The program window goes, and the box with it: that answers no.
                           gtk_widget_destroy(program_window);
                         });
  EXPECT_FALSE(got);
}

// Accepting a file chooser is GTK's own asynchronous business (it checks the file first); the tests check what
// the dialog is asked to show and that closing it answers none.
TEST_F(Gtk, SaveDialogShowsTheSuggestedNameAndOneFilter) {
  GtkDialogs dialogs;
  // A start folder, the suggested name and a single filter named "PDF" for pdf files. Cancelling
  // answers nullopt.
  qel::fw::SaveDialogSpec spec{fs::temp_directory_path(), "plan (copy).pdf", "PDF", "pdf"};
  auto got =
      drive<std::optional<fs::path>>([&] { return dialogs.save_file(spec); },
                                     [&](GtkWidget* d) {
                                       auto* chooser = GTK_FILE_CHOOSER(d);
                                       EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_SAVE);
                                       char* name = gtk_file_chooser_get_current_name(chooser);
                                       EXPECT_STREQ(name, "plan (copy).pdf");
                                       g_free(name);
                                       GSList* filters = gtk_file_chooser_list_filters(chooser);
                                       EXPECT_EQ(g_slist_length(filters), 1u);
                                       g_slist_free(filters);
                                       GtkFileFilter* filter = gtk_file_chooser_get_filter(chooser);
                                       EXPECT_TRUE(filter && std::string(gtk_file_filter_get_name(filter)) == "PDF");
                                       gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_CANCEL);
                                     });
  EXPECT_FALSE(got.has_value());
}

// No start folder is given. The picker must use the folder-selection action, and closing its
// window answers nullopt.
TEST_F(Gtk, FolderPickerShowsItsTitleAndClosingAnswersNone) {
  GtkDialogs dialogs;
  qel::fw::FolderDialogSpec spec{"Choose the AI folder", std::nullopt};
  auto got = drive<std::optional<fs::path>>([&] { return dialogs.pick_folder(spec); },
                                            [&](GtkWidget* d) {
                                              EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(d)), "Choose the AI folder");
                                              EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(d)),
                                                        GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
                                              gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_DELETE_EVENT);
                                            });
  EXPECT_FALSE(got.has_value());
}

// The main text names the file and the secondary text names its folder. The box is transient for
// the program window, and only ACCEPT (_Replace) answers true.
TEST_F(Gtk, ReplaceQuestionNamesTheFileAndStaysWithTheProgramWindow) {
  GtkWidget* program_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_show(program_window);
  GtkDialogs dialogs;
  const fs::path file = fs::temp_directory_path() / "report.docx";
  for (auto [response, expected] : {std::pair{GTK_RESPONSE_ACCEPT, true}, std::pair{GTK_RESPONSE_CANCEL, false},
                                    std::pair{GTK_RESPONSE_DELETE_EVENT, false}}) {
    bool got = drive<bool>([&] { return dialogs.confirm_replace(file); },
                           [&](GtkWidget* d) {
                             EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(d)), GTK_WINDOW(program_window));
                             char* text = nullptr;
                             char* secondary = nullptr;
                             g_object_get(d, "text", &text, "secondary-text", &secondary, nullptr);
                             EXPECT_NE(std::string(text).find("report.docx"), std::string::npos) << text;
                             EXPECT_NE(std::string(secondary).find(file.parent_path().string()), std::string::npos);
                             g_free(text);
                             g_free(secondary);
                             EXPECT_EQ(button_label(d, GTK_RESPONSE_ACCEPT), "_Replace");
                             EXPECT_EQ(button_label(d, GTK_RESPONSE_CANCEL), "_Cancel");
                             gtk_dialog_response(GTK_DIALOG(d), response);
                           });
    EXPECT_EQ(got, expected) << response;
  }
  // Without this, the shown window would remain for any later box to attach to as its parent.
  gtk_widget_destroy(program_window);
}
