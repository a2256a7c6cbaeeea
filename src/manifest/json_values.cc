#include "manifest/json_values.h"

namespace ombrel {}  // namespace ombrel
