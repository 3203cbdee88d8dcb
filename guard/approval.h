// The user's approval and the guard's dialogs: owner authentication, the hidden-text
// dialog and the file and folder choosers.
#pragma once

#include <string_view>

#include "common/failure.h"
#include "guard/guard.h"

// How long the approval prompt waits for an answer. Test-only builds shorten it at
// compile time; the shipped guard has no way to change it.
#ifndef SENTREL_APPROVAL_LIMIT_MS
#define SENTREL_APPROVAL_LIMIT_MS 90000
#endif

// Returns once the local user has approved `reason`. Fails with "Local user
// authentication unavailable" (nothing shown) or "User approval denied or expired".
Result<bool> authenticate(std::string_view reason);

// "approved" once the user has approved `reason`.
Result<Output> approve(std::string_view reason);

// The text typed into the hidden field of a dialog titled "录入 " + label. Fails with
// "Credential too large" or "Credential input cancelled".
Result<Output> inputSecret(std::string_view label);

enum class ChooserKind { file, directory };
// The path of one chosen file or folder; "Selection cancelled" otherwise.
Result<Output> chooseItem(std::string_view message, ChooserKind kind);
