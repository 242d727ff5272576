/*
 * Reads, checks and writes the registration inventory file. readRegistrationInventory opens the
 * path without following links, checks the descriptor, and reads at most one byte past the size
 * bound. It then hands the text to decodeRegistrationInventory, which applies the version, map and
 * record rules with one running count of records. encodeRegistrationInventory writes a version 2
 * document from ordered maps, so keys come out in byte order.
 */
#include "relay/registration/registration_inventory_file.hpp"

#include <fcntl.h>

#include <cerrno>
#include <cstdint>
#include <span>

#include "relay/platform/encoding.hpp"

namespace registration {

using platform::error;
using platform::result;

const error errRegistrationInventoryFile = platform::namedError("invalid registration inventory file");
const error errRegistrationInventoryRead = platform::namedError("cannot read bounded registration inventory");
const error errRegistrationInventoryInvalid = platform::namedError("invalid registration inventory");
const error errRegistrationInventoryRecord = platform::namedError("invalid registration inventory record");
const error errRegistrationAccountIndex = platform::namedError("invalid registration account index");
const error errRegistrationInventoryCapacity = platform::namedError("registration inventory capacity exceeded");
const error errRegistrationInventoryFileBound = platform::namedError("registration inventory exceeds file bound");

namespace {

bool validKey(std::string_view key) { return platform::isLowerHex(key, 64); }

// Counts valid records against the shared bound as it goes.
error checkRecords(const registrationDeviceMap& records, std::size_t& seen) {
  for (const auto& [key, record] : records) {
    // A zero or negative firstSeen, or a lastSeen before firstSeen, refuses the whole file.
    if (!validKey(key) || record.firstSeen <= 0 || record.lastSeen < record.firstSeen)
      return errRegistrationInventoryRecord;
    // The counter is shared by the legacy map and every account map, so the 100001st record
    // anywhere refuses the file.
    if (++seen > maximumRegistrationDevices) return errRegistrationInventoryCapacity;
  }
  return {};
}

void writeRecords(platform::json::writer& w, const registrationDeviceMap& records) {
  w.raw("{");
  bool first = true;
  for (const auto& [key, record] : records) {
    if (!first) w.raw(",");
    first = false;
    // Iterating a std::map gives the keys in byte order.
    w.string(key);
    w.raw(":{\"firstSeen\":");
    w.signedNumber(record.firstSeen);
    w.raw(",\"lastSeen\":");
    w.signedNumber(record.lastSeen);
    w.raw("}");
  }
  w.raw("}");
}

}  // namespace

result<registrationInventoryFile> decodeRegistrationInventory(std::string_view text) {
  bool trailing = false;
  auto decoded =
      platform::json::decodeFirst<registrationInventoryFile>(text, maximumRegistrationInventoryBytes, trailing);
  if (!decoded) return decoded.error();
  if (trailing) return errRegistrationInventoryInvalid;
  registrationInventoryFile& file = *decoded;
  // Version 1 carries only legacy records and must not have accounts; version 2 must have both
  // maps.
  if (file.version != 1 && file.version != 2) return errRegistrationInventoryInvalid;
  if (!file.devices) return errRegistrationInventoryInvalid;
  if (file.version == 1 && file.accounts) return errRegistrationInventoryInvalid;
  if (file.version == 2 && !file.accounts) return errRegistrationInventoryInvalid;
  // A version 1 file gets an empty account map, so callers can always dereference both maps.
  if (!file.accounts) file.accounts.emplace();
  if (file.accounts->size() > maximumRegistrationDevices) return errRegistrationInventoryInvalid;

  std::size_t seen = 0;
  if (error e = checkRecords(*file.devices, seen)) return e;
  for (const auto& [account, records] : *file.accounts) {
    // An account with no records is refused, which is why the encoder needs every account map
    // non-empty.
    if (!validKey(account) || records.empty()) return errRegistrationAccountIndex;
    if (error e = checkRecords(records, seen)) return e;
  }
  return decoded;
}

std::string encodeRegistrationInventory(const registrationDeviceMap& devices,
                                        const registrationAccountMap& accounts) {
  platform::json::writer w;
  w.raw("{\"version\":2,\"devices\":");
  writeRecords(w, devices);
  w.raw(",\"accounts\":{");
  bool first = true;
  for (const auto& [account, records] : accounts) {
    if (!first) w.raw(",");
    first = false;
    w.string(account);
    w.raw(":");
    writeRecords(w, records);
  }
  w.raw("}}");
  return w.take();
}

result<registrationInventoryRead> readRegistrationInventory(const std::string& path, platform::fileSystem& fs) {
  // O_NONBLOCK: a FIFO planted at the path is refused by the check below
  // instead of blocking the open.
  auto opened = fs.open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0);
  if (!opened) {
    // A missing file reads as an empty version 2 inventory with exists false; any other open
    // failure is returned as is.
    if (opened.error().osCode() == ENOENT) {
      registrationInventoryRead none;
      none.file.version = 2;
      none.file.devices.emplace();
      none.file.accounts.emplace();
      return none;
    }
    return opened.error();
  }
  struct closeOnExit {
    platform::fileSystem& fs;
    int fd;
    // Closes the descriptor on every return below.
    ~closeOnExit() { fs.close(fd); }
  } guard{fs, *opened};

  auto st = fs.fstat(guard.fd);
  // Refuses anything but a regular file, any group or other permission bit, and a size over the
  // bound.
  if (!st || !S_ISREG(st->st_mode) || (st->st_mode & 077) != 0 || st->st_size < 0 ||
      static_cast<std::uint64_t>(st->st_size) > maximumRegistrationInventoryBytes)
    return errRegistrationInventoryFile;

  // One byte past the bound tells a file that grew since the check.
  const std::size_t limit = maximumRegistrationInventoryBytes + 1;
  std::string text;
  // One byte past the expected size lets the read that returns 0 happen without growing the
  // buffer: a 100-byte file gets a 101-byte buffer, 100 bytes are read, then end of file.
  text.resize(std::min<std::size_t>(static_cast<std::size_t>(st->st_size) + 1, limit));
  std::size_t have = 0;
  for (;;) {
    if (have == text.size()) {
      if (text.size() >= limit) break;
      // A file that grew since fstat is read into a buffer doubled plus 4096 bytes, never past
      // limit.
      text.resize(std::min(limit, text.size() * 2 + 4096));
    }
    auto n = fs.read(guard.fd, std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(text.data()) + have,
                                                       text.size() - have));
    // Any read failure becomes errRegistrationInventoryRead, and the system's error is not passed
    // on.
    if (!n) return errRegistrationInventoryRead;
    if (*n == 0) break;
    have += *n;
  }
  // Filling limit means the file is over the bound, so the read is refused.
  if (have > maximumRegistrationInventoryBytes) return errRegistrationInventoryRead;
  text.resize(have);

  auto file = decodeRegistrationInventory(text);
  if (!file) return file.error();
  return registrationInventoryRead{std::move(*file), true};
}

}  // namespace registration
