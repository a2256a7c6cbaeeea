#include "testing/environment.h"

#include <cstdlib>

#include "testing/files.h"
#include "text/text.h"

namespace ombrel::testing {

ScopedVariable::ScopedVariable(const char* name, const char* value) : name_(name) {
  const char* old = std::getenv(name);
  had_ = old != nullptr;
  if (had_) old_ = old;
  Set(value);
}

ScopedVariable::~ScopedVariable() { Set(had_ ? old_.c_str() : nullptr); }

void ScopedVariable::Set(const char* value) {
#ifdef _WIN32
  // The wide call: the narrow one would take the value through the ANSI
  // code page.
  _wputenv_s(
      reinterpret_cast<const wchar_t*>(testing::Utf16(name_).c_str()),
      reinterpret_cast<const wchar_t*>(testing::Utf16(value != nullptr ? value : "").c_str()));
#else
  if (value != nullptr) {
    setenv(name_.c_str(), value, 1);
  } else {
    unsetenv(name_.c_str());
  }
#endif
}

}  // namespace ombrel::testing
