// A lenient reader of an existing "service-info.json": only `controlURL`,
// `role` and `stunServers` are decoded (member names matched without regard
// to ASCII case, a later repetition winning, as the service reads them); any
// other member is ignored.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "relay/cmd/setup/checks.hpp"

namespace setup {

struct existingIdentity {
  std::string controlURL;
  std::string role;
  // Absent or null: nullopt, which is not the same as an empty list.
  std::optional<std::vector<stunEndpoint>> stunServers;
};

// nullopt when the text is not one JSON object, or when `controlURL` or
// `role` is missing or not a string, or `stunServers` is neither null nor a
// list of objects with a string `host` and an integer `port` of 0..65535.
std::optional<existingIdentity> decodeExistingIdentity(std::string_view text);

// True when the file's URL and role equal the given texts byte for byte and
// its STUN list has the same entries in the same order.
bool sameIdentity(const existingIdentity& existing, std::string_view controlURL, std::string_view role,
                  const std::vector<stunEndpoint>& stun);

}  // namespace setup
