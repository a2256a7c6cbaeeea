#include "fs/file_copy.h"

namespace ombrel {}  // namespace ombrel
