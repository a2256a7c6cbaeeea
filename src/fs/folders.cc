#include "fs/folders.h"

#include <boost/filesystem.hpp>
#include <boost/locale/encoding_utf.hpp>

#include "fs/text.h"
#include "log/run_log.h"
#include "platform/win32.h"

namespace ombrel {

bool CreateFolders(const std::u16string& base, const std::vector<std::u16string>& names,
                   bool nested) {
  std::u16string base_path = base;
  for (const std::u16string& name : names) {
    std::u16string full_path = base_path + u'\\' + name;
    DeleteFolder(WideToUtf8Skip(full_path));
    if (!platform::CreateDirectoryW(full_path)) {
      const uint32_t code = platform::LastError();
      if (code != platform::kErrorAlreadyExists) {
        RunLog << "Create Folder " << WideToUtf8(base_path) << ": Fail. Error Code: " << code
               << std::endl;
        return false;
      }
    }
    if (nested) base_path = std::move(full_path);
  }
  return true;
}

bool DeleteFolder(const std::string& utf8_path) {
  try {
    const std::u16string wide =
        boost::locale::conv::utf_to_utf<char16_t>(utf8_path, boost::locale::conv::skip);
    // A NUL ends the path for the system: the entry removed would be another
    // than the one named (the base folder itself, for a name that starts with
    // NUL), and every entry below it would name that folder again, without end.
    if (wide.find(u'\0') != std::u16string::npos) return false;
    const boost::filesystem::path path(platform::NativePath(wide));
    boost::system::error_code error;
    // A link whose target is gone still occupies the path: look at the entry
    // itself too, or the folder would be "created" as that dangling link.
    const boost::filesystem::file_status status = boost::filesystem::status(path, error);
    if (status.type() == boost::filesystem::file_not_found &&
        boost::filesystem::symlink_status(path, error).type() ==
            boost::filesystem::file_not_found) {
      return true;
    }
    return boost::filesystem::remove_all(path) > 0;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace ombrel
