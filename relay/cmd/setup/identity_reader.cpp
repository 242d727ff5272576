/*
 * Decodes the JSON of an existing identity file into its URL, role and optional STUN list, and
 * compares that with a run's settings. Every lookup goes through member, which scans all members
 * so that the last ASCII-case-insensitive match wins. text and endpoint add type checks on top of
 * member, and a wrong type in any decoded field fails the whole decode.
 */
#include "relay/cmd/setup/identity_reader.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

namespace setup {
namespace {

bool sameNameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    // Only ASCII letters fold; every other byte must match exactly.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The last member whose name matches `name`; nullptr when none does.
const boost::json::value* member(const boost::json::object& o, std::string_view name) {
  const boost::json::value* found = nullptr;
  for (const auto& m : o)
    if (sameNameIgnoringCase(std::string_view(m.key().data(), m.key().size()), name)) found = &m.value();
  return found;
}

std::optional<std::string> text(const boost::json::object& o, std::string_view name) {
  const boost::json::value* v = member(o, name);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->get_string().data(), v->get_string().size());
}

std::optional<stunEndpoint> endpoint(const boost::json::value& v) {
  if (!v.is_object()) return std::nullopt;
  auto host = text(v.get_object(), "host");
  const boost::json::value* port = member(v.get_object(), "port");
  if (!host || !port) return std::nullopt;
  // -1 marks "no usable integer", so fractions such as 1.5 and strings fail the range check.
  long long n = -1;
  if (port->is_int64()) n = port->get_int64();
  // An unsigned value above 65535 leaves n at -1 and is rejected.
  if (port->is_uint64() && port->get_uint64() <= 65535) n = static_cast<long long>(port->get_uint64());
  if (n < 0 || n > 65535) return std::nullopt;
  return stunEndpoint{std::move(*host), static_cast<std::uint16_t>(n)};
}

}  // namespace

std::optional<existingIdentity> decodeExistingIdentity(std::string_view document) {
  boost::system::error_code ec;
  boost::json::value root = boost::json::parse(boost::json::string_view(document.data(), document.size()), ec);
  // Trailing text after the object, or a root such as [] or a string, yields no identity.
  if (ec || !root.is_object()) return std::nullopt;
  const boost::json::object& o = root.get_object();

  existingIdentity identity;
  auto url = text(o, "controlURL");
  auto role = text(o, "role");
  if (!url || !role) return std::nullopt;
  identity.controlURL = std::move(*url);
  identity.role = std::move(*role);

  const boost::json::value* list = member(o, "stunServers");
  // null counts as absent and leaves stunServers unset; one bad entry fails the whole document.
  if (list && !list->is_null()) {
    if (!list->is_array()) return std::nullopt;
    std::vector<stunEndpoint> entries;
    for (const boost::json::value& item : list->get_array()) {
      auto e = endpoint(item);
      if (!e) return std::nullopt;
      entries.push_back(std::move(*e));
    }
    identity.stunServers = std::move(entries);
  }
  return identity;
}

bool sameIdentity(const existingIdentity& existing, std::string_view controlURL, std::string_view role,
                  const std::vector<stunEndpoint>& stun) {
  // An unset list never matches, not even an empty given list. The vector comparison checks length
  // and order.
  return existing.controlURL == controlURL && existing.role == role && existing.stunServers &&
         *existing.stunServers == stun;
}

}  // namespace setup
