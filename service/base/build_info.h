#pragma once

// What --version reports. Defined in a file the build writes (cmake/WriteBuildInfo.cmake), in
// the library qv_buildinfo, which only the programs link, so no test depends on the commit.
namespace base {

const char* Version();  // the project's version, "2.0.0"
const char* Commit();   // the commit built, "-modified" when the tree had changes; "unknown"

}  // namespace base
