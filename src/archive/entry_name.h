// How archive entry names become path text: the safety rule that keeps them
// below the staging folder, and their decoding into wide text (UTF-8 when the
// writer says so or the bytes are UTF-8, otherwise the zip format's default
// code page 437).
#ifndef OMBREL_ARCHIVE_ENTRY_NAME_H_
#define OMBREL_ARCHIVE_ENTRY_NAME_H_

#include <string>
#include <string_view>

namespace ombrel {

/// The two encodings a zip entry name can have.
enum class NameEncoding { kUtf8, kCp437 };

/// True for a name that could reach outside the folder it is extracted into:
/// rooted (first byte '/' or '\'), holding ':' (a drive or a stream) or a zero
/// byte (where the system would cut the path), or with an element that is
/// exactly ".." ('/' and '\' both separate elements).
bool IsUnsafeName(std::string_view name);

/// True for a name that Windows cannot store as it is named, so that writing
/// it there would reach a device or another name: an element that is a
/// reserved device name (CON, PRN, AUX, NUL, COM1 to COM9, LPT1 to LPT9, in
/// any case, alone or before an extension), that ends in a dot or a blank,
/// or that holds one of < > " | ? * or a byte 01 to 1F. The elements "" and
/// "." (as in "a//b" or "./a") name nothing and pass.
bool IsUnstorableOnWindows(std::string_view name);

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
