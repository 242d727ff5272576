// The edge probe monitor's outside bytes: the private list of entry points
// (names and addresses, normalised), the control URL's host, and an entry
// point's health answer. Pure and thread-safe; plain C++, so the fuzz build
// reaches it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "relay/platform/error.hpp"
#include "relay/platform/json.hpp"

namespace management {

inline constexpr std::size_t edgeProbeMaximumTargets = 16;
inline constexpr std::size_t edgeProbeMaximumFile = 16384;
// The part of a health answer that is read.
inline constexpr std::size_t edgeProbeAnswerBytes = 4096;

extern const platform::error errEdgeProbeListFile;     // "edge probe list must be a private regular file"
extern const platform::error errEdgeProbeListFormat;   // "edge probe list must be a JSON array of name and address"
extern const platform::error errEdgeProbeListCount;    // "edge probe list must contain 1-16 entries"
extern const platform::error errEdgeProbeListNames;    // "edge probe names must be unique lowercase labels"
extern const platform::error errEdgeProbeAddress;      // "edge probe address must be a host or host:port"
extern const platform::error errEdgeProbeControlURL;   // "edge probes need the public HTTPS control URL"

struct edgeProbeTarget {
  std::string name;
  std::string address;  // host:port, an IPv6 host in brackets
  friend bool operator==(const edgeProbeTarget&, const edgeProbeTarget&) = default;
};
constexpr auto jsonFields(const edgeProbeTarget*) {
  using namespace platform::json;
  return std::tuple{field("name", &edgeProbeTarget::name), field("address", &edgeProbeTarget::address)};
}

// The list file's bytes decoded strictly: 1..16 entries, unique names of the
// name pattern (every name checked before the addresses, in order), then
// each address normalised. The first violation's error.
platform::result<std::vector<edgeProbeTarget>> decodeEdgeProbeTargets(std::string_view data);

// "host:port" with the port in plain decimal (443 when the text has none),
// an IPv6 host bracketed; the host an IP literal without zone or a DNS name.
platform::result<std::string> normalizedEdgeProbeAddress(std::string_view text);

// At most 253 bytes of dot-separated labels, each 1..63 ASCII letters (either
// case), digits and "-", not beginning or ending with "-".
bool validDNSName(std::string_view text);

// The host name of an "https" URL, without port and brackets.
platform::result<std::string> parseControlURL(std::string_view url);

// Whether the first JSON value of the answer's prefix is an object whose
// `ok` is true and `role` exactly "registration"; other keys are ignored.
bool registrationHealthAnswer(std::string_view bodyPrefix);

}  // namespace management
