#include "archive/extract.h"

namespace ombrel {}  // namespace ombrel
