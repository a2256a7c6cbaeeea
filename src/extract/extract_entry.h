// Extracting one entry: its data read and checked (EntryReader) and written
// to a file made for it in its folder, as the data flows. Runs on any
// thread; everything it needs comes as arguments.
//
// Failure rule: the reason is the one a whole read before the write would
// give: a fault in the data is reported before a file that cannot be made or
// written. A file made for an entry that failed is left for the caller to
// remove (StepResult::created), so that one place decides what a failure
// leaves behind.
#ifndef OMBREL_EXTRACT_EXTRACT_ENTRY_H_
#define OMBREL_EXTRACT_EXTRACT_ENTRY_H_

#include <atomic>
#include <cstdint>
#include <string>

#include "archive/entry_reader.h"
#include "platform/win32.h"

namespace ombrel {

/// How one step of the extraction ended.
struct StepResult {
  /// Empty on success; else what follows "Failed to extract {name}: ".
  std::string failure;
  /// A file was made for the step (whole on success, to be removed on a
  /// failure), with this identity.
  bool created = false;
  platform::FileIdentity identity;
  uint64_t generation = 0;  // platform::File::Generation
  /// The file could not be made because something stands at its name.
  bool exists = false;
  bool ok() const { return failure.empty(); }
};

/// Set when the extraction stops: reads and writes in progress end at once,
/// as they do when the run is to end (platform::InterruptRequested()).
using StopFlag = std::atomic<bool>;
/// How a sink ends a read in progress when the extraction stops.
struct Stopped {};
/// Throws Stopped when `stop` is set or the run is to end.
void ThrowIfStopped(const StopFlag& stop);
/// The reason of a step that the extraction stopped before its end.
extern const char kNotExtracted[];

/// Hands a file's bytes to the disk a stretch at a time as they are written
/// (platform::File::StartWriteBack), so that a large file is mostly on the
/// disk by the time the run's final flush waits for it. A file shorter than
/// one stretch is left to that flush whole: many small files go out fastest
/// together.
class WriteBack {
 public:
  static constexpr uint64_t kStretch = 4 * 1024 * 1024;
  /// For bytes written from `offset` on.
  explicit WriteBack(uint64_t offset) : sent_(offset), written_(offset) {}
  /// `size` more bytes were written, following the previous ones.
  void Wrote(const platform::File& file, uint64_t size) {
    written_ += size;
    if (written_ - sent_ < kStretch) return;
    file.StartWriteBack(sent_, written_ - sent_);
    sent_ = written_;
  }

 private:
  uint64_t sent_;
  uint64_t written_;
};

/// The reason a failed read gives (`outcome` is not kWhole), for an entry
/// that declares `size` bytes.
std::string DataFailure(const DataOutcome& outcome, uint64_t size);
/// "{action} (error {code}: {the system's message})".
std::string SystemReason(const char* action, uint32_t code);

/// Makes the file `name` in `folder` for the entry; on failure the result
/// says why, the data's fault first.
StepResult CreateEntryFile(const EntryData& data, const platform::Folder& folder,
                           const std::u16string& name, EntryReader& reader, platform::File& file);
/// Writes the entry's data into `file`, made by CreateEntryFile, commits and
/// closes it; `result` is CreateEntryFile's.
void WriteEntryData(const EntryData& data, platform::File& file, EntryReader& reader,
                    const StopFlag& stop, StepResult& result);
/// Both, one after the other.
StepResult ExtractEntry(const EntryData& data, const platform::Folder& folder,
                        const std::u16string& name, EntryReader& reader, const StopFlag& stop);

/// Reads a folder entry's data, which must be empty.
StepResult CheckFolderEntry(const EntryData& data, EntryReader& reader);
/// Reads an entry named like the run's manifest.dat, which must hold
/// exactly `manifest`.
StepResult CheckSameAsManifest(const EntryData& data, const std::string& manifest,
                               EntryReader& reader);

}  // namespace ombrel

#endif  // OMBREL_EXTRACT_EXTRACT_ENTRY_H_
