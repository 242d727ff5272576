// The console's answer records as JSON (keys in declaration order) and the
// list form it writes: "[]" when empty, never null.
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "relay/management/zellquarry_management_store.hpp"
#include "relay/platform/json.hpp"

namespace management {

// Keys come out in tuple order; with no omitEmpty here, every user field is written even when it
// is empty or zero.
constexpr auto jsonFields(const managementUser*) {
  using namespace platform::json;
  using u = managementUser;
  return std::tuple{field("accountID", &u::accountID),   field("name", &u::name),
                    field("email", &u::email),           field("country", &u::country),
                    field("countrySource", &u::countrySource), field("paymentState", &u::paymentState),
                    field("createdAt", &u::createdAt),   field("updatedAt", &u::updatedAt)};
}
// Same rule as users: all eight device fields are always written, in this order.
constexpr auto jsonFields(const managementDevice*) {
  using namespace platform::json;
  using d = managementDevice;
  return std::tuple{field("accountID", &d::accountID), field("deviceID", &d::deviceID),
                    field("name", &d::name),           field("platform", &d::platform),
                    field("osVersion", &d::osVersion), field("appVersion", &d::appVersion),
                    field("firstSeen", &d::firstSeen), field("lastSeen", &d::lastSeen)};
}
// Pairing keys follow grant, then both accounts, then both devices, then times and status.
constexpr auto jsonFields(const managementPairing*) {
  using namespace platform::json;
  using p = managementPairing;
  return std::tuple{field("grantID", &p::grantID),
                    field("ownerAccountID", &p::ownerAccountID),
                    field("controllerAccountID", &p::controllerAccountID),
                    field("hostDeviceID", &p::hostDeviceID),
                    field("controllerDeviceID", &p::controllerDeviceID),
                    field("createdAt", &p::createdAt),
                    field("expiresAt", &p::expiresAt),
                    field("status", &p::status)};
}
// A ticket message carries only its id, sender, body and creation time.
constexpr auto jsonFields(const managementMessage*) {
  using namespace platform::json;
  using m = managementMessage;
  return std::tuple{field("id", &m::id), field("sender", &m::sender), field("body", &m::body),
                    field("createdAt", &m::createdAt)};
}
// `messages` uses omitEmpty, so a ticket without messages has no "messages" key at all, while
// `unread` is written even when it is zero or false.
constexpr auto jsonFields(const managementTicket*) {
  using namespace platform::json;
  using t = managementTicket;
  return std::tuple{field("id", &t::id),           field("accountID", &t::accountID),
                    field("deviceID", &t::deviceID), field("subject", &t::subject),
                    field("category", &t::category), field("status", &t::status),
                    field("createdAt", &t::createdAt), field("updatedAt", &t::updatedAt),
                    field("unread", &t::unread),   field("messages", &t::messages, omitEmpty)};
}

// A release record is written with all nine fields, including `source`.
constexpr auto jsonFields(const managementRelease*) {
  using namespace platform::json;
  using r = managementRelease;
  return std::tuple{field("id", &r::id),           field("platform", &r::platform),
                    field("version", &r::version), field("channel", &r::channel),
                    field("revision", &r::revision), field("notes", &r::notes),
                    field("releasedAt", &r::releasedAt), field("createdAt", &r::createdAt),
                    field("source", &r::source)};
}

// One JSON document and a newline, records in the service's JSON form.
template <class T>
std::string managementJSONText(const T& value) {
  // Any single value goes through its codec and gets a trailing newline.
  return platform::json::encodeLine(value);
}
// A list: "[" records "]" and a newline, "[]" when empty.
template <class T>
std::string managementJSONText(const std::vector<T>& list) {
  // For vectors this overload is the more specialised match, so a list is written element by
  // element and an empty one gives "[]\n", never null.
  platform::json::writer w;
  w.raw("[");
  bool first = true;
  for (const T& item : list) {
    // A comma precedes every element after the first, e.g. two records give "[a,b]\n".
    if (!first) w.raw(",");
    first = false;
    platform::json::codec<T>::write(w, item);
  }
  w.raw("]\n");
  return w.take();
}

}  // namespace management
