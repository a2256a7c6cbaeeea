#include "archive/extract_entry.h"

#include "platform/win32.h"

namespace ombrel {
namespace {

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

std::string DataFailure(const DataOutcome& outcome, uint64_t size) {
  using Kind = DataOutcome::Kind;
  switch (outcome.kind) {
    case Kind::kWhole:
      break;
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
  }
  return std::string();
}

EntryResult ExtractEntry(const EntryJob& job, EntryReader& reader) {
  if (job.check_first) {
    const DataOutcome checked = reader.Read(job.data, nullptr);
    if (checked.kind != DataOutcome::Kind::kWhole)
      return Failed(DataFailure(checked, job.data.size));
  }
  platform::File file;
  if (!file.Open(job.path, platform::File::Mode::kCreateTruncate)) {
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
  if (outcome.kind != DataOutcome::Kind::kWhole) {
    failure = DataFailure(outcome, job.data.size);
  } else if (outcome.sink_failed) {
    failure = SystemReason("cannot write the file", sink.error());
  } else if (!file.Close()) {
    failure = SystemReason("cannot close the file", platform::LastError());
  }
  if (failure.empty()) return EntryResult();
  file.Close();
  platform::DeleteFileW(job.path);
  return Failed(std::move(failure));
}

}  // namespace ombrel
