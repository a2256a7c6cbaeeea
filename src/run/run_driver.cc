#include "run/run_driver.h"

namespace ombrel {}  // namespace ombrel
