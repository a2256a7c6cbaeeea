/*
 * Builds the texts of failures: the log line of one that a step settles, and the what() of one
 * that ends the run.
 */
#include "fs/errors.h"

#include "platform/win32.h"
#include "text/text.h"

namespace ombrel {
namespace {

// Lenient, so that a path with a lone surrogate still gives a text: the surrogate comes out as a
// question mark.
std::string Quoted(const std::u16string& path) { return "\"" + WideToNarrowLenient(path) + "\""; }

std::string ErrorMessage(uint32_t code) {
  std::string text = platform::SystemMessage(code);
  if (text.empty()) return "unknown error " + std::to_string(code);
  return text;
}

}  // namespace

const char kRemoveAction[] = "Remove";
const char kCreateFolderAction[] = "Create Folder";

std::string Failure::Describe() const {
  return action + " " + WideToUtf8(path) + ": Fail. Error Code: " + std::to_string(code);
}

RunError RunError::Extraction(const std::string& name, const std::string& reason) {
  // No code is passed, so code() gives 0; the reason is already text.
  return RunError("Failed to extract " + name + ": " + reason);
}

RunError RunError::FileSystem(const std::string& operation, uint32_t code,
                              const std::u16string& first, const std::u16string& second) {
  std::string what = operation + ": " + ErrorMessage(code);
  if (!first.empty()) what += ": " + Quoted(first);
  if (!second.empty()) what += ", " + Quoted(second);
  return RunError(what, code);
}

RunError RunError::System(uint32_t code) { return RunError(ErrorMessage(code), code); }

}  // namespace ombrel
