#include "run/version_gate.h"

namespace ombrel {}  // namespace ombrel
