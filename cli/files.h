// Small file-system helpers shared by the modules of mirvak.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/failure.h"

// The absolute path with every symbolic link, "." and ".." resolved.
Result<std::string> canonical(const std::string& path);

// True when both paths name the same components ("/a//b/" equals "/a/b").
bool same_components(std::string_view a, std::string_view b);

// True when `path` lies below `dir`, compared by whole components, so "/work/app-old/x" is
// not inside "/work/app".
bool inside_dir(std::string_view path, std::string_view dir);

// The last component of a path ("" for "/").
std::string_view last_component(std::string_view path);

// Reads a whole file, refusing more than `limit` bytes with "{what} too large".
Result<std::string> read_file(const std::string& path, std::size_t limit, std::string_view what);

// Reads from a descriptor to its end, but at most `limit` bytes (more is left unread).
Result<std::string> read_bounded(int fd, std::size_t limit);

// The process's current working directory.
Result<std::string> current_directory();

// The canonical path of the running executable, as the system reports it.
Result<std::string> self_executable();

// "/a/b" joined with "c".
std::string join_path(std::string_view dir, std::string_view name);
