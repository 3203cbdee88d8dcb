// Owner authentication through PAM. pam_authenticate runs on a worker thread; each prompt
// and message it sends is handed to the approval dialog on the UI thread, and the typed
// answer travels back. The outcome reaches the caller through its reply callback.
#if defined(__linux__)

#include <pwd.h>
#include <security/pam_appl.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "guard/platform/ui_linux.h"

namespace platform {

struct AuthContext::State {
  std::mutex mutex;
  std::condition_variable changed;
  std::string cancel_title = "Cancel";
  pam_handle_t* pam = nullptr;
  std::weak_ptr<State> self;
  std::function<void(bool)> reply;
  bool evaluating = false;
  bool replied = false;
  bool invalidated = false;
  // The conversation waits for these.
  bool answer_ready = false;
  std::optional<SecretText> answer;
  bool waiting_for_answer = false;
  // Owned by the UI thread.
  GtkWidget* dialog = nullptr;
  GtkWidget* prompt = nullptr;
  GtkWidget* entry = nullptr;
  GtkWidget* info = nullptr;
  GtkWidget* confirm = nullptr;

  // Runs the reply once; a prompt answered after invalidation counts for nothing.
  void finish(bool approved) {
    std::function<void(bool)> callback;
    {
      std::lock_guard lock(mutex);
      if (replied || invalidated) {
        replied = true;
        return;
      }
      replied = true;
      callback = std::move(reply);
    }
    if (callback) callback(approved);
  }

  // Gives the conversation its answer (or none: cancelled).
  void hand_answer(std::optional<SecretText> text) {
    std::lock_guard lock(mutex);
    answer = std::move(text);
    answer_ready = true;
    changed.notify_all();
  }
};

namespace {

using State = AuthContext::State;

std::string current_user() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
      !found->pw_name) {
    return {};
  }
  return found->pw_name;
}

// UI thread: the user answered the dialog.
void on_response(GtkDialog*, int response, gpointer data) {
  auto* state = static_cast<State*>(data);
  if (response == GTK_RESPONSE_OK) {
    bool waiting;
    {
      std::lock_guard lock(state->mutex);
      waiting = state->waiting_for_answer;
    }
    // Before PAM has asked anything there is nothing to confirm.
    if (!waiting) return;
    const char* text = gtk_entry_get_text(GTK_ENTRY(state->entry));
    SecretText typed = SecretText::copy_of(std::string_view(text ? text : ""));
    gtk_entry_set_text(GTK_ENTRY(state->entry), "");
    gtk_widget_set_sensitive(state->entry, FALSE);
    gtk_widget_set_sensitive(state->confirm, FALSE);
    state->hand_answer(std::move(typed));
    return;
  }
  // Cancel, Escape or the window closed: refused at once, whatever PAM is doing.
  gtk_widget_destroy(state->dialog);
  state->dialog = nullptr;
  state->hand_answer(std::nullopt);
  state->finish(false);
}

void show_dialog(const std::shared_ptr<State>& state, const std::string& reason) {
  GtkWidget* dialog = gtk_dialog_new();
  gtk_window_set_title(GTK_WINDOW(dialog), "Quelm Vault");
  gtk_window_set_resizable(GTK_WINDOW(dialog), FALSE);
  GtkWidget* content = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
  gtk_container_set_border_width(GTK_CONTAINER(content), 12);
  gtk_box_set_spacing(GTK_BOX(content), 8);
  // The reason comes from the caller: plain text, never markup.
  GtkWidget* reason_label = gtk_label_new(nullptr);
  gtk_label_set_text(GTK_LABEL(reason_label), reason.c_str());
  gtk_label_set_line_wrap(GTK_LABEL(reason_label), TRUE);
  gtk_label_set_max_width_chars(GTK_LABEL(reason_label), 60);
  gtk_label_set_xalign(GTK_LABEL(reason_label), 0);
  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
  GtkWidget* prompt = gtk_label_new("");
  GtkWidget* entry = gtk_entry_new();
  gtk_entry_set_visibility(GTK_ENTRY(entry), FALSE);
  gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
  gtk_widget_set_size_request(entry, 280, -1);
  gtk_widget_set_sensitive(entry, FALSE);
  gtk_box_pack_start(GTK_BOX(row), prompt, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(row), entry, TRUE, TRUE, 0);
  GtkWidget* info = gtk_label_new("");
  gtk_label_set_xalign(GTK_LABEL(info), 0);
  gtk_box_pack_start(GTK_BOX(content), reason_label, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(content), row, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(content), info, FALSE, FALSE, 0);
  std::string cancel_title;
  {
    std::lock_guard lock(state->mutex);
    cancel_title = state->cancel_title;
  }
  gtk_dialog_add_button(GTK_DIALOG(dialog), cancel_title.c_str(), GTK_RESPONSE_CANCEL);
  GtkWidget* confirm = gtk_dialog_add_button(GTK_DIALOG(dialog), "确认", GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  gtk_widget_set_sensitive(confirm, FALSE);
  state->dialog = dialog;
  state->prompt = prompt;
  state->entry = entry;
  state->info = info;
  state->confirm = confirm;
  // The UI thread holds the state alive as long as the dialog exists.
  auto* held = new std::shared_ptr<State>(state);
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), held->get());
  g_signal_connect_swapped(
      dialog, "destroy",
      G_CALLBACK(+[](gpointer data) { delete static_cast<std::shared_ptr<State>*>(data); }), held);
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  ui::present(dialog);
}

std::string trimmed(const char* text) {
  std::string value = text ? text : "";
  while (!value.empty() && (value.back() == ' ' || value.back() == '\n')) value.pop_back();
  return value;
}

// Worker thread: PAM's questions. Prompts wait for the dialog's answer; messages are shown.
int converse(int count, const pam_message** messages, pam_response** responses, void* data) {
  // Tasks posted to the UI thread keep the state alive on their own.
  std::shared_ptr<State> state = static_cast<State*>(data)->self.lock();
  if (!state) return PAM_CONV_ERR;
  if (count <= 0 || count > PAM_MAX_NUM_MSG || !messages) return PAM_CONV_ERR;
  if (responses) *responses = nullptr;
  auto* replies = static_cast<pam_response*>(
      std::calloc(static_cast<std::size_t>(count), sizeof(pam_response)));
  if (!replies) return PAM_BUF_ERR;
  auto fail = [&] {
    for (int i = 0; i < count; ++i) {
      if (replies[i].resp) {
        explicit_bzero(replies[i].resp, std::strlen(replies[i].resp));
        std::free(replies[i].resp);
      }
    }
    std::free(replies);
    return PAM_CONV_ERR;
  };
  for (int i = 0; i < count; ++i) {
    const pam_message* message = messages[i];
    if (!message) return fail();
    std::string text = trimmed(message->msg);
    switch (message->msg_style) {
      case PAM_PROMPT_ECHO_OFF:
      case PAM_PROMPT_ECHO_ON: {
        // Nowhere to put the answer: the module cannot be helped.
        if (!responses) return fail();
        {
          std::lock_guard lock(state->mutex);
          if (state->invalidated || state->replied) return fail();
          state->answer_ready = false;
          state->answer.reset();
          state->waiting_for_answer = true;
        }
        bool echo = message->msg_style == PAM_PROMPT_ECHO_ON;
        ui::post([state, text, echo] {
          if (!state->dialog) return;
          gtk_label_set_text(GTK_LABEL(state->prompt), text.c_str());
          gtk_entry_set_visibility(GTK_ENTRY(state->entry), echo);
          gtk_widget_set_sensitive(state->entry, TRUE);
          gtk_widget_set_sensitive(state->confirm, TRUE);
          gtk_widget_grab_focus(state->entry);
        });
        std::optional<SecretText> answer;
        {
          std::unique_lock lock(state->mutex);
          state->changed.wait(lock, [state] { return state->answer_ready || state->invalidated; });
          state->waiting_for_answer = false;
          if (state->invalidated || !state->answer) return fail();
          answer = std::move(state->answer);
          state->answer.reset();
        }
        char* copy = static_cast<char*>(std::malloc(answer->size() + 1));
        if (!copy) return fail();
        std::memcpy(copy, answer->data(), answer->size());
        copy[answer->size()] = '\0';
        replies[i].resp = copy;
        break;
      }
      case PAM_ERROR_MSG:
      case PAM_TEXT_INFO:
        ui::post([state, text] {
          if (state->dialog) gtk_label_set_text(GTK_LABEL(state->info), text.c_str());
        });
        break;
      default:
        return fail();
    }
  }
  if (responses) {
    *responses = replies;
  } else {
    std::free(replies);
  }
  return PAM_SUCCESS;
}

}  // namespace

AuthContext::AuthContext() : m_state(std::make_shared<State>()) {
  m_state->self = m_state;
}

AuthContext::~AuthContext() {
  std::lock_guard lock(m_state->mutex);
  // A transaction never handed to a worker is ended here; a worker ends its own.
  if (m_state->pam && !m_state->evaluating) {
    pam_end(m_state->pam, PAM_ABORT);
    m_state->pam = nullptr;
  }
}

void AuthContext::set_cancel_title(std::string_view title) {
  std::lock_guard lock(m_state->mutex);
  m_state->cancel_title = title;
}

bool AuthContext::can_evaluate() {
  if (!ui::available()) return false;
  std::lock_guard lock(m_state->mutex);
  if (m_state->pam) return true;
  std::string user = current_user();
  if (user.empty()) return false;
  // PAM keeps its own copy of the conversation structure.
  pam_conv conv{converse, m_state.get()};
  pam_handle_t* pam = nullptr;
  if (pam_start("sentrel", user.c_str(), &conv, &pam) != PAM_SUCCESS) {
    if (pam) pam_end(pam, PAM_ABORT);
    return false;
  }
  m_state->pam = pam;
  return true;
}

void AuthContext::evaluate(std::string_view reason, std::function<void(bool approved)> reply) {
  if (!can_evaluate()) {
    reply(false);
    return;
  }
  std::shared_ptr<State> state = m_state;
  {
    std::lock_guard lock(state->mutex);
    state->reply = std::move(reply);
    state->evaluating = true;
  }
  std::string text(reason);
  ui::post([state, text] { show_dialog(state, text); });
  std::thread([state] {
    int status = pam_authenticate(state->pam, PAM_DISALLOW_NULL_AUTHTOK);
    // A locked or expired account cannot approve, even with the right password.
    if (status == PAM_SUCCESS) status = pam_acct_mgmt(state->pam, PAM_DISALLOW_NULL_AUTHTOK);
    pam_end(state->pam, status);
    state->finish(status == PAM_SUCCESS);
  }).detach();
}

void AuthContext::invalidate() {
  std::shared_ptr<State> state = m_state;
  {
    std::lock_guard lock(state->mutex);
    if (state->invalidated) return;
    state->invalidated = true;
    state->changed.notify_all();
  }
  if (!ui::available()) return;
  // Waits until the dialog is gone from the screen.
  ui::call([state] {
    if (state->dialog) {
      GtkWidget* dialog = state->dialog;
      state->dialog = nullptr;
      gtk_widget_destroy(dialog);
    }
    gdk_display_flush(gdk_display_get_default());
  });
}

}  // namespace platform

#endif
