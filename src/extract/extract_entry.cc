/*
 * Turns one archive entry into a file, or into a StepResult that says why not. CreateEntryFile
 * runs first and its result goes on to WriteEntryData, where the reader pushes the data piece by
 * piece through a FileSink into the open file; ExtractEntry chains the two. Folder entries and
 * entries that stand for the manifest make no file: they are only read and judged. In each of
 * these paths the reader's verdict on the data is examined before any fault of the file or the
 * sink, which keeps the reported reason independent of how the disk behaved.
 */
#include "extract/extract_entry.h"

#include <cstring>

#include "extract/extract_error.h"
#include "platform/interrupt.h"

namespace ombrel {

const char kNotExtracted[] = "not extracted";

namespace {

std::string MinizipReason(const char* action, int code) {
  return std::string(action) + " (minizip error " + std::to_string(code) + ")";
}

// Writes the pieces to the file, keeping the first error; stops the read at
// once (Stopped) when the extraction stops or the run is to end.
class FileSink : public EntrySink {
 public:
  FileSink(platform::File& file, const StopFlag& stop) : file_(file), stop_(stop) {}
  bool Put(const char* data, size_t size) override {
    // Tested before each piece, so a stop takes effect between two writes and not in the middle of
    // one.
    ThrowIfStopped(stop_);
    if (!file_.Write(data, size)) {
      // Saved at once: the reader still has to return before the reason is built, and a later
      // system call could replace the last error.
      error_ = platform::LastError();
      return false;
    }
    write_back_.Wrote(file_, size);
    return true;
  }
  uint32_t error() const { return error_; }

 private:
  platform::File& file_;
  const StopFlag& stop_;
  // Starts at 0 because the file is new. With pieces of 3 MiB, the second brings the unsent bytes
  // to 6 MiB, over the 4 MiB stretch, so bytes 0 to 6 MiB are handed on and counting resumes
  // there.
  WriteBack write_back_{0};
  uint32_t error_ = platform::kErrorSuccess;
};

// Compares the pieces with the bytes they must be.
class CompareSink : public EntrySink {
 public:
  explicit CompareSink(const std::string& expected) : expected_(expected) {}
  bool Put(const char* data, size_t size) override {
    // `at_` never passes the expected size, so the subtraction cannot wrap. With 10 bytes expected
    // and 8 matched, a piece of 3 is refused by the size test (3 > 2) before memcmp could read
    // past the end.
    if (size > expected_.size() - at_ || std::memcmp(data, expected_.data() + at_, size) != 0) {
      return false;
    }
    at_ += size;
    return true;
  }

 private:
  const std::string& expected_;
  size_t at_ = 0;
};

// Leaves `created` false, which tells the caller that there is no file to remove.
StepResult Failed(std::string reason) {
  StepResult result;
  result.failure = std::move(reason);
  return result;
}

}  // namespace

// Takes the code as a value, so callers read LastError() before the string work and the message
// lookup here can disturb it. Without a system message the text ends after the number, as in
// "(error 5)".
std::string SystemReason(const char* action, uint32_t code) {
  std::string reason = std::string(action) + " (error " + std::to_string(code);
  const std::string message = platform::SystemMessage(code);
  if (!message.empty()) reason += ": " + message;
  return reason + ")";
}

// A whole outcome gives an empty string, which StepResult would count as success, so callers test
// the kind first.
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
    case Kind::kLocalDescriptor:
      return "its data descriptor holds other sizes or CRC-32";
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

StepResult CreateEntryFile(const EntryData& data, const platform::Folder& folder,
                           const std::u16string& name, EntryReader& reader, platform::File& file) {
  if (file.CreateIn(folder, name)) {
    StepResult result;
    // Set before the identity is asked for: if that fails, the file exists all the same and the
    // caller must still remove it.
    result.created = true;
    if (!file.GetIdentity(result.identity)) {
      result.failure = SystemReason("cannot create the file", platform::LastError());
    }
    result.generation = file.Generation();
    return result;
  }
  // Kept before the read below, which may make system calls of its own. That read has no sink and
  // serves only to find a fault in the data, which takes precedence over the failed creation.
  const uint32_t code = platform::LastError();
  const DataOutcome checked = reader.Read(data, nullptr);
  if (checked.kind != DataOutcome::Kind::kWhole) return Failed(DataFailure(checked, data.size));
  StepResult result = Failed(SystemReason("cannot create the file", code));
  // Reached only with whole data; a damaged entry whose name is taken reports the damage and
  // leaves `exists` false.
  result.exists = code == platform::kErrorFileExists;
  return result;
}

void ThrowIfStopped(const StopFlag& stop) {
  // Relaxed order is enough: the flag is only a signal to give up, and nothing read here depends
  // on what another thread wrote before setting it.
  if (stop.load(std::memory_order_relaxed) || platform::InterruptRequested()) throw Stopped();
}

void WriteEntryData(const EntryData& data, platform::File& file, EntryReader& reader,
                    const StopFlag& stop, StepResult& result) {
  if (!result.ok()) return;
  FileSink sink(file, stop);
  DataOutcome outcome;
  try {
    outcome = reader.Read(data, &sink);
  } catch (const Stopped&) {
    // The exception ends here and becomes an ordinary failure. `created` stays true, so the partly
    // written file is still marked for removal.
    result.failure = kNotExtracted;
    file.Close();
    return;
  }
  // The order of the tests is the order of precedence: data fault, failed write, failed commit,
  // failed close. Commit comes before Close because it needs the file open.
  if (outcome.kind != DataOutcome::Kind::kWhole) {
    result.failure = DataFailure(outcome, data.size);
  } else if (outcome.sink_failed) {
    result.failure = SystemReason("cannot write the file", sink.error());
  } else if (!file.Commit()) {
    result.failure = SystemReason("cannot write the file", platform::LastError());
  } else if (!file.Close()) {
    result.failure = SystemReason("cannot close the file", platform::LastError());
  }
  // A failure earlier in the chain skips the Close above, so the file is closed here; the return
  // value is dropped because the reason is already set.
  file.Close();
}

StepResult ExtractEntry(const EntryData& data, const platform::Folder& folder,
                        const std::u16string& name, EntryReader& reader, const StopFlag& stop) {
  platform::File file;
  StepResult result = CreateEntryFile(data, folder, name, reader, file);
  WriteEntryData(data, file, reader, stop, result);
  return result;
}

StepResult CheckFolderEntry(const EntryData& data, EntryReader& reader) {
  const DataOutcome outcome = reader.Read(data, nullptr);
  // Data beyond the declared size gets the folder's own reason; other faults keep the general
  // wording.
  if (outcome.kind == DataOutcome::Kind::kLonger) return Failed(kFolderDataReason);
  if (outcome.kind != DataOutcome::Kind::kWhole) return Failed(DataFailure(outcome, data.size));
  return StepResult();
}

StepResult CheckSameAsManifest(const EntryData& data, const std::string& manifest,
                               EntryReader& reader) {
  CompareSink sink(manifest);
  const DataOutcome outcome = reader.Read(data, &sink);
  if (outcome.kind != DataOutcome::Kind::kWhole) return Failed(DataFailure(outcome, data.size));
  // Looked at only once the data has proved whole, so a damaged entry is reported as damaged and
  // not as a collision.
  if (outcome.sink_failed) return Failed("collides with manifest.dat");
  return StepResult();
}

}  // namespace ombrel
