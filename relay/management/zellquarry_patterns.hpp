// The console's process-wide patterns, compiled once (RE2) and matched whole
// with RE2::FullMatch. `compileManagementPatterns` compiles them all; the
// entry calls it before the flags are parsed, and every accessor compiles on
// first use too, so tests need not call it.
#pragma once

#include <re2/re2.h>

namespace management {

void compileManagementPatterns();

// "diagnostic-" UTC time "-" digits ".log"; group 1 is the time.
const RE2& diagnosticFileName();
// "customers-" UTC time "-" digits ".sqlite" and an optional ".partial";
// group 1 the time, group 2 the ".partial".
const RE2& backupFileName();
// 7 to 40 lower-case hexadecimal digits.
const RE2& releaseRevision();
// The IDs of the embedded release history.
const RE2& releaseHistoryID();
// The names of the edge-probe list: a lower-case label of 1 to 32 characters.
const RE2& edgeProbeNamePattern();
// A server build's source revision: 40 lower-case hexadecimal digits.
const RE2& fullBuildRevision();
// The Mac update feed: "X.Y.Z" of 1-3 digits each, a build of 1-6 digits
// without a leading zero, and the download path whose group 1 is the build's
// 40-digit revision.
const RE2& macFeedVersion();
const RE2& macFeedBuild();
const RE2& macFeedDownloadPath();

}  // namespace management
