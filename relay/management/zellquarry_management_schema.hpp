// The management database's schema, as the opening creates it. Versions
// (SQLite's user_version): 0 a new file; 1 the seven base tables; 2 those and
// `releases`. `connections` and the list indexes stand outside the version:
// they are created wherever they are missing, at every opening.
#pragma once

#include <string_view>

namespace management {

inline constexpr int managementSchemaVersion = 2;

// Version 0 to 1: the seven base tables with their indexes (plain CREATE, so
// an existing table fails the migration).
extern const std::string_view schemaBaseTables;
// Below 2 to 2: `releases` and its index.
extern const std::string_view schemaReleases;
// Every opening: `connections`, its three indexes, and the indexes the list
// orders and the expiries need.
extern const std::string_view schemaEveryOpening;

}  // namespace management
