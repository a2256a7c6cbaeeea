#include "extract/extract_error.h"

#include "text/text.h"

namespace ombrel {

const char kGoneReason[] =
    "the file is gone after it was written (another run may have cleaned out the staging folder)";
const char kChangedReason[] =
    "the file is not the one written (another process replaced or changed it)";
const char kTwiceReason[] = "the package holds this file twice";
const char kManifestReason[] = "collides with manifest.dat";
const char kStrangerReason[] = "a file this run did not write stands at its name";
const char kFolderDataReason[] = "the folder entry holds data";

std::string OutputName(const std::string& entry_name) {
  std::string output_name = entry_name;
  ToBackslashes(output_name);
  return output_name;
}

}  // namespace ombrel
