/*
 * Turns one archive entry into one file on disk, in a single streaming pass or, for a large stored
 * entry, as 4 MiB parts that several threads copy at once. Either way the data flows from an
 * EntryReader through a sink into a platform::File, and what went wrong becomes a sentence in an
 * EntryResult. A parted entry runs through Begin, then one CopyPart or SkipPart for each part,
 * then Finish; its threads share the open file, the part records and an atomic countdown. A fault
 * in the data outranks one of the file, and a failure after the file was opened deletes it.
 */
#include "archive/extract_entry.h"

#include "platform/win32.h"

namespace ombrel {
namespace {

// The parenthesis is closed last, so a code without a system message still reads whole: "cannot
// create the file (error 5)".
std::string SystemReason(const char* action, uint32_t code) {
  std::string reason = std::string(action) + " (error " + std::to_string(code);
  const std::string message = platform::SystemMessage(code);
  if (!message.empty()) reason += ": " + message;
  return reason + ")";
}

std::string MinizipReason(const char* action, int code) {
  return std::string(action) + " (minizip error " + std::to_string(code) + ")";
}

// Writes the pieces to the file, keeping the first error.
class FileSink : public EntrySink {
 public:
  explicit FileSink(platform::File& file) : file_(file) {}
  bool Put(const char* data, size_t size) override {
    if (file_.Write(data, size)) return true;
    error_ = platform::LastError();
    return false;
  }
  uint32_t error() const { return error_; }

 private:
  platform::File& file_;
  uint32_t error_ = platform::kErrorSuccess;
};

EntryResult Failed(std::string reason) {
  EntryResult result;
  result.failure = std::move(reason);
  return result;
}

}  // namespace

// There is no default case: a kind without a case of its own would end in the empty string, which
// EntryResult takes for success.
std::string DataFailure(const DataOutcome& outcome, uint64_t size) {
  using Kind = DataOutcome::Kind;
  switch (outcome.kind) {
    case Kind::kWhole:
      break;
    case Kind::kStronglyEncrypted:
      return "the entry is strongly encrypted";
    case Kind::kEncrypted:
      return "the entry is encrypted";
    case Kind::kPatchData:
      return "the entry holds patch data";
    case Kind::kMaskedHeader:
      return "the entry's local header is masked";
    case Kind::kLocalName:
      return "its local header names another file";
    case Kind::kLocalMethod:
      return "its local header holds another compression method";
    case Kind::kLocalFlags:
      return "its local header holds other flags";
    case Kind::kUnsupportedMethod:
      return "unsupported compression method " + std::to_string(outcome.code);
    case Kind::kCannotOpen:
      return MinizipReason("cannot open the entry", outcome.code);
    case Kind::kReadError:
      return MinizipReason("cannot read the entry", outcome.code) + " after " +
             std::to_string(outcome.delivered) + " of " + std::to_string(size) + " bytes";
    case Kind::kEndsEarly:
      return "the data ends after " + std::to_string(outcome.delivered) + " of " +
             std::to_string(size) + " bytes";
    case Kind::kLonger:
      return "the data is longer than its declared size";
    case Kind::kCrcMismatch:
      return "CRC mismatch";
    case Kind::kStreamEndsEarly:
      return "the deflate stream ends before its compressed size";
  }
  return std::string();
}

EntryResult ExtractEntry(const EntryJob& job, EntryReader& reader) {
  // Opening the file truncates it, so a path that may hold an earlier file costs a second read:
  // this one has no sink and only checks.
  if (job.check_first) {
    const DataOutcome checked = reader.Read(job.data, nullptr);
    if (checked.kind != DataOutcome::Kind::kWhole)
      return Failed(DataFailure(checked, job.data.size));
  }
  platform::File file;
  if (!file.Open(job.path, platform::File::Mode::kCreateTruncate)) {
    // Kept before the read below, whose own system calls may replace the last error.
    const uint32_t code = platform::LastError();
    if (!job.check_first) {
      const DataOutcome checked = reader.Read(job.data, nullptr);
      if (checked.kind != DataOutcome::Kind::kWhole) {
        return Failed(DataFailure(checked, job.data.size));
      }
    }
    return Failed(SystemReason("cannot create the file", code));
  }
  FileSink sink(file);
  const DataOutcome outcome = reader.Read(job.data, &sink);
  std::string failure;
  // The sink can fail while the data proves whole, so the data's fault is tested first and the
  // write error counts only after it. A failed close fails the entry even when every write
  // succeeded.
  if (outcome.kind != DataOutcome::Kind::kWhole) {
    failure = DataFailure(outcome, job.data.size);
  } else if (outcome.sink_failed) {
    failure = SystemReason("cannot write the file", sink.error());
  } else if (!file.Close()) {
    failure = SystemReason("cannot close the file", platform::LastError());
  }
  if (failure.empty()) return EntryResult();
  // Closed first, since Windows may refuse to delete an open file. The reason is already text, so
  // these calls cannot change it.
  file.Close();
  platform::DeleteFileW(job.path);
  return Failed(std::move(failure));
}

}  // namespace ombrel

namespace ombrel {
namespace {

// The size of one part: large enough that a part costs far more than its
// task, small enough that every worker gets parts of a large file.
constexpr uint64_t kPartSize = 4 * 1024 * 1024;
// At least two full parts, 8 MiB; a smaller entry gains nothing from being split.
constexpr uint64_t kSmallestParted = 2 * kPartSize;

// Writes a part's pieces at their place in the file.
class PlacedSink : public EntrySink {
 public:
  // Each sink carries its own offset, so threads can write to the one open file without sharing a
  // file position.
  PlacedSink(const platform::File& file, uint64_t offset) : file_(file), offset_(offset) {}
  bool Put(const char* data, size_t size) override {
    if (!file_.WriteAt(offset_, data, size)) {
      error_ = platform::LastError();
      return false;
    }
    offset_ += size;
    return true;
  }
  uint32_t error() const { return error_; }

 private:
  const platform::File& file_;
  uint64_t offset_;
  uint32_t error_ = platform::kErrorSuccess;
};

}  // namespace

// Method 0 is stored data, where any byte range can be read alone. A check_first job is refused
// because the CRC-32 is known only once all parts are written, too late to spare the old file.
bool PartedEntry::Suits(const EntryJob& job) {
  return job.data.method == 0 && !job.check_first &&
         EntryReader::StoredBytes(job.data) >= kSmallestParted;
}

// The division rounds up: 9 MiB gives three parts, the last of 1 MiB. The vector keeps this size,
// so each thread can fill its own element without a lock.
PartedEntry::PartedEntry(EntryJob job) : job_(std::move(job)) {
  const uint64_t bytes = EntryReader::StoredBytes(job_.data);
  parts_.resize(static_cast<size_t>((bytes + kPartSize - 1) / kPartSize));
  left_ = parts_.size();
}

bool PartedEntry::Begin(EntryReader& reader) {
  const DataOutcome checked = reader.CheckStored(job_.data);
  if (checked.kind != DataOutcome::Kind::kWhole) {
    result_.failure = DataFailure(checked, job_.data.size);
    return false;
  }
  if (!file_.Open(job_.path, platform::File::Mode::kCreateTruncate)) {
    // As ExtractEntry: a fault in the data is reported before the file.
    result_ = ExtractEntry(job_, reader);
    // False means ended, not failed: if the file can be created on this second attempt,
    // ExtractEntry has written the entry whole and the result is ok.
    return false;
  }
  return true;
}

bool PartedEntry::CopyPart(size_t i, EntryReader& reader) {
  const uint64_t begin = i * kPartSize;
  const uint64_t end = std::min(begin + kPartSize, EntryReader::StoredBytes(job_.data));
  PlacedSink sink(file_, begin);
  const DataOutcome outcome = reader.ReadStoredRange(job_.data, begin, end, &sink, parts_[i].crc);
  parts_[i].read = outcome.kind == DataOutcome::Kind::kWhole;
  if (outcome.sink_failed) parts_[i].write_error = sink.error();
  // Counted down after a failure too, or no part would be the last and Finish would not be
  // reached. It comes after the record is filled, since Finish may run on another thread at once.
  return Done();
}

// The part's read stays false, so Finish reports a read error and removes the file.
bool PartedEntry::SkipPart(size_t) { return Done(); }

// The atomic decrement returns the new value, so exactly one caller sees 0, and that thread also
// sees what the others stored before their own decrements.
bool PartedEntry::Done() { return --left_ == 0; }

const EntryResult& PartedEntry::Finish() {
  uint32_t crc = 0;
  bool read = true;
  uint32_t write_error = platform::kErrorSuccess;
  const uint64_t bytes = EntryReader::StoredBytes(job_.data);
  for (size_t i = 0; i < parts_.size(); ++i) {
    const uint64_t size = std::min(kPartSize, bytes - i * kPartSize);
    // Parts finish in any order but are combined in file order, each with its own length: for 9
    // MiB, part 0's CRC is taken as it is, then 4 MiB and 1 MiB are joined on.
    crc = i == 0 ? parts_[i].crc
                 : EntryReader::CombineCrc(crc, parts_[i].crc, static_cast<uint32_t>(size));
    read = read && parts_[i].read;
    // The first in file order, not in time.
    if (write_error == platform::kErrorSuccess) write_error = parts_[i].write_error;
  }
  DataOutcome outcome;
  outcome.kind = DataOutcome::Kind::kReadError;
  outcome.code = -1;  // UNZ_ERRNO, as a whole read that the file cannot give
  // The combined CRC means something only when every part was read; otherwise the read error set
  // above stands.
  if (read) outcome = EntryReader::EndOfStored(job_.data, crc);
  if (outcome.kind != DataOutcome::Kind::kWhole) {
    result_.failure = DataFailure(outcome, job_.data.size);
  } else if (write_error != platform::kErrorSuccess) {
    result_.failure = SystemReason("cannot write the file", write_error);
  } else if (!file_.Close()) {
    result_.failure = SystemReason("cannot close the file", platform::LastError());
  }
  if (!result_.ok()) {
    file_.Close();
    platform::DeleteFileW(job_.path);
  }
  return result_;
}

}  // namespace ombrel
