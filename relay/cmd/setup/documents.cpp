/*
 * Builds the four JSON documents from the values passed in; relayAccessKeysDocument hashes its
 * key, while the others place their inputs as given beside fixed fields.
 */
#include "relay/cmd/setup/documents.hpp"

#include "relay/cmd/setup/secrets.hpp"

namespace setup {

boost::json::value relayControlDocument(const std::string& relayHost, std::int64_t relayPort,
                                        const std::string& turnSecret) {
  // One tcp-tls endpoint in region "self-hosted", with fixed limits of 32,000,000 bits per second,
  // 8,000 packets per second and 28,800 seconds (eight hours) per session.
  return boost::json::object{
      {"endpoints", boost::json::array{boost::json::object{
                        {"host", relayHost}, {"port", relayPort}, {"region", "self-hosted"}, {"transport", "tcp-tls"}}}},
      {"limits", boost::json::object{{"maximumBitrateBitsPerSecond", 32000000},
                                     {"maximumPacketsPerSecond", 8000},
                                     {"maximumSessionSeconds", 28800}}},
      {"turnSharedSecretBase64", turnSecret},
  };
}

boost::json::value relayAccessKeysDocument(const std::string& bearerKey) {
  return boost::json::object{
      {"keys", boost::json::array{boost::json::object{
                   {"enabled", true}, {"id", "initial-client"}, {"sha256", sha256LowerHex(bearerKey)}}}},
      {"version", 1},
  };
}

boost::json::value clientConnectionDocument(const std::string& bearerKey, const std::string& controlURL) {
  // Unlike the access-keys document, this one carries the bearer key itself.
  return boost::json::object{{"key", bearerKey}, {"url", controlURL}};
}

boost::json::value serviceInfoDocument(const std::string& controlURL, const std::string& providerName,
                                       const std::string& role, const std::string& seed,
                                       const std::vector<stunEndpoint>& stun) {
  boost::json::array servers;
  // Entries keep the order given, each port written as a JSON number.
  for (const stunEndpoint& e : stun) servers.push_back(boost::json::object{{"host", e.host}, {"port", e.port}});
  return boost::json::object{
      {"controlURL", controlURL}, {"providerName", providerName},   {"role", role},
      {"signingPrivateKeyBase64", seed}, {"stunServers", std::move(servers)}, {"version", 1},
  };
}

}  // namespace setup
