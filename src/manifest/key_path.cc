#include "manifest/key_path.h"

namespace ombrel {}  // namespace ombrel
