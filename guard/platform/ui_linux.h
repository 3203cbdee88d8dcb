// Shared by the Linux files of the platform layer: the one thread that runs GTK.
#pragma once
#if defined(__linux__)

#include <gtk/gtk.h>

#include <functional>
#include <optional>
#include <string_view>

#include "guard/platform/platform.h"

namespace platform::ui {

// Whether a graphical session of this user was found and GTK started on it. The first
// call looks for the session and starts the UI thread; later calls only answer.
bool available();

// Runs `task` on the UI thread, later.
void post(std::function<void()> task);

// Runs `task` on the UI thread and waits for it to finish.
void call(std::function<void()> task);

// Shows `window` above the others with the keyboard focus.
void present(GtkWidget* window);

// The keychain's two passphrase dialogs; nothing when cancelled or when no dialog can be
// shown. Called from any thread but the UI thread.
std::optional<SecretText> keychain_passphrase(PassphraseRequest request,
                                              std::string_view descriptor);

}  // namespace platform::ui

#endif
