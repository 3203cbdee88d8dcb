#include "guard/approval.h"

#include <chrono>
#include <memory>
#include <semaphore>
#include <string>

#include "guard/platform/platform.h"

namespace {

constexpr std::size_t maxSecretBytes = 16384;

// What the reply callback hands to the waiting thread. Shared, because a late reply may
// arrive after the wait has given up.
struct Reply {
  std::binary_semaphore signal{0};
  bool approved = false;
};

}  // namespace

Result<bool> authenticate(std::string_view reason) {
  platform::AuthContext context;
  context.set_cancel_title("取消执行");
  if (!context.can_evaluate()) return error("Local user authentication unavailable");

  auto reply = std::make_shared<Reply>();
  context.evaluate(reason, [reply](bool approved) {
    // The flag is written before the semaphore is raised; the waiter reads it only after
    // acquiring, so the semaphore orders the two.
    reply->approved = approved;
    reply->signal.release();
  });
  if (reply->signal.try_acquire_for(std::chrono::milliseconds(SENTREL_APPROVAL_LIMIT_MS)) &&
      reply->approved) {
    context.invalidate();
    return true;
  }
  context.invalidate();
  return error("User approval denied or expired");
}

Result<Output> approve(std::string_view reason) {
  TRY(authenticate(reason));
  return statusLine("approved");
}

Result<Output> inputSecret(std::string_view label) {
  platform::bring_to_front();
  platform::SecretAlert alert;
  alert.message = "录入 " + std::string(label);
  alert.informative = "Token 仅交给本机加密工具；上传到云端的只有密文。";
  alert.first_button = "加密并上传";
  alert.second_button = "取消";
  alert.field_width = 420;
  alert.field_height = 28;
  SecretText text;
  platform::AlertResponse response = platform::run_secret_alert(alert, text);
  if (response != platform::AlertResponse::first_button || text.empty()) {
    return error("Credential input cancelled");
  }
  if (text.size() > maxSecretBytes) return error("Credential too large");
  return rawResult(std::move(text));
}

Result<Output> chooseItem(std::string_view message, ChooserKind kind) {
  platform::bring_to_front();
  std::optional<std::string> path = platform::run_open_panel(
      message, kind == ChooserKind::directory ? platform::PanelKind::directories
                                              : platform::PanelKind::files);
  if (!path || path->empty()) return error("Selection cancelled");
  return rawResult(SecretBytes::copy_of(*path));
}
