// Tests of RunLogBatch: lines held for one write keep their order, reach the
// file before any line after the batch, and do not wait past the limit.
#include "log/run_log.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/files.h"
#include "testing/temp_dir.h"
#include "text/text.h"

namespace ombrel {
namespace {

using testing::Lines;

class RunLogBatchTest : public ::testing::Test {
 protected:
  void SetUp() override { OpenRunLog(Utf8ToWide(dir_.Join("run.log"))); }
  void TearDown() override { CloseRunLog(); }
  Lines Logged() const { return testing::ReadLogLines(dir_.Join("run.log")); }
  testing::TempDir dir_;
};

TEST_F(RunLogBatchTest, HeldLinesAreWrittenInOrderWhenTheBatchEnds) {
  RunLog << "before" << std::endl;
  {
    const RunLogBatch batch;
    RunLog << "one" << std::endl;
    {
      const RunLogBatch inner;  // batches nest: the outer one decides
      RunLog << "two\nforged" << std::endl;
    }
    EXPECT_EQ(Logged(), Lines{"before"});
    RunLog << "three" << std::endl;
  }
  EXPECT_EQ(Logged(), (Lines{"before", "one", "two\\x0Aforged", "three"}));
  RunLog << "after" << std::endl;
  EXPECT_EQ(Logged().back(), "after");
}

TEST_F(RunLogBatchTest, AnExceptionLeavingTheBatchWritesItsLinesFirst) {
  try {
    const RunLogBatch batch;
    RunLog << "Extracting a" << std::endl;
    throw std::runtime_error("failed");
  } catch (const std::runtime_error& error) {
    RunLog << "Exception: " << error.what() << std::endl;
  }
  EXPECT_EQ(Logged(), (Lines{"Extracting a", "Exception: failed"}));
}

TEST_F(RunLogBatchTest, ManyLinesAreWrittenBeforeTheBatchEnds) {
  const RunLogBatch batch;
  const std::string line(99, 'x');
  for (int i = 0; i < 2000; ++i) RunLog << line << std::endl;  // 200 KB
  // Whole lines only, and most of them already.
  const Lines logged = Logged();
  EXPECT_GT(logged.size(), 1000u);
  for (const std::string& text : logged) EXPECT_EQ(text, line);
}

}  // namespace
}  // namespace ombrel
