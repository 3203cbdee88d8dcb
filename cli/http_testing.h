// A scripted control plane on 127.0.0.1: canned answers per path, every request recorded.
// For what the reference control plane never does (a challenge for another device, a
// session answer without a token) and for reading the exact bodies the client sends.
#pragma once

#include <httplib.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct CannedAnswer {
  int status = 200;
  std::string body = "{}";
};

struct SeenRequest {
  std::string method;
  std::string path;
  std::string body;
  std::vector<std::string> authorization;  // every Authorization header sent
};

class ScriptedControlPlane {
 public:
  ScriptedControlPlane() {
    const auto handler = [this](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard lock(m_mutex);
      SeenRequest seen{request.method, request.path, request.body, {}};
      const auto [first, last] = request.headers.equal_range("Authorization");
      for (auto it = first; it != last; ++it) seen.authorization.push_back(it->second);
      m_seen.push_back(std::move(seen));
      const auto found = m_answers.find(request.path);
      const CannedAnswer answer = found != m_answers.end() ? found->second : CannedAnswer{};
      response.status = answer.status;
      response.set_content(answer.body, "application/json");
    };
    m_server.Get(".*", handler);
    m_server.Post(".*", handler);
    m_port = m_server.bind_to_any_port("127.0.0.1");
    m_thread = std::thread([this] { m_server.listen_after_bind(); });
    while (!m_server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ScriptedControlPlane(const ScriptedControlPlane&) = delete;
  ScriptedControlPlane& operator=(const ScriptedControlPlane&) = delete;
  ~ScriptedControlPlane() {
    m_server.stop();
    if (m_thread.joinable()) m_thread.join();
  }

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(m_port); }

  void answer(const std::string& path, CannedAnswer canned) {
    std::lock_guard lock(m_mutex);
    m_answers[path] = std::move(canned);
  }
  std::vector<SeenRequest> seen() const {
    std::lock_guard lock(m_mutex);
    return m_seen;
  }

 private:
  httplib::Server m_server;
  int m_port = 0;
  std::thread m_thread;
  mutable std::mutex m_mutex;
  std::map<std::string, CannedAnswer> m_answers;
  std::vector<SeenRequest> m_seen;
};
