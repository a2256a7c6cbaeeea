// The archive file as minizip reads it. minizip reads a central-directory
// record, then the entry's local header and data at the front of the file,
// then the next record near the end, each with a seek and a few small reads;
// through the C library's stream every one of those costs system calls.
// ArchiveStream serves them from two cached blocks, one of which stays on
// the central directory while the other walks through the entries' data, so
// that a system call is made only per block.
//
// The stream opens its file itself, once: the reader checks the archive's
// records through it and hands it to minizip, whose open and close through
// the file functions take and leave that same file, so that every reading
// of the archive is a reading of one file, never of whatever the path names
// by then.
#ifndef OMBREL_ARCHIVE_ARCHIVE_STREAM_H_
#define OMBREL_ARCHIVE_ARCHIVE_STREAM_H_

#include <cstddef>
#include <cstdint>
#include <memory>

#include <ioapi.h>

#include "platform/win32.h"

namespace ombrel {

class ArchiveStream {
 public:
  ArchiveStream();
  ~ArchiveStream();
  ArchiveStream(const ArchiveStream&) = delete;
  ArchiveStream& operator=(const ArchiveStream&) = delete;

  /// Opens `path` for reading (a regular file), closing any file open
  /// before; false when it cannot.
  bool Open(const std::u16string& path);
  /// Closes the file; does nothing when none is open.
  void Close();

  /// minizip's file functions bound to this stream, for unzOpen2_64 on the
  /// open file (the path given there is not looked at). minizip's open takes
  /// the open file, its close leaves it open.
  zlib_filefunc64_def Functions();

  /// Reads up to `size` bytes at `offset` of the open file, into `data`;
  /// fewer at the end of the file or when the file cannot be read. Large
  /// reads go straight into `data`.
  uint64_t ReadAt(uint64_t offset, void* data, uint64_t size);

  /// The open file itself, for positional reads that bypass the blocks (from
  /// any thread: File::ReadAt keeps no position), and its size at open.
  const platform::File& file() const { return file_; }
  uint64_t size() const { return size_; }

 private:
  struct Block {
    std::unique_ptr<char[]> data;
    uint64_t offset = 0;
    size_t length = 0;  // 0: holds nothing
    uint64_t last_use = 0;
  };

  // Positional reads of the file, as many as `size` takes.
  uint64_t ReadFromFile(uint64_t offset, void* data, uint64_t size);

  static voidpf ZCALLBACK OpenFile(voidpf opaque, const void* filename, int mode);
  static uLong ZCALLBACK ReadFile(voidpf opaque, voidpf stream, void* buffer, uLong size);
  static uLong ZCALLBACK WriteFile(voidpf opaque, voidpf stream, const void* buffer, uLong size);
  static ZPOS64_T ZCALLBACK TellFile(voidpf opaque, voidpf stream);
  static long ZCALLBACK SeekFile(voidpf opaque, voidpf stream, ZPOS64_T offset, int origin);
  static int ZCALLBACK CloseFile(voidpf opaque, voidpf stream);
  static int ZCALLBACK FileError(voidpf opaque, voidpf stream);

  platform::File file_;
  uint64_t size_ = 0;
  uint64_t position_ = 0;
  bool error_ = false;
  Block blocks_[2];
  uint64_t uses_ = 0;
  size_t recent_ = 0;  // the block of the last read
};

}  // namespace ombrel

#endif  // OMBREL_ARCHIVE_ARCHIVE_STREAM_H_
