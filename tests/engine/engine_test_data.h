// Test data shared by every test that builds an AnalysisEngine.
#pragma once

#include <filesystem>

namespace tsc::test {

// Makes "notePatz" and "hrmDet.bin" present in dir by copying them from the
// build tree's shared test-data folder. The first caller in a build tree
// computes them there (one process at a time, guarded by a lock file), so
// engines in tests start in seconds instead of recomputing the tables.
void PrepareEngineData(const std::filesystem::path& dir);

// The shared folder that holds the computed files.
std::filesystem::path EngineDataCacheDir();

}  // namespace tsc::test
