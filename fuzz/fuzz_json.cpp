// Feeds arbitrary bytes to the strict JSON reader. Whatever decodes must encode
// to text that decodes to the same record again.
#include <cstdlib>

#include "relay/platform/json.hpp"

namespace {

// A nested record whose fields are a plain string, an optional list of strings and raw bytes.
struct leaf {
  std::string name;
  std::optional<std::vector<std::string>> tags;
  platform::bytes key;
};
// The key field carries omitEmpty, while name and tags are always named in the table.
constexpr auto jsonFields(const leaf*) {
  using namespace platform::json;
  return std::tuple{field("name", &leaf::name), field("tags", &leaf::tags),
                    field("key", &leaf::key, omitEmpty)};
}

struct root {
  std::uint16_t version = 0;
  std::uint64_t at = 0;
  std::int64_t delta = 0;
  double ratio = 0;
  bool flag = false;
  std::string text;
  std::vector<leaf> leaves;
  std::optional<leaf> single;
  std::map<std::string, std::uint32_t> counts;
};
// Only text and single carry omitEmpty, so every other field is named in the table whether set or
// not.
constexpr auto jsonFields(const root*) {
  using namespace platform::json;
  return std::tuple{field("version", &root::version), field("at", &root::at),
                    field("delta", &root::delta), field("ratio", &root::ratio),
                    field("flag", &root::flag), field("text", &root::text, omitEmpty),
                    field("leaves", &root::leaves), field("single", &root::single, omitEmpty),
                    field("counts", &root::counts)};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // Text the untyped reader refuses is dropped before the typed decode is tried.
  auto tree = platform::json::parse(text, 1 << 20);
  if (!tree) return 0;
  auto first = platform::json::decode<root>(text, 1 << 20);
  if (!first) return 0;
  std::string once = platform::json::encode(*first);
  // The re-encoding is read back under a bound four times the first one, 1 << 22 against 1 << 20.
  auto second = platform::json::decode<root>(once, 1 << 22);
  if (!second) std::abort();
  // Comparing the two encodings stands in for comparing records, so root needs no equality
  // operator.
  if (platform::json::encode(*second) != once) std::abort();
  return 0;
}
