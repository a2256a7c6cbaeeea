#include "archive/extract.h"

#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "archive/entry_name.h"
#include "archive/folder_tree.h"
#include "fs/folders.h"
#include "log/run_log.h"
#include "platform/win32.h"
#include "text/text.h"

namespace ombrel {
namespace {

// CreateFolders gets the folder list in parts of at most this many UTF-16
// units, so that a name nested thousands of levels deep (whose ancestors
// alone add up to the square of its length) is never held whole in memory.
// One call per part does what one call with the whole list does: the names
// are created in the same order and the first failure ends it.
constexpr size_t kFolderBatchUnits = size_t{1} << 22;

constexpr char kGoneReason[] =
    "the file is gone after it was written (another run may have cleaned out the staging folder)";

[[noreturn]] void Fail(const std::string& what, const std::string& reason) {
  throw ExtractError("Failed to extract " + what + ": " + reason);
}

std::string SystemReason(const char* action, uint32_t code) {
  std::string reason = std::string(action) + " (error " + std::to_string(code);
  const std::string message = platform::SystemMessage(code);
  if (!message.empty()) reason += ": " + message;
  return reason + ")";
}

std::string MinizipReason(const char* action, int code) {
  return std::string(action) + " (minizip error " + std::to_string(code) + ")";
}

bool IsDotFolder(const std::string& name) { return name == "." || name == ".."; }

// Creates the archive's folders, each preceded by the folders above it, and
// never the same folder twice, so that no clean-out removes a folder that
// was made before it.
void CreateArchiveFolders(const ZipArchive& archive, const std::string& staging_folder,
                          const std::u16string& staging_folder_wide, FolderTree& tree) {
  const std::set<std::string> folders = archive.GetFolders();
  for (const std::string& folder : folders) {
    RunLog << "Iterating over folder: " << folder << std::endl;
    if (!IsDotFolder(folder) && IsUnsafeName(folder)) {
      RunLog << "Skipping unsafe entry: " << folder << std::endl;
    }
  }

  // A folder's name is decoded as the first entry that lies in it is.
  std::unordered_map<std::string_view, NameEncoding> encodings;
  for (const ZipEntry& entry : archive.Entries()) {
    if (!entry.parent.empty() && encodings.find(entry.parent) == encodings.end()) {
      encodings.emplace(entry.parent, EncodingOf(entry.name, entry.utf8_flag));
    }
  }

  std::vector<std::u16string> batch;
  size_t batch_units = 0;
  auto flush = [&] {
    if (batch.empty()) return;
    if (const std::optional<FolderFailure> failure =
            CreateFolders(staging_folder_wide, batch, FolderLayout::kSideBySide)) {
      RunLog << failure->Describe() << std::endl;
      Fail(staging_folder, "cannot create the archive's folders");
    }
    batch.clear();
    batch_units = 0;
  };
  std::vector<uint32_t> made;
  for (const std::string& folder : folders) {
    if (IsDotFolder(folder) || IsUnsafeName(folder)) continue;
    const auto found = encodings.find(folder);
    const NameEncoding encoding = found != encodings.end() ? found->second : NameEncoding::kUtf8;
    uint32_t node;
    size_t end;
    made.clear();
    try {
      tree.Walk(folder, /*skip_last=*/false, encoding, &made, node, end);
    } catch (const std::range_error& error) {
      Fail(folder, error.what());
    }
    // Outermost first: each folder's parent is listed before it.
    for (uint32_t id : made) {
      batch.emplace_back();
      tree.WidePath(id, batch.back());
      batch_units += batch.back().size() + 1;
      if (batch_units >= kFolderBatchUnits) flush();
    }
  }
  flush();
}

}  // namespace

void ExtractArchive(ZipArchive& archive, const std::string& zip_file,
                    const std::string& staging_folder, const std::u16string& staging_folder_wide) {
  FolderTree tree;
  CreateArchiveFolders(archive, staging_folder, staging_folder_wide, tree);
  RunLog << "Expanding " << zip_file << " to " << staging_folder << std::endl;

  // Reused from file to file: each file costs no allocation of its own
  // unless it is larger, or its names longer, than every one before it.
  EntryBuffer buffer;
  std::string output_name;
  std::u16string output_wide;
  std::u16string folder_wide;
  uint32_t folder_node = FolderTree::kRoot;
  const std::vector<ZipEntry>& entries = archive.Entries();
  struct WrittenFile {
    size_t index;  // in entries
    std::u16string path;
  };
  std::vector<WrittenFile> written;
  for (size_t index = 0; index < entries.size(); ++index) {
    const ZipEntry& entry = entries[index];
    if (entry.is_folder) continue;
    if (IsUnsafeName(entry.name)) {
      RunLog << "Skipping unsafe entry: " << entry.name << std::endl;
      continue;
    }
    output_name = entry.name;
    ToBackslashes(output_name);
    RunLog << "Extracting " << output_name << " to " << staging_folder << '\\' << output_name
           << std::endl;

    uint32_t node;
    size_t end;
    const NameEncoding encoding = EncodingOf(entry.name, entry.utf8_flag);
    if (!tree.Walk(entry.name, /*skip_last=*/true, encoding, nullptr, node, end)) {
      Fail(output_name, "its folder was not created");
    }
    if (node != folder_node) {
      tree.WidePath(node, folder_wide);
      folder_node = node;
    }
    output_wide = staging_folder_wide;
    output_wide += u'\\';
    output_wide += folder_wide;
    try {
      AppendDecodedName(std::string_view(entry.name).substr(end), encoding, output_wide);
    } catch (const std::range_error& error) {
      Fail(output_name, error.what());
    }

    if (!archive.OpenEntryAt(index)) {
      Fail(output_name, MinizipReason("cannot open the entry", archive.LastError()));
    }
    const EntryRead read = archive.ReadEntry(buffer);
    if (read.error != 0) {
      Fail(output_name, MinizipReason("cannot read the entry", read.error) + " after " +
                            std::to_string(read.count) + " of " + std::to_string(read.size) +
                            " bytes");
    }
    if (read.size > ZipArchive::kMaxEntrySize) {
      Fail(output_name, "the entry holds " + std::to_string(read.size) + " bytes, more than " +
                            std::to_string(ZipArchive::kMaxEntrySize));
    }
    if (read.count != read.size) {
      Fail(output_name, "the data ends after " + std::to_string(read.count) + " of " +
                            std::to_string(read.size) + " bytes");
    }
    const int closed = archive.CloseEntry();
    if (closed == ZipArchive::kCrcMismatch) Fail(output_name, "CRC mismatch");
    if (closed != 0) Fail(output_name, MinizipReason("cannot close the entry", closed));

    platform::File file;
    if (!file.Open(output_wide, platform::File::Mode::kCreateTruncate)) {
      Fail(output_name, SystemReason("cannot create the file", platform::LastError()));
    }
    if (read.size > 0 && !file.Write(buffer.data(), static_cast<size_t>(read.size))) {
      Fail(output_name, SystemReason("cannot write the file", platform::LastError()));
    }
    if (!file.Close()) {
      Fail(output_name, SystemReason("cannot close the file", platform::LastError()));
    }
    written.push_back({index, output_wide});
  }

  // Runs on the same data root take no lock: another run's clean-out of the
  // update folder may have removed what this one wrote. Success is reported
  // only for a staging folder that still holds every file written and the
  // manifest.dat copied before the extraction.
  for (const WrittenFile& file : written) {
    if (platform::GetEntryKind(file.path) != platform::EntryKind::kFile) {
      output_name = entries[file.index].name;
      ToBackslashes(output_name);
      Fail(output_name, kGoneReason);
    }
  }
  if (platform::GetEntryKind(staging_folder_wide + u"\\manifest.dat") !=
      platform::EntryKind::kFile) {
    Fail("manifest.dat", kGoneReason);
  }
  RunLog << "Extracting finished Successfully" << std::endl;
}

}  // namespace ombrel
