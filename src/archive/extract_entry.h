// Extracting one file entry: its data read and checked (EntryReader) and
// written to its file through platform::File as it flows. Runs on any
// thread; everything it needs comes by value in an EntryJob.
//
// Failure rule: a failed entry leaves no file of its own behind, and the
// reason is the one a whole read before the write would give: a fault in the
// data is reported before a file that cannot be created or written.
#ifndef OMBREL_ARCHIVE_EXTRACT_ENTRY_H_
#define OMBREL_ARCHIVE_EXTRACT_ENTRY_H_

#include <atomic>
#include <string>
#include <vector>

#include "archive/entry_reader.h"
#include "platform/win32.h"

namespace ombrel {

/// One file entry to write.
struct EntryJob {
  EntryData data;
  /// The file to write, as the folders above it were created.
  std::u16string path;
  /// The path may hold a file that must survive a failure (an earlier
  /// entry's, or manifest.dat): the data is checked whole before the file is
  /// opened.
  bool check_first = false;
};

/// How one entry's extraction ended.
struct EntryResult {
  /// Empty on success; else what follows "Failed to extract {name}: ".
  std::string failure;
  bool ok() const { return failure.empty(); }
};

/// Writes the entry's file, reading with `reader`.
EntryResult ExtractEntry(const EntryJob& job, EntryReader& reader);

/// The reason that a failed read gives (`outcome` is not kWhole), for an
/// entry that declares `size` bytes.
std::string DataFailure(const DataOutcome& outcome, uint64_t size);

/// A large stored entry written in parts at once, by several threads: its
/// data is a plain copy, and the CRC-32s of parts combine. Begin creates the
/// file; each part is then copied with CopyPart, on any thread, and the part
/// that finishes last ends the entry with Finish. Succeeds exactly when
/// ExtractEntry would; a failure leaves no file, and its reason may differ
/// from ExtractEntry's (the committing thread meets it again there).
class PartedEntry {
 public:
  /// True for a job worth writing in parts.
  static bool Suits(const EntryJob& job);

  explicit PartedEntry(EntryJob job);
  /// What can be checked before the data, and the file: false, with the
  /// result set, when the entry ends here.
  bool Begin(EntryReader& reader);
  size_t parts() const { return parts_.size(); }
  /// Copies part `i`; true for the part that finished last.
  bool CopyPart(size_t i, EntryReader& reader);
  /// Skips part `i` (the extraction has stopped); true for the last part.
  bool SkipPart(size_t i);
  /// Ends the entry once every part is done: the file closed, removed on a
  /// failure. Returns the result.
  const EntryResult& Finish();
  const EntryResult& result() const { return result_; }

 private:
  struct Part {
    uint32_t crc = 0;
    bool read = false;                               // copied whole from the archive
    uint32_t write_error = platform::kErrorSuccess;  // the first failed write's
  };
  bool Done();

  EntryJob job_;
  platform::File file_;
  std::vector<Part> parts_;
  std::atomic<size_t> left_{0};
  EntryResult result_;
};

}  // namespace ombrel

#endif  // OMBREL_ARCHIVE_EXTRACT_ENTRY_H_
