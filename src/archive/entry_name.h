// How archive entry names become path text: the name policy, which decides
// per name whether it is extracted, passed over or refuses the package, and
// the decoding of names into wide text (UTF-8 when the writer says so or the
// bytes are UTF-8, otherwise the zip format's default code page 437).
#ifndef OMBREL_ARCHIVE_ENTRY_NAME_H_
#define OMBREL_ARCHIVE_ENTRY_NAME_H_

#include <string>
#include <string_view>

namespace ombrel {

/// The two encodings a zip entry name can have.
enum class NameEncoding { kUtf8, kCp437 };

/// What the extraction does with an entry name.
enum class NameAction {
  kExtract,
  /// Passed over with the line in NameVerdict::text; the run goes on.
  kSkip,
  /// The package is refused: "Failed to extract {name}: " + NameVerdict::text.
  kRefuse,
};

/// The name policy's answer for one name.
struct NameVerdict {
  NameAction action = NameAction::kExtract;
  /// kSkip: the whole log line ("Skipping unsafe entry: " + the name);
  /// kRefuse: the reason; empty for kExtract.
  std::string text;
  /// The encoding the name is decoded in.
  NameEncoding encoding = NameEncoding::kUtf8;
};

/// The reason of a name Windows cannot store as it is named.
extern const char kUnstorableReason[];

/// The name policy (the table kNamePolicy in entry_name.cc, in the README
/// in short) for an entry's name as the index holds it, `utf8_flag` being
/// the entry's general purpose bit 11: the name is decoded (EncodingOf) and
/// judged on its decoded text. Names that could reach outside the staging
/// folder, and the empty name, are skipped; names that Windows cannot store
/// as they are named refuse the package.
NameVerdict JudgeEntryName(std::string_view name, bool utf8_flag);

/// The same for a name whose encoding is decided already: a folder of the
/// archive's folder set, decoded as the first entry in it is.
NameVerdict JudgeName(std::string_view name, NameEncoding encoding);

/// True for a separator of entry names: '/' or '\'.
inline bool IsNameSeparator(char c) { return c == '/' || c == '\\'; }

/// The parent of an archive entry name under the Windows path grammar, as
/// boost::filesystem::path(name).parent_path() gives it on Windows, taken
/// from the name's bytes: '/' and '\' separate, a drive prefix ("C:") and a
/// network share ("//x") are roots. Bytes, not characters: in a double-byte
/// code page a trail byte can equal '\', so no code page may stand between.
std::string WindowsParentPath(std::string_view name);

/// UTF-8 when `utf8_flag` (general purpose bit 11) is set or `name` is valid
/// UTF-8; otherwise CP437.
NameEncoding EncodingOf(std::string_view name, bool utf8_flag);

/// Appends `bytes` decoded in `encoding` to `out`, with every '/' turned into
/// '\'. Throws std::range_error("bad conversion") for UTF-8 that is not valid.
void AppendDecodedName(std::string_view bytes, NameEncoding encoding, std::u16string& out);

}  // namespace ombrel

#endif  // OMBREL_ARCHIVE_ENTRY_NAME_H_
