#include "archive/entry_name.h"

#include <stdexcept>

#include "text/text.h"

namespace ombrel {
namespace {

// Code page 437, bytes 0x80 to 0xFF. Bytes below 0x80 are ASCII, so decoding
// never makes a separator, a dot or a colon that the safety rule did not see.
constexpr char16_t kCp437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,  // 80
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,  // 88
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,  // 90
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,  // 98
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,  // A0
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,  // A8
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,  // B0
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,  // B8
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,  // C0
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,  // C8
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,  // D0
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,  // D8
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,  // E0
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,  // E8
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,  // F0
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,  // F8
};

bool IsAscii(std::string_view bytes) {
  for (char c : bytes) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

char16_t Unit(char c) { return c == '/' ? u'\\' : static_cast<char16_t>(c); }

}  // namespace

namespace {

// A name as the policy reads it: decoded, with every '/' turned into '\'.
// A name flagged UTF-8 whose bytes are not is read in CP437 for the rules
// that only look at ASCII (decoding never makes ASCII of other bytes), and
// marked.
struct DecodedName {
  std::u16string text;
  bool decodes = true;
};

bool IsSeparatorUnit(char16_t unit) { return unit == u'\\'; }

// Calls `each` with every element of the name: the parts between
// separators, the part before the first and after the last included.
template <typename Each>
bool AnyElement(const DecodedName& name, Each each) {
  size_t start = 0;
  for (size_t i = 0; i <= name.text.size(); ++i) {
    if (i == name.text.size() || IsSeparatorUnit(name.text[i])) {
      if (each(std::u16string_view(name.text).substr(start, i - start))) return true;
      start = i + 1;
    }
  }
  return false;
}

bool IsEmpty(const DecodedName& name) { return name.text.empty(); }

bool HasNul(const DecodedName& name) { return name.text.find(u'\0') != std::u16string::npos; }

bool IsRooted(const DecodedName& name) {
  return !name.text.empty() && IsSeparatorUnit(name.text.front());
}

bool HasDrivePrefix(const DecodedName& name) {
  const std::u16string& text = name.text;
  if (text.size() < 2 || text[1] != u':') return false;
  const char16_t letter = text[0];
  return (letter >= u'A' && letter <= u'Z') || (letter >= u'a' && letter <= u'z');
}

bool HasParentElement(const DecodedName& name) {
  return AnyElement(name, [](std::u16string_view element) { return element == u".."; });
}

bool DoesNotDecode(const DecodedName& name) { return !name.decodes; }

bool HasReservedCharacter(const DecodedName& name) {
  return name.text.find_first_of(u"<>:\"|?*") != std::u16string::npos;
}

bool HasControlCharacter(const DecodedName& name) {
  for (char16_t unit : name.text) {
    if (unit >= 0x01 && unit <= 0x1F) return true;
  }
  return false;
}

bool HasElementEndingInDotOrBlank(const DecodedName& name) {
  return AnyElement(name, [](std::u16string_view element) {
    // "" and "." (as in "a//b" or "./a") name no element of their own.
    if (element.empty() || element == u".") return false;
    return element.back() == u'.' || element.back() == u' ';
  });
}

// The device names Windows reserves in every folder, the superscript digits
// included (they count as digits to the system's name parser).
constexpr std::u16string_view kReservedDevices[] = {
    u"CON",  u"PRN",       u"AUX",       u"NUL",       u"CONIN$",    u"CONOUT$", u"COM0",
    u"COM1", u"COM2",      u"COM3",      u"COM4",      u"COM5",      u"COM6",    u"COM7",
    u"COM8", u"COM9",      u"COM\u00B9", u"COM\u00B2", u"COM\u00B3", u"LPT0",    u"LPT1",
    u"LPT2", u"LPT3",      u"LPT4",      u"LPT5",      u"LPT6",      u"LPT7",    u"LPT8",
    u"LPT9", u"LPT\u00B9", u"LPT\u00B2", u"LPT\u00B3",
};

bool IsReservedDevice(std::u16string_view element) {
  // The device is named by what comes before the first dot, and Windows
  // drops the blanks at its end ("NUL .txt" is NUL too).
  std::u16string_view base = element.substr(0, element.find(u'.'));
  while (!base.empty() && base.back() == u' ') base.remove_suffix(1);
  const auto upper = [](char16_t c) {
    return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 0x20) : c;
  };
  for (std::u16string_view device : kReservedDevices) {
    if (base.size() != device.size()) continue;
    bool same = true;
    for (size_t i = 0; i < base.size() && same; ++i) same = upper(base[i]) == device[i];
    if (same) return true;
  }
  return false;
}

bool HasReservedDeviceName(const DecodedName& name) { return AnyElement(name, IsReservedDevice); }

struct NameRule {
  NameAction action;
  // kRefuse: the reason.
  const char* reason;
  bool (*applies)(const DecodedName& name);
};

// The name policy, row by row in the order it is applied: the first row that
// applies decides, and a name that none applies to is extracted. Every row
// reads the decoded name, where '/' and '\' both separate elements.
//
// Skipped, with a "Skipping unsafe entry: " line and the run going on: names
// that could reach outside the staging folder, and the empty name, which
// names nothing. Refused, failing the run: a name that is not what its
// writer declares, and every other name that Windows cannot store as it is
// named. Those names fail on every platform, so that
// a package behaves the same wherever it is tried; a device name stays
// refused even though a file made relative to a folder handle could be
// called CON, since no Win32 program could open it by its name.
constexpr NameRule kNamePolicy[] = {
    // Flagged UTF-8 (bit 11) and not UTF-8: the name cannot be read as its
    // writer says it is written, so not even where it leads can be told.
    {NameAction::kRefuse, "bad conversion", DoesNotDecode},
    {NameAction::kSkip, nullptr, IsEmpty},
    // The system reads a path up to its first NUL: "..\0x" would be "..".
    {NameAction::kSkip, nullptr, HasNul},
    // '/' or '\' first: rooted, and so are "//server/share" and "\\?\C:".
    {NameAction::kSkip, nullptr, IsRooted},
    // A letter and ':' first: "C:/x" is rooted on drive C:, "a:b" is b in
    // the current folder of drive A:.
    {NameAction::kSkip, nullptr, HasDrivePrefix},
    // An element that is exactly "..": the folder above.
    {NameAction::kSkip, nullptr, HasParentElement},
    // < > : " | ? * anywhere; a ':' that is no drive prefix names a stream.
    {NameAction::kRefuse, kUnstorableReason, HasReservedCharacter},
    // Control characters 01 to 1F.
    {NameAction::kRefuse, kUnstorableReason, HasControlCharacter},
    // Windows drops a trailing dot or blank: "a." would be stored as "a".
    {NameAction::kRefuse, kUnstorableReason, HasElementEndingInDotOrBlank},
    // CON PRN AUX NUL CONIN$ CONOUT$ COM0-9 COM¹²³ LPT0-9 LPT¹²³, in any
    // case, alone or before an extension: the name opens the device.
    {NameAction::kRefuse, kUnstorableReason, HasReservedDeviceName},
};

DecodedName Decode(std::string_view name, NameEncoding encoding) {
  DecodedName decoded;
  try {
    AppendDecodedName(name, encoding, decoded.text);
  } catch (const std::range_error&) {
    decoded.decodes = false;
    decoded.text.clear();
    AppendDecodedName(name, NameEncoding::kCp437, decoded.text);
  }
  return decoded;
}

}  // namespace

const char kUnstorableReason[] = "the name cannot be stored on Windows";

NameVerdict JudgeName(std::string_view name, NameEncoding encoding) {
  NameVerdict verdict;
  verdict.encoding = encoding;
  const DecodedName decoded = Decode(name, encoding);
  for (const NameRule& rule : kNamePolicy) {
    if (!rule.applies(decoded)) continue;
    verdict.action = rule.action;
    verdict.text = rule.action == NameAction::kSkip ? "Skipping unsafe entry: " + std::string(name)
                                                    : std::string(rule.reason);
    break;
  }
  return verdict;
}

NameVerdict JudgeEntryName(std::string_view name, bool utf8_flag) {
  return JudgeName(name, EncodingOf(name, utf8_flag));
}

std::string WindowsParentPath(std::string_view name) {
  const size_t size = name.size();
  if (size == 0) return std::string();
  // Start of the last element ("filename_pos").
  size_t end_pos;
  if (size == 2 && IsNameSeparator(name[0]) && IsNameSeparator(name[1])) {
    end_pos = 0;
  } else if (IsNameSeparator(name[size - 1])) {
    end_pos = size - 1;
  } else {
    size_t pos = name.find_last_of("/\\", size - 1);
    if (pos == std::string_view::npos && size > 1) pos = name.find_last_of(':', size - 2);
    end_pos =
        (pos == std::string_view::npos || (pos == 1 && IsNameSeparator(name[0]))) ? 0 : pos + 1;
  }
  const bool filename_was_separator = end_pos < size && IsNameSeparator(name[end_pos]);
  // Where the root directory stands, if the name has one ("root_directory_start").
  size_t root_dir_pos = std::string_view::npos;
  if (end_pos > 2 && name[1] == ':' && IsNameSeparator(name[2])) {
    root_dir_pos = 2;
  } else if (end_pos == 2 && IsNameSeparator(name[0]) && IsNameSeparator(name[1])) {
    root_dir_pos = std::string_view::npos;
  } else if (end_pos > 4 && IsNameSeparator(name[0]) && IsNameSeparator(name[1]) &&
             name[2] == '?' && IsNameSeparator(name[3])) {
    const size_t pos = name.find_first_of("/\\", 4);
    root_dir_pos = pos < end_pos ? pos : std::string_view::npos;
  } else if (end_pos > 3 && IsNameSeparator(name[0]) && IsNameSeparator(name[1]) &&
             !IsNameSeparator(name[2])) {
    const size_t pos = name.find_first_of("/\\", 2);
    root_dir_pos = pos < end_pos ? pos : std::string_view::npos;
  } else if (end_pos > 0 && IsNameSeparator(name[0])) {
    root_dir_pos = 0;
  }
  // Drop the separators before the last element, unless they are the root.
  while (end_pos > 0 && end_pos - 1 != root_dir_pos && IsNameSeparator(name[end_pos - 1])) {
    --end_pos;
  }
  if (end_pos == 1 && root_dir_pos == 0 && filename_was_separator) return std::string();
  return std::string(name.substr(0, end_pos));
}

NameEncoding EncodingOf(std::string_view name, bool utf8_flag) {
  if (utf8_flag || IsAscii(name)) return NameEncoding::kUtf8;
  try {
    Utf8ToWide(std::string(name));
    return NameEncoding::kUtf8;
  } catch (const std::range_error&) {
    return NameEncoding::kCp437;
  }
}

void AppendDecodedName(std::string_view bytes, NameEncoding encoding, std::u16string& out) {
  if (encoding == NameEncoding::kCp437 || IsAscii(bytes)) {
    // ASCII is the same in both; CP437 maps each byte to one unit.
    out.reserve(out.size() + bytes.size());
    for (char c : bytes) {
      const unsigned char byte = static_cast<unsigned char>(c);
      out += byte < 0x80 ? Unit(c) : kCp437High[byte - 0x80];
    }
    return;
  }
  const std::u16string wide = Utf8ToWide(std::string(bytes));
  out.reserve(out.size() + wide.size());
  for (char16_t unit : wide) out += unit == u'/' ? u'\\' : unit;
}

}  // namespace ombrel
