#include "extract/parted_entry.h"

#include <algorithm>

namespace ombrel {
namespace {

// The size of one part: large enough that a part costs far more than its
// task, small enough that every worker gets parts of a large file.
constexpr uint64_t kPartSize = 4 * 1024 * 1024;

// Writes a part's pieces at their place in the file.
class PlacedSink : public EntrySink {
 public:
  PlacedSink(const platform::File& file, uint64_t offset, const StopFlag& stop)
      : file_(file), offset_(offset), stop_(stop), write_back_(offset) {}
  bool Put(const char* data, size_t size) override {
    ThrowIfStopped(stop_);
    if (!file_.WriteAt(offset_, data, size)) {
      error_ = platform::LastError();
      return false;
    }
    offset_ += size;
    write_back_.Wrote(file_, size);
    return true;
  }
  uint32_t error() const { return error_; }

 private:
  const platform::File& file_;
  uint64_t offset_;
  const StopFlag& stop_;
  WriteBack write_back_;
  uint32_t error_ = platform::kErrorSuccess;
};

}  // namespace

PartedEntry::PartedEntry(const EntryData& data, platform::File file)
    : data_(data), file_(std::move(file)) {
  const uint64_t bytes = EntryReader::StoredBytes(data_);
  parts_.resize(static_cast<size_t>((bytes + kPartSize - 1) / kPartSize));
  left_ = parts_.size();
}

bool PartedEntry::CopyPart(size_t i, EntryReader& reader, const StopFlag& stop) {
  const uint64_t begin = i * kPartSize;
  const uint64_t end = std::min(begin + kPartSize, EntryReader::StoredBytes(data_));
  PlacedSink sink(file_, begin, stop);
  try {
    const DataOutcome outcome = reader.ReadStoredRange(data_, begin, end, &sink, parts_[i].crc);
    parts_[i].read = outcome.kind == DataOutcome::Kind::kWhole;
    if (outcome.sink_failed) parts_[i].write_error = sink.error();
  } catch (const Stopped&) {
    // Not copied: the part leaves the entry unread, and the entry fails.
  }
  return --left_ == 0;
}

bool PartedEntry::SkipPart(size_t) { return --left_ == 0; }

void PartedEntry::Finish(StepResult& result) {
  uint32_t crc = 0;
  bool read = true;
  uint32_t write_error = platform::kErrorSuccess;
  const uint64_t bytes = EntryReader::StoredBytes(data_);
  for (size_t i = 0; i < parts_.size(); ++i) {
    const uint64_t size = std::min(kPartSize, bytes - i * kPartSize);
    crc = i == 0 ? parts_[i].crc
                 : EntryReader::CombineCrc(crc, parts_[i].crc, static_cast<uint32_t>(size));
    read = read && parts_[i].read;
    if (write_error == platform::kErrorSuccess) write_error = parts_[i].write_error;
  }
  DataOutcome outcome;
  outcome.kind = DataOutcome::Kind::kReadError;
  outcome.code = -1;  // UNZ_ERRNO, as a whole read that the file cannot give
  if (read) outcome = EntryReader::EndOfStored(data_, crc);
  if (outcome.kind != DataOutcome::Kind::kWhole) {
    result.failure = DataFailure(outcome, data_.size);
  } else if (write_error != platform::kErrorSuccess) {
    result.failure = SystemReason("cannot write the file", write_error);
  } else if (!file_.Commit()) {
    result.failure = SystemReason("cannot write the file", platform::LastError());
  } else if (!file_.Close()) {
    result.failure = SystemReason("cannot close the file", platform::LastError());
  }
  file_.Close();
}

}  // namespace ombrel
