// The texts of the reasons an extraction fails with (fs/errors.h:
// RunError::Extraction), and the names it gives entries.
#ifndef OMBREL_EXTRACT_EXTRACT_ERROR_H_
#define OMBREL_EXTRACT_EXTRACT_ERROR_H_

#include <string>

#include "fs/errors.h"

namespace ombrel {

// The reasons that more than one part of the extraction gives.
/// A file the run wrote is not there any more.
extern const char kGoneReason[];
/// A file the run wrote is there, but not as it was written.
extern const char kChangedReason[];
/// Two entries name one file, as Windows compares names.
extern const char kTwiceReason[];
/// An entry names the run's own manifest.dat, with other bytes.
extern const char kManifestReason[];
/// A file the run did not write stands where an entry's file is made.
extern const char kStrangerReason[];
/// A folder entry declares or holds data.
extern const char kFolderDataReason[];

/// An entry name as the log shows it: every '/' turned into '\'.
std::string OutputName(const std::string& entry_name);

}  // namespace ombrel

#endif  // OMBREL_EXTRACT_EXTRACT_ERROR_H_
