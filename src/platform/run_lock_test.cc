// Tests of the run lock: one holder per folder, whatever the folder's
// spelling; a bounded wait that ends with the holder or an interrupt.
#include "platform/run_lock.h"

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/interrupt.h"
#include "testing/held_run_lock.h"
#include "testing/run_helper.h"
#include "testing/temp_dir.h"
#include "text/text.h"

namespace ombrel::platform {
namespace {

using ombrel::testing::ArgumentPath;
using ombrel::testing::HeldRunLock;
using ombrel::testing::TempDir;
using Outcome = RunLock::Outcome;
using std::chrono::milliseconds;

class RunLockTest : public ::testing::Test {
 protected:
  RunLockTest() {
    dir_.MakeFolder("root");
    dir_.MakeFolder("other");
  }
  std::string Spelled(const std::string& relative) const {
    return ArgumentPath(dir_.Join(relative));
  }
  Outcome TryAt(const std::string& relative) const {
    Folder folder;
    EXPECT_TRUE(folder.Open(Utf8ToWide(Spelled(relative))));
    RunLock lock(folder);
    return lock.Take(milliseconds(0));
  }
  // The held folder `relative`, for a lock of it.
  Folder Held(const std::string& relative) const {
    Folder folder;
    EXPECT_TRUE(folder.Open(Utf8ToWide(Spelled(relative))));
    return folder;
  }
  TempDir dir_;
};

// The lock is the folder's, not its name's: every spelling of the held
// folder finds it taken, another folder is free.
TEST_F(RunLockTest, OneHolderPerFolderWhateverItsSpelling) {
  const HeldRunLock held(Spelled("root"));
  ASSERT_TRUE(held.taken());
  const struct {
    std::string spelling;
    Outcome outcome;
  } cases[] = {
      {"root", Outcome::kBusy},   {"root/.", Outcome::kBusy}, {"other/../root", Outcome::kBusy},
#ifdef _WIN32
      {"ROOT", Outcome::kBusy},  // Windows names folders without regard to case
#endif
      {"other", Outcome::kTaken},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spelling);
    EXPECT_EQ(TryAt(c.spelling), c.outcome);
  }
}

// A link at the data root is followed, as the run's paths through it are:
// the lock is the one of the folder staged in.
TEST_F(RunLockTest, ALinkMeetsTheLockOfItsFolder) {
  if (const std::string why = dir_.MakeLink("root", "alias"); !why.empty()) GTEST_SKIP() << why;
  const HeldRunLock held(Spelled("alias"));
  ASSERT_TRUE(held.taken());
  EXPECT_EQ(TryAt("root"), Outcome::kBusy);
}

// A wait ends when the holder lets go, or after the patience given; an
// interrupt ends it at once.
TEST_F(RunLockTest, WaitsForTheHolderABoundedTime) {
  auto held = std::make_unique<HeldRunLock>(Spelled("root"));
  ASSERT_TRUE(held->taken());
  RunLock lock(Held("root"));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(lock.Take(milliseconds(200)), Outcome::kBusy);
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(200));

  internal::NoteInterrupt(15);
  EXPECT_EQ(lock.Take(std::chrono::minutes(10)), Outcome::kInterrupted);
  ClearInterruptForTesting();

  std::thread release([&held] {
    std::this_thread::sleep_for(milliseconds(100));
    held.reset();
  });
  EXPECT_EQ(lock.Take(std::chrono::minutes(10)), Outcome::kTaken);
  release.join();
  // Taken, it is held until it goes.
  EXPECT_EQ(HeldRunLock(Spelled("root")).taken(), false);
}

#ifdef _WIN32
// A run that ended without releasing its mutex (its thread is gone) leaves
// it abandoned: the next run takes it.
TEST_F(RunLockTest, AnAbandonedLockIsTaken) {
  std::thread([this] {
    RunLock* abandoned = new RunLock(Held("root"));
    ASSERT_EQ(abandoned->Take(milliseconds(0)), Outcome::kTaken);
    // Never destroyed: the thread ends holding it.
  }).join();
  EXPECT_EQ(TryAt("root"), Outcome::kTaken);
}
#endif

}  // namespace
}  // namespace ombrel::platform
