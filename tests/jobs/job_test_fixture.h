// A test folder ready for whole analysis jobs: the engine's pattern and
// detector files in place, and the request words and job queue cleared.
#pragma once

#include <string>

#include "analyzer/jobs/job.h"
#include "analyzer/jobs/open_input.h"
#include "analyzer/store/cache.h"
#include "tests/common/test_util.h"
#include "tests/engine/engine_test_data.h"

namespace tsc::test {

class JobTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    PrepareEngineData(dir());
    Requests().openAttemptGuard = 0;
    Requests().stopJob = 0;
    JobRequest drop;
    while (TakeJobRequest(&drop)) {
    }
  }
  // Runs a job as the worker does, keeping its outcome in last_.
  int Run(const JobRequest& request) {
    last_ = RunJobList(request);
    return last_.listResult;
  }
  int Run(const std::string& listName) {
    last_ = RunJobList(listName);
    return last_.listResult;
  }
  JobResult last_;
  // Cache folder keyed by `keyFile` in the test folder.
  std::string FolderOf(const std::string& keyFile) {
    std::string key;
    EXPECT_EQ(ComputeCacheKey(keyFile, &key), 0);
    return CacheFolderPath(dir().string(), key);
  }
};

}  // namespace tsc::test
