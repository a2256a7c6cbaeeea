#include "archive/zip_archive.h"

namespace ombrel {}  // namespace ombrel
