#include "archive/archive_stream.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace ombrel {
namespace {

// Large enough to hold hundreds of small entries or central-directory
// records, small enough to cost nothing worth counting when an archive is
// read once from front to back.
constexpr size_t kBlockSize = 64 * 1024;

// One platform read takes at most this much.
constexpr uint64_t kMaxCall = uint64_t{1} << 30;

ArchiveStream& Self(voidpf opaque) { return *static_cast<ArchiveStream*>(opaque); }

}  // namespace

ArchiveStream::ArchiveStream() = default;

ArchiveStream::~ArchiveStream() { Close(); }

zlib_filefunc64_def ArchiveStream::Functions() {
  zlib_filefunc64_def functions;
  functions.zopen64_file = &ArchiveStream::OpenFile;
  functions.zread_file = &ArchiveStream::ReadFile;
  functions.zwrite_file = &ArchiveStream::WriteFile;
  functions.ztell64_file = &ArchiveStream::TellFile;
  functions.zseek64_file = &ArchiveStream::SeekFile;
  functions.zclose_file = &ArchiveStream::CloseFile;
  functions.zerror_file = &ArchiveStream::FileError;
  functions.opaque = this;
  return functions;
}

bool ArchiveStream::Open(const std::u16string& path) {
  Close();
  if (!file_.OpenToRead(path)) return false;
  position_ = 0;
  error_ = false;
  const int64_t size = file_.Size();
  size_ = size < 0 ? 0 : static_cast<uint64_t>(size);
  return true;
}

void ArchiveStream::Close() {
  if (!file_.IsOpen()) return;
  file_.Close();
  for (Block& block : blocks_) block.length = 0;  // the memory is kept for the next archive
  size_ = 0;
}

uint64_t ArchiveStream::ReadFromFile(uint64_t offset, void* data, uint64_t size) {
  if (!file_.IsOpen()) return 0;
  char* out = static_cast<char*>(data);
  uint64_t done = 0;
  while (done < size) {
    const uint64_t want = std::min(size - done, kMaxCall);
    const int64_t got = file_.ReadAt(offset + done, out + done, static_cast<size_t>(want));
    if (got < 0) error_ = true;
    if (got <= 0) break;
    done += static_cast<uint64_t>(got);
  }
  return done;
}

uint64_t ArchiveStream::ReadAt(uint64_t offset, void* data, uint64_t size) {
  // minizip reads a record's fields a byte at a time: most reads fall in the
  // block read last, which is looked at first.
  const Block& recent = blocks_[recent_];
  if (recent.length > 0 && offset >= recent.offset && offset - recent.offset < recent.length &&
      size <= recent.length - (offset - recent.offset)) {
    std::memcpy(data, recent.data.get() + (offset - recent.offset), static_cast<size_t>(size));
    return size;
  }
  char* out = static_cast<char*>(data);
  uint64_t done = 0;
  while (done < size) {
    const uint64_t at = offset + done;
    Block* hit = nullptr;
    for (Block& block : blocks_) {
      if (block.length > 0 && at >= block.offset && at - block.offset < block.length) hit = &block;
    }
    if (hit != nullptr) {
      const uint64_t count = std::min<uint64_t>(size - done, hit->length - (at - hit->offset));
      std::memcpy(out + done, hit->data.get() + (at - hit->offset), static_cast<size_t>(count));
      hit->last_use = ++uses_;
      recent_ = static_cast<size_t>(hit - blocks_);
      done += count;
      continue;
    }
    if (size - done >= kBlockSize) {
      // A block would only be copied out again.
      done += ReadFromFile(at, out + done, size - done);
      break;
    }
    Block& block = blocks_[0].last_use <= blocks_[1].last_use ? blocks_[0] : blocks_[1];
    if (block.data == nullptr) block.data.reset(new char[kBlockSize]);
    block.length = static_cast<size_t>(ReadFromFile(at, block.data.get(), kBlockSize));
    if (block.length == 0) break;
    block.offset = at;
  }
  return done;
}

voidpf ZCALLBACK ArchiveStream::OpenFile(voidpf opaque, const void*, int mode) {
  ArchiveStream& self = Self(opaque);
  // Read only: minizip asks for nothing else of an archive it unzips.
  if ((mode & ZLIB_FILEFUNC_MODE_READWRITEFILTER) != ZLIB_FILEFUNC_MODE_READ ||
      !self.file_.IsOpen()) {
    return nullptr;
  }
  self.position_ = 0;
  self.error_ = false;
  return opaque;
}

uLong ZCALLBACK ArchiveStream::ReadFile(voidpf opaque, voidpf, void* buffer, uLong size) {
  ArchiveStream& self = Self(opaque);
  const uint64_t got = self.ReadAt(self.position_, buffer, size);
  self.position_ += got;
  // minizip asks for no more than a record or the data the archive declares,
  // so a read that comes back short means the archive ends inside it. Its
  // readers of header fields tell an error from the end of the file only by
  // asking FileError, and take the end of the file for success (UNZ_EOF is
  // UNZ_OK) with the field read as 0: an end record cut after its signature
  // would open as an archive without entries.
  if (got < size) self.error_ = true;
  return static_cast<uLong>(got);
}

uLong ZCALLBACK ArchiveStream::WriteFile(voidpf, voidpf, const void*, uLong) { return 0; }

ZPOS64_T ZCALLBACK ArchiveStream::TellFile(voidpf opaque, voidpf) { return Self(opaque).position_; }

long ZCALLBACK ArchiveStream::SeekFile(voidpf opaque, voidpf, ZPOS64_T offset, int origin) {
  ArchiveStream& self = Self(opaque);
  // As the default functions' fseeko: the offset is signed and counts from
  // the start, the current position or the end; a position before the start
  // fails and leaves the position as it was, one past the end is taken, and
  // reads there deliver nothing.
  uint64_t base = 0;
  switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET:
      break;
    case ZLIB_FILEFUNC_SEEK_CUR:
      base = self.position_;
      break;
    case ZLIB_FILEFUNC_SEEK_END:
      base = self.size_;
      break;
    default:
      return -1;
  }
  constexpr uint64_t kMaxPosition = std::numeric_limits<int64_t>::max();
  if (static_cast<int64_t>(offset) < 0) {
    const uint64_t back = 0 - offset;
    if (back > base) return -1;
    self.position_ = base - back;
  } else {
    if (offset > kMaxPosition - base) return -1;
    self.position_ = base + offset;
  }
  return 0;
}

int ZCALLBACK ArchiveStream::CloseFile(voidpf, voidpf) { return 0; }

int ZCALLBACK ArchiveStream::FileError(voidpf opaque, voidpf) {
  return Self(opaque).error_ ? 1 : 0;
}

}  // namespace ombrel
