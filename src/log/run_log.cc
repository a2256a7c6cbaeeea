#include "log/run_log.h"

#include <chrono>
#include <ctime>
#include <new>
#include <streambuf>
#include <thread>
#include <type_traits>

#include "platform/win32.h"

namespace ombrel {
namespace {

// How many bytes at `at` make a line end beyond ASCII in UTF-8, which some
// viewers break lines at: NEL (U+0085, C2 85), LINE SEPARATOR (U+2028, E2 80
// A8) and PARAGRAPH SEPARATOR (U+2029, E2 80 A9); 0 for none.
size_t LineEndBeyondAscii(const std::string& line, size_t at, size_t end) {
  const auto byte = [&line](size_t i) { return static_cast<unsigned char>(line[i]); };
  if (end - at >= 2 && byte(at) == 0xC2 && byte(at + 1) == 0x85) return 2;
  if (end - at >= 3 && byte(at) == 0xE2 && byte(at + 1) == 0x80 &&
      (byte(at + 2) == 0xA8 || byte(at + 2) == 0xA9)) {
    return 3;
  }
  return 0;
}

// One line as it goes to the file: every control byte but the line's own
// end, and the bytes of every other line end, written as \xNN; then the
// platform's line end, when the line has its own (held, or `ended` where
// memory ran out for it alone) or was `cut` short (then after a mark that
// says so). `Out` takes characters and texts with +=: a std::string, or
// PieceWriter.
template <class Out>
void AppendLine(const std::string& line, bool ended, bool cut, Out& out) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const auto escape = [&out](unsigned char byte) {
    out += "\\x";
    out += kHex[byte >> 4];
    out += kHex[byte & 0x0F];
  };
  const size_t end = !line.empty() && line.back() == '\n' ? line.size() - 1 : line.size();
  for (size_t i = 0; i < end; ++i) {
    const unsigned char byte = static_cast<unsigned char>(line[i]);
    if (byte < 0x20 || byte == 0x7F) {
      escape(byte);
    } else if (const size_t length = LineEndBeyondAscii(line, i, end); length > 0) {
      for (size_t j = 0; j < length; ++j) escape(static_cast<unsigned char>(line[i + j]));
      i += length - 1;
    } else {
      out += line[i];
    }
  }
  if (cut) out += " [cut short: out of memory]";
  if (end < line.size() || ended || cut) out += platform::kLineEnd;
}

// Hands a line's text to the file a piece at a time, through a buffer of its
// own: for a line whose whole text memory cannot be had for. Each piece is a
// write of its own.
class PieceWriter {
 public:
  explicit PieceWriter(platform::File& file) : file_(file) {}
  void operator+=(char c) {
    if (used_ == sizeof buffer_) Flush();
    buffer_[used_++] = c;
  }
  void operator+=(const char* text) {
    while (*text != '\0') *this += *text++;
  }
  /// Writes what is left; false when a write failed.
  bool Finish() {
    Flush();
    return written_;
  }

 private:
  void Flush() {
    if (used_ > 0 && written_) written_ = file_.Write(buffer_, used_);
    used_ = 0;
  }
  platform::File& file_;
  char buffer_[4096];
  size_t used_ = 0;
  bool written_ = true;
};

// Collects one line and hands it to the file with a single append write when
// the stream is flushed (std::endl), so that the lines of processes sharing
// the file stay whole. Without an open file, or after a failed write, every
// write fails and the stream goes into the failed state. Running out of
// memory for a line costs that line alone, never the stream: it is written
// as far as it was put together, or in pieces when only its text for the
// write could not be had.
class LogFileBuf : public std::streambuf {
 public:
  // The log's folder, in a folder others may write (the system's temp
  // folder), is held while the file is opened in it, so that neither can be
  // swapped for a link in between; it must be a real folder of an owner the
  // run trusts, so that nobody else can read or change the log.
  bool Open(const std::u16string& path) {
    Close();
    const size_t file_at = path.find_last_of(u"\\/");
    const size_t folder_at = file_at == std::u16string::npos || file_at == 0
                                 ? std::u16string::npos
                                 : path.find_last_of(u"\\/", file_at - 1);
    if (folder_at == std::u16string::npos) return false;
    platform::Folder above;
    platform::Folder folder;
    // Both only passed through: a folder the run may write but not list
    // holds the log as well.
    constexpr platform::FolderUse kUse = platform::FolderUse::kPassThrough;
    failed_ = !above.Open(folder_at == 0 ? path.substr(0, 1) : path.substr(0, folder_at), kUse) ||
              !folder.OpenIn(above, path.substr(folder_at + 1, file_at - folder_at - 1), kUse) ||
              !folder.HasTrustedOwner() || !file_.OpenLogIn(folder, path.substr(file_at + 1));
    return !failed_;
  }
  /// True when the file ends inside a line: a run that a full disk or a
  /// size limit cut short. A long line that another run is appending can
  /// show half written for a moment (the system makes it longer page by
  /// page): only an end that stays as it is for a while is one cut short.
  bool EndsMidLine() const {
    if (failed_) return false;
    int64_t size = file_.Size();
    std::chrono::milliseconds pause{1};
    for (int looks = 0; looks < 16; ++looks) {
      char last = '\n';
      if (size <= 0 || file_.ReadAt(static_cast<uint64_t>(size - 1), &last, 1) != 1 ||
          last == '\n') {
        return false;
      }
      if (pause > std::chrono::milliseconds(32)) break;
      std::this_thread::sleep_for(pause);
      const int64_t now = file_.Size();
      pause = now == size ? pause * 2 : std::chrono::milliseconds(1);
      size = now;
    }
    return true;
  }
  void Close() {
    sync();
    file_.Close();
    failed_ = true;
    line_.clear();
    ended_ = false;
    cut_ = false;
  }

 protected:
  int_type overflow(int_type c) override {
    if (failed_) return traits_type::eof();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      const char byte = traits_type::to_char_type(c);
      Append(&byte, 1);
    }
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    if (failed_) return 0;
    Append(s, static_cast<size_t>(n));
    return n;
  }
  int sync() override {
    if (line_.empty() && !ended_ && !cut_) return failed_ ? -1 : 0;
    if (failed_) return -1;
    bool written;
    try {
      text_.clear();
      AppendLine(line_, ended_, cut_, text_);
      written = file_.Write(text_.data(), text_.size());
    } catch (const std::bad_alloc&) {
      std::string().swap(text_);
      PieceWriter pieces(file_);
      AppendLine(line_, ended_, cut_, pieces);
      written = pieces.Finish();
    }
    line_.clear();
    ended_ = false;
    cut_ = false;
    if (!written) failed_ = true;
    return written ? 0 : -1;
  }

 private:
  // The rest of a line that could not grow is dropped: it ends where it was
  // cut. A line that had no room for its end alone is whole.
  void Append(const char* s, size_t n) {
    if (cut_) return;
    if (ended_) {  // more after the line's end, which memory was short for
      cut_ = true;
      return;
    }
    try {
      line_.append(s, n);
    } catch (const std::bad_alloc&) {
      if (n == 1 && *s == '\n') {
        ended_ = true;
      } else {
        cut_ = true;
      }
    }
  }

  platform::File file_;
  std::string line_;
  bool ended_ = false;  // the line's end came, and memory ran out for it
  bool cut_ = false;    // the line could not grow: it is written as it stands, then ended
  std::string text_;    // the line as written, kept for its capacity
  bool failed_ = true;
};

int init_count = 0;
std::aligned_storage_t<sizeof(LogFileBuf), alignof(LogFileBuf)> buffer_storage;
std::aligned_storage_t<sizeof(std::ostream), alignof(std::ostream)> stream_storage;

LogFileBuf& Buffer() { return *std::launder(reinterpret_cast<LogFileBuf*>(&buffer_storage)); }

}  // namespace

const char kRunHeaderStart[] = "######## Extracting Trace Rules - ";

std::ostream& RunLog = *reinterpret_cast<std::ostream*>(&stream_storage);

RunLogInit::RunLogInit() {
  if (init_count++ == 0) {
    new (&buffer_storage) LogFileBuf();
    new (&stream_storage) std::ostream(&Buffer());
    RunLog.setstate(std::ios::badbit);
  }
}

RunLogInit::~RunLogInit() {
  if (--init_count == 0) {
    RunLog.flush();
    Buffer().Close();
    RunLog.~basic_ostream();
    Buffer().~LogFileBuf();
  }
}

std::u16string MakeLogFilePath() {
  std::u16string folder = platform::kFallbackTempFolder;
  char16_t buffer[260];
  const uint32_t length = platform::GetTempPathW(260, buffer);
  if (length != 0 && length < 260) folder.assign(buffer, length);
  return folder + u"\\OmbrelLogs\\OmbrelVoskUpdateRules.log";
}

void OpenRunLog(const std::u16string& path) {
  RunLog.flush();
  RunLog.clear();
  if (!Buffer().Open(path)) RunLog.setstate(std::ios::badbit);
}

void CloseRunLog() {
  RunLog.flush();
  Buffer().Close();
  RunLog.setstate(std::ios::badbit);
}

void WriteRunHeader() {
  char text[80] = {0};
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  const bool converted = platform::LocalTime(now, local);
  if (!converted || std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local) == 0) {
    text[0] = '\0';
  }
  // The header starts a line of its own, also after a line cut short.
  if (Buffer().EndsMidLine()) RunLog << std::endl;
  RunLog << kRunHeaderStart << text << " ########" << std::endl;
}

}  // namespace ombrel
