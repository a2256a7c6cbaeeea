// Environment variables set for the length of one test.
#ifndef OMBREL_TESTING_ENVIRONMENT_H_
#define OMBREL_TESTING_ENVIRONMENT_H_

#include <string>

namespace ombrel::testing {

/// Sets (or, for a null value, removes) an environment variable, and puts
/// back what stood there before when it goes.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const char* value);
  ~ScopedVariable();
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  void Set(const char* value);
  std::string name_;
  std::string old_;
  bool had_ = false;
};

}  // namespace ombrel::testing

#endif  // OMBREL_TESTING_ENVIRONMENT_H_
