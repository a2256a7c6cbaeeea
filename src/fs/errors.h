// How failures travel above the platform layer (which has its own rule: a
// call that fails returns false and leaves a Windows code, win32.h).
//
// - A failure that a step settles itself comes back as a value, never as an
//   exception: a file-system step's as a Failure (what it was doing, on
//   which path, the Windows code), whose Describe() is its log line; an
//   extraction step's as the reason in its result; a conversion's as an
//   empty optional (text.h). The caller decides whether the run goes on.
// - A failure that ends the run is thrown as a RunError, whose what() is the
//   text the log gives after "Exception Updating rules: ". Besides it only
//   what the run cannot settle ends a run: the access layer's
//   NurvWrapper::NurvWrapperException ("GetAccess Failed: "), a request to
//   end (platform::Interrupted), no memory (std::bad_alloc). The driver
//   catches them in one place, writes the line and sets the exit code 1603.
#ifndef OMBREL_FS_ERRORS_H_
#define OMBREL_FS_ERRORS_H_

#include <cstdint>
#include <stdexcept>
#include <string>

namespace ombrel {

/// A file-system step that failed, as a value: "Remove" or "Create Folder",
/// the path it was done to (or the folder above, for a folder not made), and
/// the Windows error code.
struct Failure {
  uint32_t code = 0;
  std::u16string path;
  std::string action;

  /// The run log's line: "{action} {path}: Fail. Error Code: {code}".
  std::string Describe() const;
};

/// The actions of Failure.
extern const char kRemoveAction[];
extern const char kCreateFolderAction[];

/// The failure that ends a run; what() is its text for the log.
class RunError : public std::runtime_error {
 public:
  explicit RunError(const std::string& what, uint32_t code = 0)
      : std::runtime_error(what), code_(code) {}

  /// "Failed to extract " + `name` (an entry's output name, or a folder) +
  /// ": " + `reason`.
  static RunError Extraction(const std::string& name, const std::string& reason);
  /// A file-system step that ends the run, in the layout the log shows:
  ///   operation ": " message [": \"" first "\"" [", \"" second "\""]]
  /// (the paths as narrow text, WideToNarrowLenient; `second` left out when
  /// empty).
  static RunError FileSystem(const std::string& operation, uint32_t code,
                             const std::u16string& first = std::u16string(),
                             const std::u16string& second = std::u16string());
  /// A Windows error without an operation: its message alone (a path that
  /// cannot be converted: kErrorNoUnicodeTranslation). A message is the
  /// system's text for the code, or "unknown error " and the code where the
  /// system has none.
  static RunError System(uint32_t code);

  /// The Windows error code, 0 for none.
  uint32_t code() const { return code_; }

 private:
  uint32_t code_;
};

}  // namespace ombrel

#endif  // OMBREL_FS_ERRORS_H_
