// The legacy relay's wire: the TLS server-name rule that picks a route, and
// the coordinator line protocol (one signed JSON request line, one JSON
// answer line). Plain C++ without coroutines, so the fuzz build reaches it;
// everything here is pure and thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "relay/control/control_membership.hpp"
#include "relay/platform/bytes.hpp"
#include "relay/platform/error.hpp"
#include "relay/platform/json.hpp"

namespace relayplane {

inline constexpr std::uint16_t legacyProtocolVersion = 1;
inline constexpr std::size_t legacyMaxRequestBytes = 16384;  // the newline included
inline constexpr std::uint64_t legacyMaxClockSkewMilliseconds = 120000;
inline constexpr std::uint64_t legacyRegistrationTTLMilliseconds = 45000;
inline constexpr std::size_t legacyNonceBytes = 32;

inline constexpr std::string_view legacyRoleHostSlot = "hostSlot";
inline constexpr std::string_view legacyRoleResolve = "resolve";
inline constexpr std::string_view legacyRoleDirectory = "directory";

// ---------------------------------------------------------------- channels

enum class legacyChannel { control, reliableVideo, screenSharing, windowsRemoteDesktop };

// "control", "reliableVideo", "screenSharing", "windowsRemoteDesktop".
std::string_view legacyChannelName(legacyChannel channel);
// The channel of its exact name.
std::optional<legacyChannel> parseLegacyChannel(std::string_view name);

// A TLS server name of the form "<label>.<hostID>.veltharrow", lower-cased
// whole before it is split; the label is "rdp", "video", "control" or
// "screenshare". The host ID is the middle label as it then stands.
struct legacyServerName {
  legacyChannel channel;
  std::string hostID;
};
std::optional<legacyServerName> parseLegacyServerName(std::string_view serverName);

// ---------------------------------------------------------------- request

struct authenticationRequest {
  std::uint16_t version = 0;
  std::string role;
  control::accountProfile account;
  control::membershipCertificate deviceCertificate;
  std::string hostDeviceID;
  std::string channel;  // empty when absent
  std::uint64_t issuedAtMilliseconds = 0;
  platform::bytes nonce;
  platform::bytes signature;
};
constexpr auto jsonFields(const authenticationRequest*) {
  using namespace platform::json;
  using r = authenticationRequest;
  return std::tuple{field("version", &r::version),
                    field("role", &r::role),
                    field("account", &r::account),
                    field("deviceCertificate", &r::deviceCertificate),
                    field("hostDeviceID", &r::hostDeviceID),
                    field("channel", &r::channel, omitEmpty),
                    field("issuedAtMilliseconds", &r::issuedAtMilliseconds),
                    field("nonce", &r::nonce),
                    field("signature", &r::signature)};
}

// Decodes one request line leniently: keys outside the format ignored at
// every level, names matched without regard to case, only white space after
// the object. A non-object, a second value or a value of the wrong type is
// an error.
platform::result<authenticationRequest> decodeAuthenticationRequest(std::string_view line);

// The eight lines the device signs, joined by "\n", no newline at the end.
std::string legacySigningText(const authenticationRequest& request);

extern const platform::error errLegacyInvalidEnvelope;          // "invalid envelope"
extern const platform::error errLegacyExpiredRequest;           // "expired request"
extern const platform::error errLegacyInvalidHostRegistration;  // "invalid host registration"
extern const platform::error errLegacyInvalidController;        // "invalid controller"
extern const platform::error errLegacyInvalidDirectoryRequest;  // "invalid directory request"
extern const platform::error errLegacyInvalidRequestedService;  // "invalid requested service"
extern const platform::error errLegacyInvalidDeviceSignature;   // "invalid device signature"

// The checks in their order; the first failure is the result (the
// membership errors of validateMembership pass through). `nowMilliseconds`
// is Unix milliseconds.
platform::error validateRequest(std::uint64_t nowMilliseconds, const authenticationRequest& request);

// The role for log lines: one of the three, else "unknown".
std::string_view legacyLogRole(std::string_view role);

// ---------------------------------------------------------------- answers

struct resolution {
  bool accepted = false;
  std::string publicHost;
  std::uint16_t controlPort = 0;
  std::uint16_t reliableVideoPort = 0;
  std::uint16_t screenSharingPort = 0;
  std::uint16_t windowsRemoteDesktopPort = 0;
  std::uint64_t expiresAtMilliseconds = 0;
  std::string message;
};
constexpr auto jsonFields(const resolution*) {
  using namespace platform::json;
  using r = resolution;
  return std::tuple{field("accepted", &r::accepted),
                    field("publicHost", &r::publicHost, omitEmpty),
                    field("controlPort", &r::controlPort, omitEmpty),
                    field("reliableVideoPort", &r::reliableVideoPort, omitEmpty),
                    field("screenSharingPort", &r::screenSharingPort, omitEmpty),
                    field("windowsRemoteDesktopPort", &r::windowsRemoteDesktopPort, omitEmpty),
                    field("expiresAtMilliseconds", &r::expiresAtMilliseconds, omitEmpty),
                    field("message", &r::message)};
}

struct deviceRecord {
  std::string deviceID;
  std::string deviceName;
  std::vector<std::string> services;  // never empty, ascending

  friend bool operator==(const deviceRecord&, const deviceRecord&) = default;
};
constexpr auto jsonFields(const deviceRecord*) {
  using namespace platform::json;
  return std::tuple{field("deviceID", &deviceRecord::deviceID), field("deviceName", &deviceRecord::deviceName),
                    field("services", &deviceRecord::services)};
}

struct directoryResponse {
  bool accepted = false;
  std::optional<std::vector<deviceRecord>> devices = std::vector<deviceRecord>{};  // "[]" when empty
  std::uint64_t expiresAtMilliseconds = 0;
  std::string message;
};
constexpr auto jsonFields(const directoryResponse*) {
  using namespace platform::json;
  using r = directoryResponse;
  return std::tuple{field("accepted", &r::accepted), field("devices", &r::devices),
                    field("expiresAtMilliseconds", &r::expiresAtMilliseconds, omitEmpty),
                    field("message", &r::message)};
}

// One JSON line each, newline included, encoded whole before it is written.
std::string encodeResolutionLine(const resolution& answer);
std::string encodeDirectoryLine(const directoryResponse& answer);

// The answer messages.
inline constexpr std::string_view legacyMessageInvalidRequest = "invalid request";
inline constexpr std::string_view legacyMessageAuthenticationRejected = "authentication rejected";
inline constexpr std::string_view legacyMessageRouteUnavailable = "route unavailable";
inline constexpr std::string_view legacyMessageWaiting = "waiting";
inline constexpr std::string_view legacyMessageSlotCapacityReached = "slot capacity reached";
inline constexpr std::string_view legacyMessageOnline = "online";
inline constexpr std::string_view legacyMessageDeviceOffline = "device offline";

// The directory services a host offers with waiting slots on `channels`,
// ascending: "macScreenSharing" (screenSharing), "windowsRemoteDesktop",
// "veltHarrowRemoteDesktop" (control and reliableVideo both).
std::vector<std::string> legacyDirectoryServices(const std::set<legacyChannel>& channels);

// Hosts by deviceName, then deviceID, byte order.
void sortDirectory(std::vector<deviceRecord>& devices);

}  // namespace relayplane
