/*
 * Builds system-call errors as "operation path: strerror text", keeping errno as osCode.
 */
#include "relay/cmd/setup/setup_error.hpp"

#include <cstring>

#include <fmt/format.h>

namespace setup {

error error::system(std::string_view operation, std::string_view path, int code) {
  return error(fmt::format("{} {}: {}", operation, path, std::strerror(code)), code);
}

}  // namespace setup
