#include "fs/folders.h"

namespace ombrel {}  // namespace ombrel
