// The admin page's files, embedded in the program at build time from
// ZellQuarry/Admin/. Pure and thread-safe.
#pragma once

#include <optional>
#include <string_view>

namespace management {

struct managementPageFile {
  std::string_view body;
  std::string_view contentType;
};

// The file served at `path` ("/admin/" and the five files beside it); none
// for any other path. Never builds a file name from the path.
std::optional<managementPageFile> managementPage(std::string_view path);
// Whether `path` is one of the six page paths.
bool managementPagePath(std::string_view path);

}  // namespace management
