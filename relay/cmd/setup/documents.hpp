// The four documents the setup tool writes, as JSON values for
// encodeDocument. The texts go in unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "relay/cmd/setup/checks.hpp"

namespace setup {

inline constexpr const char* relayControlFile = "relay-control.json";
inline constexpr const char* relayAccessKeysFile = "relay-access-keys.json";
inline constexpr const char* clientConnectionFile = "client-connection.json";
inline constexpr const char* serviceInfoFile = "service-info.json";

boost::json::value relayControlDocument(const std::string& relayHost, std::int64_t relayPort,
                                        const std::string& turnSecret);
// Holds the digest of the bearer key's text, never the key.
boost::json::value relayAccessKeysDocument(const std::string& bearerKey);
boost::json::value clientConnectionDocument(const std::string& bearerKey, const std::string& controlURL);
boost::json::value serviceInfoDocument(const std::string& controlURL, const std::string& providerName,
                                       const std::string& role, const std::string& seed,
                                       const std::vector<stunEndpoint>& stun);

}  // namespace setup
