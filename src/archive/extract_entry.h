// Extracting one file entry: its data read and checked (EntryReader) and
// written to its file through platform::File as it flows. Runs on any
// thread; everything it needs comes by value in an EntryJob.
//
// Failure rule: a failed entry leaves no file of its own behind, and the
// reason is the one a whole read before the write would give: a fault in the
// data is reported before a file that cannot be created or written.
#ifndef OMBREL_ARCHIVE_EXTRACT_ENTRY_H_
#define OMBREL_ARCHIVE_EXTRACT_ENTRY_H_

#include <string>

#include "archive/entry_reader.h"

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

}  // namespace ombrel

#endif  // OMBREL_ARCHIVE_EXTRACT_ENTRY_H_
