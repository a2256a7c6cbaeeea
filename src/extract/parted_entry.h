// A large stored entry written in parts at once, by several threads: its
// data is a plain copy, and the CRC-32s of parts combine. Its file is made
// first (CreateEntryFile); each part is then copied with CopyPart, on any
// thread, and the part that finishes last ends the entry with Finish.
// Succeeds exactly when ExtractEntry would; a failure's reason may differ
// (the committing thread meets the entry again there).
#ifndef OMBREL_EXTRACT_PARTED_ENTRY_H_
#define OMBREL_EXTRACT_PARTED_ENTRY_H_

#include <atomic>
#include <cstdint>
#include <vector>

#include "archive/entry_reader.h"
#include "extract/extract_entry.h"
#include "platform/win32.h"

namespace ombrel {

class PartedEntry {
 public:
  /// The entry's data, and its file as CreateEntryFile made it.
  PartedEntry(const EntryData& data, platform::File file);

  size_t parts() const { return parts_.size(); }
  /// Copies part `i`; true for the part that finished last.
  bool CopyPart(size_t i, EntryReader& reader, const StopFlag& stop);
  /// Leaves part `i` out (the extraction stops, or its task could not be
  /// handed over); true for the last part. The entry then fails.
  bool SkipPart(size_t i);
  /// Once every part is done: the file committed and closed, and the
  /// outcome in `result` (CreateEntryFile's).
  void Finish(StepResult& result);

 private:
  struct Part {
    uint32_t crc = 0;
    bool read = false;                               // copied whole from the archive
    uint32_t write_error = platform::kErrorSuccess;  // the first failed write's
  };

  EntryData data_;
  platform::File file_;
  std::vector<Part> parts_;
  std::atomic<size_t> left_{0};
};

}  // namespace ombrel

#endif  // OMBREL_EXTRACT_PARTED_ENTRY_H_
