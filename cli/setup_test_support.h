// Fixtures for the setup back end's tests: the reference control plane as a child process
// on 127.0.0.1, and a fake guard that answers from files and keeps a log of what it was
// asked.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "cli/test_support.h"
#include "common/json.h"

// mirvak-control-plane on an ephemeral loopback port with its own database and token, stopped
// (SIGTERM, then reaped) when the object goes away.
class ControlPlane {
 public:
  ControlPlane(const TempDir& dir, std::string_view admin_token);
  ControlPlane(const ControlPlane&) = delete;
  ControlPlane& operator=(const ControlPlane&) = delete;
  ~ControlPlane();

  // "http://127.0.0.1:PORT"
  const std::string& url() const { return m_url; }
  // The administrative overview: {"devices":[{"id","capabilities","secrets"}...]}.
  Json overview() const;

 private:
  std::string m_token;
  std::string m_url;
  pid_t m_pid = -1;
};

// A guard script in `dir`: "approve" approves unless the file "refuse" exists, "ensure-key"
// keeps or creates a 32-byte key file under keys/, "read-key" hands it out (and fails once
// while "fail-read-once" exists), "input-secret" and the choosers answer with the bytes of
// "answer" or fail as cancelled when it is missing. Every call is appended to "log" as
// "OPERATION ARGUMENT" (the argument of "approve" goes to "approve.arg" instead). Any other
// operation, "init-key" among them, fails.
class FakeGuard {
 public:
  explicit FakeGuard(const TempDir& dir);

  const std::string& path() const { return m_path; }
  std::string log() const;
  std::string approval_text() const;
  void answer(std::string_view bytes) const;
  void refuse() const;
  void fail_next_key_read() const;
  std::string key(std::string_view item) const;

 private:
  std::string m_dir;
  std::string m_path;
};
