// The guard's dialogs in GTK 3: the hidden-text alert, the open panel and the keychain's
// passphrase dialogs. Each runs modally on the UI thread while the caller waits.
#if defined(__linux__)

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "guard/platform/ui_linux.h"

namespace platform {
namespace {

// Set by bring_to_front and read by show on the UI thread; being atomic, the two need no shared
// lock.
std::atomic<bool> g_accessory{false};

// An accessory application's window: in front, focused, no taskbar entry.
void show(GtkWidget* window) {
  // Only after bring_to_front does the window stay above others and out of the taskbar and pager;
  // centring and presenting happen either way.
  if (g_accessory) {
    gtk_window_set_keep_above(GTK_WINDOW(window), TRUE);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), TRUE);
    gtk_window_set_skip_pager_hint(GTK_WINDOW(window), TRUE);
  }
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  ui::present(window);
}

// A masked entry in which Enter triggers the dialog's default response, so typing and pressing
// Enter confirms.
GtkWidget* hidden_entry(int width, int height) {
  GtkWidget* entry = gtk_entry_new();
  gtk_entry_set_visibility(GTK_ENTRY(entry), FALSE);
  gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
  gtk_widget_set_size_request(entry, width, height);
  return entry;
}

// Takes the entry's text into a wiping buffer and empties the entry.
SecretText take_text(GtkWidget* entry) {
  const char* text = gtk_entry_get_text(GTK_ENTRY(entry));
  SecretText taken = SecretText::copy_of(std::string_view(text ? text : ""));
  // The loops in unlock_dialog and create_dialog take the text after every run, so each retry
  // starts with blank fields and a refused dialog leaves nothing typed in the widget.
  gtk_entry_set_text(GTK_ENTRY(entry), "");
  return taken;
}

GtkWidget* message_dialog(const std::string& message, const std::string& informative) {
  // "%s": the texts are data, never format strings or markup.
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_OTHER,
                                             GTK_BUTTONS_NONE, "%s", message.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", informative.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), "Quelm Vault");
  return dialog;
}

GtkWidget* message_area(GtkWidget* dialog) {
  return gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog));
}

// Falls back to the root directory when the user's entry cannot be read, so the chooser always has
// a folder to open; the buffer size comes from sysconf, or 16384 bytes when it gives no bound.
std::string home_directory() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
      !found->pw_dir) {
    return "/";
  }
  return found->pw_dir;
}

// Runs on the UI thread under ui::keychain_passphrase. Accept with an empty entry runs the dialog
// again; any other response, closing the window included, returns nullopt. The descriptor is shown
// above a fixed instruction line.
std::optional<SecretText> unlock_dialog(std::string_view descriptor) {
  GtkWidget* dialog = message_dialog("Quelm Vault 请求使用钥匙串项目",
                                     std::string(descriptor) + "\n输入钥匙串密码以允许本次读取。");
  GtkWidget* entry = hidden_entry(420, 28);
  gtk_box_pack_start(GTK_BOX(message_area(dialog)), entry, FALSE, FALSE, 0);
  gtk_dialog_add_button(GTK_DIALOG(dialog), "允许", GTK_RESPONSE_ACCEPT);
  gtk_dialog_add_button(GTK_DIALOG(dialog), "拒绝", GTK_RESPONSE_REJECT);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  show(dialog);
  gtk_widget_grab_focus(entry);
  std::optional<SecretText> passphrase;
  for (;;) {
    // gtk_dialog_run blocks in a nested main loop until a button, Enter or closing the window
    // gives a response.
    int response = gtk_dialog_run(GTK_DIALOG(dialog));
    // Taken before the response is checked, so the entry is emptied on refusal as well.
    SecretText text = take_text(entry);
    if (response != GTK_RESPONSE_ACCEPT) break;
    // An empty passphrase is never one: the dialog stays open.
    if (text.empty()) continue;
    passphrase = std::move(text);
    break;
  }
  gtk_widget_destroy(dialog);
  return passphrase;
}

// Asks for a new passphrase twice. Enter in the first field does not submit, because
// activates_default is turned off for it; Enter in the second accepts. An empty first field or a
// mismatch shows a note under the fields and runs the dialog again; cancel or close returns
// nullopt.
std::optional<SecretText> create_dialog() {
  GtkWidget* dialog = message_dialog("创建 Quelm Vault 钥匙串",
                                     "设置钥匙串密码。每次读取设备密钥都需要输入此密码。");
  GtkWidget* first = hidden_entry(420, 28);
  GtkWidget* second = hidden_entry(420, 28);
  gtk_entry_set_activates_default(GTK_ENTRY(first), FALSE);
  GtkWidget* problem = gtk_label_new("");
  GtkWidget* area = message_area(dialog);
  gtk_box_pack_start(GTK_BOX(area), first, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(area), second, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(area), problem, FALSE, FALSE, 0);
  gtk_dialog_add_button(GTK_DIALOG(dialog), "创建", GTK_RESPONSE_ACCEPT);
  gtk_dialog_add_button(GTK_DIALOG(dialog), "取消", GTK_RESPONSE_CANCEL);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  show(dialog);
  gtk_widget_grab_focus(first);
  std::optional<SecretText> passphrase;
  for (;;) {
    int response = gtk_dialog_run(GTK_DIALOG(dialog));
    SecretText one = take_text(first);
    SecretText two = take_text(second);
    if (response != GTK_RESPONSE_ACCEPT) break;
    if (one.empty()) {
      gtk_label_set_text(GTK_LABEL(problem), "密码不能为空");
    } else if (one.size() != two.size() || !one.equals(two.bytes())) {
      gtk_label_set_text(GTK_LABEL(problem), "两次输入的密码不一致");
    } else {
      passphrase = std::move(one);
      break;
    }
    // Both fields were emptied by take_text, so the user types both again from the first.
    gtk_widget_grab_focus(first);
  }
  gtk_widget_destroy(dialog);
  return passphrase;
}

}  // namespace

// Only sets the flag: dialogs already on screen keep their hints, and each later one made by show
// gets them.
void bring_to_front() {
  g_accessory = true;
}

// Builds, runs and destroys the dialog inside ui::call, so the caller waits for the answer. The
// typed text goes into text whatever the button; Accept maps to first_button, Cancel to
// second_button, and any other response, such as closing the window, to closed. Without a UI it
// returns closed and leaves text untouched.
AlertResponse run_secret_alert(const SecretAlert& alert, SecretText& text) {
  if (!ui::available()) return AlertResponse::closed;
  AlertResponse answer = AlertResponse::closed;
  ui::call([&] {
    GtkWidget* dialog = message_dialog(alert.message, alert.informative);
    GtkWidget* entry = hidden_entry(alert.field_width, alert.field_height);
    gtk_box_pack_start(GTK_BOX(message_area(dialog)), entry, FALSE, FALSE, 0);
    gtk_dialog_add_button(GTK_DIALOG(dialog), alert.first_button.c_str(), GTK_RESPONSE_ACCEPT);
    gtk_dialog_add_button(GTK_DIALOG(dialog), alert.second_button.c_str(), GTK_RESPONSE_CANCEL);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    show(dialog);
    gtk_widget_grab_focus(entry);
    int response = gtk_dialog_run(GTK_DIALOG(dialog));
    text = take_text(entry);
    answer = response == GTK_RESPONSE_ACCEPT   ? AlertResponse::first_button
             : response == GTK_RESPONSE_CANCEL ? AlertResponse::second_button
                                               : AlertResponse::closed;
    gtk_widget_destroy(dialog);
  });
  return answer;
}

// Returns a path only when Accept was chosen and stat confirms a regular file, or a directory for
// PanelKind::directories; every other outcome, including no UI, gives nullopt. local_only keeps
// the choice to local files, and the chooser starts in the home directory.
std::optional<std::string> run_open_panel(std::string_view message, PanelKind kind) {
  if (!ui::available()) return std::nullopt;
  std::optional<std::string> chosen;
  std::string text(message);
  ui::call([&] {
    bool folders = kind == PanelKind::directories;
    // The message is the chooser's title.
    GtkWidget* dialog = gtk_file_chooser_dialog_new(
        text.c_str(), nullptr,
        folders ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, "取消",
        GTK_RESPONSE_CANCEL, "选择", GTK_RESPONSE_ACCEPT, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, FALSE);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    gtk_file_chooser_set_current_folder(chooser, home_directory().c_str());
    // Without a default response a typed path and Enter would never be accepted.
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    gtk_window_set_default_size(GTK_WINDOW(dialog), 800, 600);
    show(dialog);
    if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
      // The filename is copied into chosen when it qualifies and freed with g_free either way.
      if (char* path = gtk_file_chooser_get_filename(chooser)) {
        struct stat info {};
        // One item of the kind asked for, nothing else.
        if (::stat(path, &info) == 0 && (folders ? S_ISDIR(info.st_mode) : S_ISREG(info.st_mode))) {
          chosen = path;
        }
        g_free(path);
      }
    }
    gtk_widget_destroy(dialog);
  });
  return chosen;
}

namespace ui {

// Without a UI the result is nullopt, which the keychain treats as cancelled or failed. The unlock
// request shows the item's descriptor; the create request ignores it.
std::optional<SecretText> keychain_passphrase(PassphraseRequest request,
                                              std::string_view descriptor) {
  if (!available()) return std::nullopt;
  std::optional<SecretText> passphrase;
  call([&] {
    passphrase = request == PassphraseRequest::unlock ? unlock_dialog(descriptor) : create_dialog();
  });
  return passphrase;
}

}  // namespace ui
}  // namespace platform

#endif
