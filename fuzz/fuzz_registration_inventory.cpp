// The registration inventory file is read back at every start. Whatever the
// decoder accepts must satisfy the file's rules, and writing it and reading it
// again must give the same records.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "relay/platform/encoding.hpp"
#include "relay/registration/registration_inventory_file.hpp"

namespace reg = registration;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto file = reg::decodeRegistrationInventory(text);
  if (!file) return 0;
  if (!file->devices || !file->accounts) std::abort();
  if (file->version != 1 && file->version != 2) std::abort();
  auto valid = [](const reg::registrationDeviceMap& records) {
    for (const auto& [key, r] : records)
      if (!platform::isLowerHex(key, 64) || r.firstSeen <= 0 || r.lastSeen < r.firstSeen) return false;
    return true;
  };
  if (!valid(*file->devices)) std::abort();
  for (const auto& [account, records] : *file->accounts)
    if (!platform::isLowerHex(account, 64) || records.empty() || !valid(records)) std::abort();

  const std::string written = reg::encodeRegistrationInventory(*file->devices, *file->accounts);
  auto again = reg::decodeRegistrationInventory(written);
  if (!again || again->version != 2 || *again->devices != *file->devices || *again->accounts != *file->accounts)
    std::abort();
  if (reg::encodeRegistrationInventory(*again->devices, *again->accounts) != written) std::abort();
  return 0;
}
