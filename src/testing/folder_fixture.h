// A fixture for the tests of the platform layer's folders and files: a fresh
// folder, its paths as a Windows path names them, and the folder held.
#ifndef OMBREL_TESTING_FOLDER_FIXTURE_H_
#define OMBREL_TESTING_FOLDER_FIXTURE_H_

#include <string>

#include <gtest/gtest.h>

#include "platform/win32.h"
#include "testing/files.h"
#include "testing/run_helper.h"
#include "testing/temp_dir.h"
#include "text/text.h"

namespace ombrel::testing {

class FolderFixture : public ::testing::Test {
 protected:
  /// `relative` below the test's folder, as a Windows path would name it.
  std::u16string Path(const std::string& relative) const {
    return testing::Utf16(ArgumentPath(dir_.Join(relative)));
  }
  /// The test's folder, held.
  platform::Folder Top() const {
    platform::Folder top;
    EXPECT_TRUE(top.Open(Path(""))) << platform::LastError();
    return top;
  }
  TempDir dir_;
};

}  // namespace ombrel::testing

#endif  // OMBREL_TESTING_FOLDER_FIXTURE_H_
