// An entry that nobody may remove while a test holds it, for the removals
// that must fail for real.
#ifndef OMBREL_TESTING_UNDELETABLE_H_
#define OMBREL_TESTING_UNDELETABLE_H_

#include <string>

namespace ombrel::testing {

/// Keeps the file or folder at `path` from being removed while it lives.
/// Linux: the immutable flag (chattr +i), which root obeys too; an immutable
/// folder also keeps what it holds. Windows: the entry held open without
/// FILE_SHARE_DELETE. Elsewhere, or where the file system has no such flag,
/// why_not() says why it cannot be had.
class Undeletable {
 public:
  explicit Undeletable(const std::string& path);
  ~Undeletable();
  Undeletable(const Undeletable&) = delete;
  Undeletable& operator=(const Undeletable&) = delete;
  /// Empty when the entry is held; else why not.
  const std::string& why_not() const { return why_not_; }

 private:
  std::string path_;
  std::string why_not_;
#ifdef _WIN32
  void* handle_ = nullptr;
#endif
};

}  // namespace ombrel::testing

#endif  // OMBREL_TESTING_UNDELETABLE_H_
