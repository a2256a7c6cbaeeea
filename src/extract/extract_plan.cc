#include "extract/extract_plan.h"

#include <stdexcept>
#include <string_view>
#include <unordered_map>

#include "archive/entry_name.h"
#include "archive/entry_reader.h"
#include "extract/extract_error.h"
#include "text/text.h"

namespace ombrel {
namespace {

// An entry whose data costs more than making its file is written by a task
// of its own, while its folder's batch goes on; creating files locks the
// folder they are made in, so the small ones of a folder go one after the
// other anyway.
constexpr uint64_t kSmallEntry = 256 * 1024;
// A stored entry this large is copied in parts (parted_entry.h).
constexpr uint64_t kSmallestParted = 8 * 1024 * 1024;

constexpr char kFolderNotMadeReason[] = "its folder was not created";
constexpr char kFileAndFolderReason[] = "the package holds a folder of the same name";

bool IsDotFolder(const std::string& name) { return name == "." || name == ".."; }

// The last element of a name: what follows its last separator.
std::string_view LastElement(std::string_view name) {
  size_t start = name.size();
  while (start > 0 && !IsNameSeparator(name[start - 1])) --start;
  return name.substr(start);
}

// 64 bits of a file's key (FolderTree::NameKey): a hit is confirmed by the
// keys themselves, so that 100,000 names cost a few bytes each.
// The entry's file name in its folder (its last element), decoded into
// `name`: what a kWrite step creates. False for bytes that do not decode.
bool DecodeFileName(const ZipEntry& entry, std::u16string& name) {
  name.clear();
  return AppendDecodedName(LastElement(entry.name), EncodingOf(entry.name, entry.utf8_flag), name);
}

uint64_t Hash(const std::u16string& key) {
  uint64_t hash = 14695981039346656037u;
  for (char16_t unit : key) hash = (hash ^ unit) * 1099511628211u;
  return hash;
}

// A folder's name is decoded as the first entry that lies in it is.
using FolderEncodings = std::unordered_map<std::string_view, NameEncoding>;

FolderEncodings EncodingsOf(const std::vector<ZipEntry>& entries) {
  FolderEncodings encodings;
  for (const ZipEntry& entry : entries) {
    if (!entry.parent.empty() && encodings.find(entry.parent) == encodings.end()) {
      encodings.emplace(entry.parent, EncodingOf(entry.name, entry.utf8_flag));
    }
  }
  return encodings;
}

NameVerdict JudgeFolder(const std::string& folder, const FolderEncodings& encodings) {
  const auto found = encodings.find(folder);
  return JudgeName(folder, found != encodings.end() ? found->second : NameEncoding::kUtf8);
}

class Planner {
 public:
  Planner(const ZipArchive& archive, const std::string& manifest, Plan& plan)
      : entries_(archive.Entries()),
        manifest_size_(manifest.size()),
        manifest_crc_(EntryReader::Crc(manifest.data(), manifest.size())),
        plan_(plan) {}

  void PlanFolders(const ZipArchive& archive) {
    const FolderEncodings encodings = EncodingsOf(entries_);
    for (const std::string& folder : archive.GetFolders()) {
      if (IsDotFolder(folder)) continue;
      const NameVerdict verdict = JudgeFolder(folder, encodings);
      if (verdict.action == NameAction::kSkip) continue;
      std::string reason = verdict.text;
      if (verdict.action == NameAction::kExtract) {
        size_t end;
        if (!plan_.tree.Add(folder, /*skip_last=*/false, verdict.encoding, plan_.folders, end)) {
          reason = kBadConversion;
        }
      }
      if (!reason.empty()) {
        plan_.bad_folder = plan_.folders.size();
        plan_.bad_folder_name = folder;
        plan_.bad_folder_reason = reason;
        return;
      }
    }
  }

  // A folder where the run's manifest.dat stands.
  void RefuseManifestFolder() const {
    if (const std::optional<uint32_t> folder =
            plan_.tree.ChildNamed(FolderTree::kRoot, u"manifest.dat")) {
      throw RunError::Extraction(WideToUtf8(plan_.tree.Name(*folder)), kManifestReason);
    }
  }

  void PlanEntries() {
    for (uint32_t index = 0; index < entries_.size(); ++index) {
      const ZipEntry& entry = entries_[index];
      if (entry.is_folder) {
        PlanFolderEntry(index);
      } else {
        PlanFile(index);
      }
    }
  }

  void Batch() {
    std::vector<uint32_t> batch_of(plan_.tree.size(), UINT32_MAX);
    for (uint32_t i = 0; i < plan_.steps.size(); ++i) {
      const Step& step = plan_.steps[i];
      if (step.kind == StepKind::kSkip || step.kind == StepKind::kFail) continue;
      uint32_t& batch = batch_of[step.folder];
      if (batch == UINT32_MAX) {
        batch = static_cast<uint32_t>(plan_.batches.size());
        plan_.batches.push_back(ombrel::Batch{step.folder, {}});
      }
      plan_.batches[batch].steps.push_back(i);
    }
  }

 private:
  void Add(uint32_t entry, StepKind kind, uint32_t folder = FolderTree::kRoot,
           StepSize size = StepSize::kSmall) {
    plan_.steps.push_back(Step{entry, folder, kind, size});
  }
  void AddFailure(uint32_t entry, std::string reason) {
    plan_.failures.emplace(static_cast<uint32_t>(plan_.steps.size()), std::move(reason));
    Add(entry, StepKind::kFail);
  }

  // A folder entry names a folder and holds nothing: data there would be
  // dropped without a word. Its local header and flags are read as every
  // entry's are, so that it reads one way too.
  void PlanFolderEntry(uint32_t index) {
    const ZipEntry& entry = entries_[index];
    if (JudgeEntryName(entry.name, entry.utf8_flag).action != NameAction::kExtract) return;
    if (entry.data.size != 0) {
      AddFailure(index, kFolderDataReason);
    } else {
      Add(index, StepKind::kCheckFolder);
    }
  }

  void PlanFile(uint32_t index) {
    const ZipEntry& entry = entries_[index];
    const NameVerdict verdict = JudgeEntryName(entry.name, entry.utf8_flag);
    if (verdict.action == NameAction::kSkip) {
      Add(index, StepKind::kSkip);
      return;
    }
    if (verdict.action == NameAction::kRefuse) {
      AddFailure(index, verdict.text);
      return;
    }
    const NameEncoding encoding = verdict.encoding;
    size_t end;
    const std::optional<uint32_t> folder =
        plan_.tree.Find(entry.name, /*skip_last=*/true, encoding, end);
    if (!folder) {
      AddFailure(index, kFolderNotMadeReason);
      return;
    }
    std::u16string name;
    if (!DecodeFileName(entry, name)) {
      AddFailure(index, kBadConversion);
      return;
    }
    if (plan_.tree.ChildNamed(*folder, name)) {
      throw RunError::Extraction(OutputName(entry.name), kFileAndFolderReason);
    }
    if (Claim(*folder, name, index)) {
      Add(index, StepKind::kSameAsManifest);
      return;
    }
    const uint64_t stored = EntryReader::StoredBytes(entry.data);
    StepSize size = StepSize::kSmall;
    if (entry.data.method == 0 && stored >= kSmallestParted) {
      size = StepSize::kParted;
    } else if (entry.data.size > kSmallEntry || entry.data.compressed_size > kSmallEntry) {
      size = StepSize::kLarge;
    }
    Add(index, StepKind::kWrite, *folder, size);
  }

  // Claims the file `name` in `folder` for the entry `index`; throws for a
  // file claimed already. True for the run's own manifest.dat, which an
  // entry may name only with the very same bytes.
  bool Claim(uint32_t folder, const std::u16string& name, uint32_t index) {
    const std::u16string key = FolderTree::NameKey(folder, name);
    const ZipEntry& entry = entries_[index];
    if (key == manifest_key_) {
      if (manifest_claimed_) throw RunError::Extraction(OutputName(entry.name), kTwiceReason);
      // Bytes that differ show in the index already; bytes that only might
      // are compared when the entry is reached.
      if (entry.data.size != manifest_size_ || entry.data.crc != manifest_crc_) {
        throw RunError::Extraction(OutputName(entry.name), kManifestReason);
      }
      manifest_claimed_ = true;
      return true;
    }
    const uint64_t hash = Hash(key);
    const auto [first, last] = claimed_.equal_range(hash);
    for (auto it = first; it != last; ++it) {
      const auto [other, other_folder] = it->second;
      if (FolderTree::NameKey(other_folder, FileNameOf(entries_[other])) == key) {
        throw RunError::Extraction(OutputName(entry.name), kTwiceReason);
      }
    }
    claimed_.emplace(hash, std::make_pair(index, folder));
    return false;
  }

  const std::vector<ZipEntry>& entries_;
  const uint64_t manifest_size_;
  const uint32_t manifest_crc_;
  Plan& plan_;
  const std::u16string manifest_key_ = FolderTree::NameKey(FolderTree::kRoot, u"manifest.dat");
  bool manifest_claimed_ = false;
  // The files claimed so far: key hash -> entry and folder.
  std::unordered_multimap<uint64_t, std::pair<uint32_t, uint32_t>> claimed_;
};

}  // namespace

std::vector<NameVerdict> JudgeFolders(const ZipArchive& archive) {
  const FolderEncodings encodings = EncodingsOf(archive.Entries());
  std::vector<NameVerdict> verdicts;
  for (const std::string& folder : archive.GetFolders()) {
    verdicts.push_back(IsDotFolder(folder) ? NameVerdict{} : JudgeFolder(folder, encodings));
  }
  return verdicts;
}

std::u16string FileNameOf(const ZipEntry& entry) {
  std::u16string name;
  DecodeFileName(entry, name);
  return name;
}

Plan MakePlan(const ZipArchive& archive, const std::string& manifest) {
  Plan plan;
  Planner planner(archive, manifest, plan);
  planner.PlanFolders(archive);
  planner.RefuseManifestFolder();
  planner.PlanEntries();
  planner.Batch();
  return plan;
}

}  // namespace ombrel
