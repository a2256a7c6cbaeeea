#include "run/run_driver.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <new>
#include <optional>
#include <typeinfo>

#include "archive/zip_archive.h"
#include "base/work_pool.h"
#include "extract/extract.h"
#include "fs/errors.h"
#include "fs/folders.h"
#include "fs/working_folder.h"
#include "log/run_log.h"
#include "platform/interrupt.h"
#include "platform/run_lock.h"
#include "platform/win32.h"
#include "run/version_gate.h"
#include "text/c_decimal.h"
#include "text/text.h"

namespace ombrel {
namespace {

int EndRun(int exit_code) {
  RunLog << "Exit Code: " << exit_code << std::endl;
  return exit_code;
}

// One run at a time per data root: a run that finds another one staging
// there waits for it, up to `patience`. False after the line that says why
// the lock was not taken; an interrupt while waiting is thrown.
bool LockDataRoot(platform::RunLock& lock, const std::string& data_root,
                  std::chrono::milliseconds patience) {
  platform::RunLock::Outcome outcome = lock.Take(std::chrono::milliseconds(0));
  if (outcome == platform::RunLock::Outcome::kBusy) {
    RunLog << "Waiting for another run staging in " << data_root << std::endl;
    outcome = lock.Take(patience);
  }
  switch (outcome) {
    case platform::RunLock::Outcome::kTaken:
      return true;
    case platform::RunLock::Outcome::kInterrupted:
      throw platform::Interrupted(platform::InterruptName());
    case platform::RunLock::Outcome::kBusy:
      RunLog << "Another run is staging in " << data_root << std::endl;
      break;
    case platform::RunLock::Outcome::kFailed:
      RunLog << "Failed to lock " << data_root << ": Fail. Error Code: " << platform::LastError()
             << std::endl;
      break;
  }
  return false;
}

// Makes {data root}\update\{build} fresh below the held data root; false
// after the line that says why. The rest of the update folder is left to
// `earlier`, except when the staging folder cannot be made: then it is
// removed here and what stays is logged before the line of the failure.
bool MakeStagingFolder(const platform::Folder& root, const std::u16string& data_root,
                       const std::u16string& build, base::WorkPool& pool, platform::Folder& staging,
                       PendingCleanOut& earlier) {
  std::vector<Failure> leftovers;
  const std::optional<Failure> failure =
      CreateFolders(root, data_root, {u"update", build}, &pool, staging, leftovers, &earlier);
  if (failure) {
    earlier.Run(&pool);
    for (const Failure& leftover : earlier.Finish()) leftovers.push_back(leftover);
  }
  for (const Failure& leftover : leftovers) RunLog << leftover.Describe() << std::endl;
  if (failure) RunLog << failure->Describe() << std::endl;
  return !failure;
}

// What writing the package takes on the disk at most: each file rounded up
// to whole 4 KiB blocks, one more block each for its name and record, and
// room to spare; and a file (an inode) per entry, with some to spare.
uint64_t FilesToWrite(const ZipArchive& archive) { return archive.Entries().size() + 1024; }
uint64_t SpaceToWrite(const ZipArchive& archive) {
  constexpr uint64_t kBlock = 4096;
  uint64_t bytes = uint64_t{64} << 20;
  for (const ZipEntry& entry : archive.Entries()) {
    const uint64_t blocks = entry.data.size / kBlock + 2;
    if (blocks > (UINT64_MAX - bytes) / kBlock) return UINT64_MAX;
    bytes += blocks * kBlock;
  }
  return bytes;
}

// The earlier builds go while the package is written, on threads of their
// own, when the run has threads to spare, the volume has room (bytes and
// files) for the package beside them and no limit on the process could let
// their removal take what writing the package needs (descriptors, address
// space); else now, before it is written, as a one-thread run removes them.
// Either way the same is removed and the same stays.
void StartCleanOut(PendingCleanOut& earlier, const ZipArchive& archive,
                   const platform::Folder& staging, base::WorkPool& pool) {
  uint64_t free_bytes = 0;
  uint64_t free_files = 0;
  if (pool.threads() > 1 && !platform::ResourcesLimited() &&
      staging.FreeSpace(free_bytes, free_files) && free_bytes >= SpaceToWrite(archive) &&
      free_files >= FilesToWrite(archive)) {
    earlier.Start(pool.threads() / 2);
  } else {
    earlier.Run(&pool);
  }
}

// Logs what the clean-out of the earlier builds could not remove, once it
// is done: before the success line, or, when the run ends otherwise, before
// the line of what ended it.
class CleanOutLeftovers {
 public:
  explicit CleanOutLeftovers(PendingCleanOut& earlier) : earlier_(earlier) {}
  ~CleanOutLeftovers() {
    try {
      Log();
    } catch (...) {
      // The run is ending with another failure, whose line comes next.
    }
  }
  void Log() {
    if (logged_) return;
    logged_ = true;
    for (const Failure& leftover : earlier_.Finish()) {
      RunLog << leftover.Describe() << std::endl;
    }
  }

 private:
  PendingCleanOut& earlier_;
  bool logged_ = false;
};

// The protected section: everything below the data root happens while the
// access grant and the data root's lock are held. The archive, the lock,
// the grant and the connection are given back in the reverse order of their
// acquisition, also when an exception leaves the section, before the
// handler writes its line. A request to end the run (platform/interrupt.h)
// is looked for between the steps, and ends the run as an exception does.
int RunProtectedSection(const std::string& zip_file, const std::string& data_path,
                        const GatePass& gate, AccessService& access,
                        std::chrono::milliseconds lock_patience) {
  int result = kExitFatal;
  {
    const std::string data_root = ResolveDataRoot(data_path);
    const std::optional<std::u16string> wide_root = NarrowToWidePath(data_root);
    if (!wide_root) throw RunError::System(platform::kErrorNoUnicodeTranslation);
    const std::u16string& data_root_wide = *wide_root;
    RunLog << "Get Data Access to " << data_root << std::endl;
    AccessConnection connection(access);
    AccessGrant grant(access, data_root_wide);
    // The data root is held from here on: the lock, the clean-out and
    // everything staged are reached through this folder.
    platform::Folder root;
    if (!root.Open(data_root_wide)) {
      RunLog << "Failed to lock " << data_root << ": Fail. Error Code: " << platform::LastError()
             << std::endl;
      return result;
    }
    platform::RunLock lock(root);
    if (!LockDataRoot(lock, data_root, lock_patience)) return result;

    const std::string build = std::to_string(gate.content_build);
    const std::u16string build_wide(build.begin(), build.end());  // decimal digits only
    StagingFolder staging;
    staging.path = data_root + "\\update\\" + build;
    staging.wide_path = data_root_wide + u"\\update\\" + build_wide;
    // The main thread commits; with more than one thread, that many workers
    // do the work. Under a limit on memory the run keeps to one thread: each
    // thread takes some of it (its stack alone 8 MiB of address space on
    // Linux), and a package that one thread stages within the limit would
    // fail with eight.
    const unsigned threads = platform::MemoryLimited() ? 1 : ExtractThreads();
    base::WorkPool pool(threads > 1 ? threads : 0);
    RunLog << "Creating temp folder: " << staging.path << std::endl;
    PendingCleanOut earlier_builds;
    if (!MakeStagingFolder(root, data_root_wide, build_wide, pool, staging.folder,
                           earlier_builds)) {
      RunLog << "Failed to create directory: " << staging.path << std::endl;
      return result;
    }
    CleanOutLeftovers leftovers(earlier_builds);
    platform::ThrowIfInterrupted();
    RunLog << "Created temp folder: " << staging.path << std::endl;
    const ManifestCopy manifest =
        CopyManifest(gate.manifest_path, gate.manifest.file, gate.manifest.bytes, staging.folder,
                     staging.path, u"manifest.dat");
    platform::ThrowIfInterrupted();

    ZipArchive archive;
    if (!archive.Open(zip_file)) {
      leftovers.Log();
      RunLog << "Failed to open zip file: " << zip_file << std::endl;
    } else {
      StartCleanOut(earlier_builds, archive, staging.folder, pool);
      ExtractArchive(archive, zip_file, staging, manifest, pool, &earlier_builds);
      leftovers.Log();
      // The last moment to stop: after the success line the run is done.
      platform::ThrowIfInterrupted();
      RunLog << "Extracting finished Successfully" << std::endl;
      result = kExitSuccess;
    }
    archive.Close();
  }
  return result;
}

// The text of a failure as the log gives it. The standard library's own
// failures read as the Windows toolchain's library words them ("bad
// allocation"), whatever library this build links: libstdc++ would say
// "std::bad_alloc".
const char* LoggedText(const std::exception& error) {
  if (dynamic_cast<const std::bad_array_new_length*>(&error) != nullptr) {
    return "bad array new length";
  }
  if (dynamic_cast<const std::bad_alloc*>(&error) != nullptr) return "bad allocation";
  if (dynamic_cast<const std::bad_cast*>(&error) != nullptr) return "bad cast";
  return error.what();
}

// The line of a failure that ends the run (fs/errors.h): the access layer's
// under its own heading, every other one as the update's.
int EndedBy(const std::exception& error) {
  const bool access = dynamic_cast<const NurvWrapper::NurvWrapperException*>(&error) != nullptr;
  RunLog << (access ? "GetAccess Failed: " : "Exception Updating rules: ") << LoggedText(error)
         << std::endl;
  return kExitFatal;
}

}  // namespace

unsigned ExtractThreads() {
  std::u16string text;
  if (platform::GetEnvironmentVariableW(u"OMBREL_EXTRACT_THREADS", text) &&
      std::all_of(text.begin(), text.end(),
                  [](char16_t unit) { return unit >= u'0' && unit <= u'9'; })) {
    // Digits only: no blank or sign that the C reading would take.
    const CDecimal number = ReadCDecimal(std::string(text.begin(), text.end()), 0);
    if (number.has_digits && number.magnitude >= 1 && number.magnitude <= kMaxExtractThreads) {
      return static_cast<unsigned>(number.magnitude);
    }
  }
  return std::min(platform::AvailableProcessors(), 8u);
}

std::string NormaliseArgument(const std::string& argument) {
  std::string normalised = argument;
  if (!normalised.empty() && normalised.front() == '"') normalised.erase(0, 1);
  if (!normalised.empty() && normalised.back() == '"') normalised.pop_back();
  return normalised;
}

std::string ResolveDataRoot(const std::string& data_path) {
  if (data_path.find("data") == std::string::npos) return data_path;
  const size_t last_backslash = data_path.rfind('\\');
  if (last_backslash == std::string::npos) return data_path;
  return data_path.substr(0, last_backslash);
}

int RunUpdate(const std::vector<std::string>& arguments, AccessService& access,
              std::chrono::milliseconds lock_patience) {
  WriteRunHeader();
  if (arguments.size() != 4) {
    RunLog << "Wrong Param number " << arguments.size() << std::endl;
    for (size_t i = 0; i < arguments.size(); ++i) {
      RunLog << "Param " << i << "  " << arguments[i] << std::endl;
    }
    return kExitWrongArguments;
  }
  // One place for every failure that ends the run, the gate's (the working
  // directory cannot be read, memory runs out, already for the arguments'
  // copies) included: whatever the run held (the archive, the lock, the
  // grant, the connection) is given back before the line is written.
  int result = kExitFatal;
  try {
    const std::string content_version = NormaliseArgument(arguments[1]);
    const std::string zip_file = NormaliseArgument(arguments[2]);
    const std::string data_path = NormaliseArgument(arguments[3]);
    RunLog << "Parameter: content_version = " << content_version << std::endl;
    RunLog << "Parameter: zip_file = " << zip_file << std::endl;
    RunLog << "Parameter: data_path = " << data_path << std::endl;
    const std::optional<GatePass> gate = RunVersionGate(content_version, data_path);
    platform::ThrowIfInterrupted();
    if (gate) result = RunProtectedSection(zip_file, data_path, *gate, access, lock_patience);
  } catch (const std::exception& error) {
    result = EndedBy(error);
  }
  return EndRun(result);
}

}  // namespace ombrel
