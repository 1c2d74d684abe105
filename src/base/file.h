// Whole-file reads and writes.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace base {

// The file's bytes; a failure reads as "open <path>: <reason>" or "read <path>: <reason>".
Result<std::string> readFile(const std::string& path);

// Creates or empties the file with the given mode and writes data to it.
Result<void> writeFile(const std::string& path, std::string_view data, unsigned mode = 0644);

// Nothing is at the path, not even a dangling link (an optional data file that is absent, as
// against one that cannot be read).
bool missing(const std::string& path);

// The directory part of a path: everything before its last '/', "." for a bare name.
std::string dirName(std::string_view path);

// dir + "/" + name, with no doubled separator.
std::string joinPath(std::string_view dir, std::string_view name);

}  // namespace base
