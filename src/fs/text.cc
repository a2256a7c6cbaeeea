#include "fs/text.h"

namespace ombrel {

void ToBackslashes(std::string& text) {
  for (char& c : text) {
    if (c == '/') c = '\\';
  }
}

}  // namespace ombrel
