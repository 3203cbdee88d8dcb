// Fixtures shared by the tests of mirvak's modules.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// A fresh directory under /tmp, removed with everything in it when the object goes away.
class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::string& path() const { return m_path; }
  std::string operator/(std::string_view name) const;

 private:
  std::string m_path;
};

// Writes `content` to `path` with the given permission bits.
void write_file(const std::string& path, std::string_view content, unsigned mode = 0644);
std::string slurp(const std::string& path);

struct ProgramRun {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// Runs a program with arguments, optional standard input, in `cwd` when given.
ProgramRun run_program(const std::string& program, const std::vector<std::string>& args,
                std::string_view input = {}, const std::string& cwd = {});
