/*
 * Holds every console pattern in one function-local static, built on the first call from any
 * accessor or from compileManagementPatterns. C++ runs that initialization once even with
 * concurrent first callers, and each accessor then returns a reference into the same object for
 * the life of the process.
 */
#include "relay/management/zellquarry_patterns.hpp"

namespace management {

namespace {
struct patterns {
  // RE2 matches the whole text under FullMatch; the anchors keep the
  // patterns as operators read them.
  RE2 diagnostic{R"(^diagnostic-([0-9]{8}T[0-9]{6}Z)-[0-9]+\.log$)"};
  RE2 backup{R"(^customers-([0-9]{8}T[0-9]{6}Z)-[0-9]+\.sqlite(\.partial)?$)"};
  RE2 revision{R"(^[0-9a-f]{7,40}$)"};
  RE2 historyID{R"(^[a-z0-9][a-z0-9.-]{0,63}$)"};
  RE2 edgeProbeName{R"(^[a-z0-9][a-z0-9-]{0,31}$)"};
  RE2 fullRevision{R"(^[0-9a-f]{40}$)"};
  RE2 macVersion{R"(^[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}$)"};
  RE2 macBuild{R"(^[1-9][0-9]{0,5}$)"};
  // Unanchored, unlike the others: it is matched with PartialMatch, so it finds the revision
  // segment anywhere inside a download URL and captures its 40 digits.
  RE2 macDownload{R"(/downloads/macos/([0-9a-f]{40})/)"};
};

const patterns& all() {
  static const patterns p;
  return p;
}
}  // namespace

void compileManagementPatterns() { (void)all(); }
const RE2& diagnosticFileName() { return all().diagnostic; }
const RE2& backupFileName() { return all().backup; }
const RE2& releaseRevision() { return all().revision; }
const RE2& releaseHistoryID() { return all().historyID; }
const RE2& edgeProbeNamePattern() { return all().edgeProbeName; }
const RE2& fullBuildRevision() { return all().fullRevision; }
const RE2& macFeedVersion() { return all().macVersion; }
const RE2& macFeedBuild() { return all().macBuild; }
const RE2& macFeedDownloadPath() { return all().macDownload; }

}  // namespace management
