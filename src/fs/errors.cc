#include "fs/errors.h"

namespace ombrel {}  // namespace ombrel
