// The built .exe as an installer and Windows meet it: its version resource,
// which Windows Installer compares on upgrade; its application manifest, as
// the file holds it and as the system reads it; and the DLLs it loads. These
// tests read the helper as a file and exist only in the Windows build.
#include "platform/windows_api.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/run_helper.h"
#include "text/text.h"

namespace ombrel::testing {
namespace {

using VersionFields = std::array<unsigned, 4>;

std::string Utf8(const wchar_t* text, size_t length) {
  return WideToUtf8(std::u16string(text, text + length));
}

std::wstring HelperPath() {
  return std::filesystem::u8path(ArgumentPath(OMBREL_HELPER_PATH)).wstring();
}

// "a.b.c.d" as four numbers.
VersionFields ParseVersion(const std::string& text) {
  VersionFields fields{};
  char dot[3] = {};
  std::istringstream in(text);
  in >> fields[0] >> dot[0] >> fields[1] >> dot[1] >> fields[2] >> dot[2] >> fields[3];
  if (!in || in.peek() != EOF || std::string(dot, 3) != "...") {
    throw std::invalid_argument("not a four-field version: " + text);
  }
  return fields;
}

VersionFields FixedVersion(DWORD most_significant, DWORD least_significant) {
  return {HIWORD(most_significant), LOWORD(most_significant), HIWORD(least_significant),
          LOWORD(least_significant)};
}

TEST(WindowsBinaryTest, VersionResourceCarriesTheConfiguredVersionAndNames) {
  const std::wstring path = HelperPath();
  DWORD ignored = 0;
  const DWORD size = ::GetFileVersionInfoSizeW(path.c_str(), &ignored);
  ASSERT_GT(size, 0u) << "no version resource: error " << ::GetLastError();
  std::vector<unsigned char> info(size);
  ASSERT_TRUE(::GetFileVersionInfoW(path.c_str(), 0, size, info.data())) << ::GetLastError();

  // The numbers are what Windows Installer compares; all four fields count.
  void* value = nullptr;
  UINT length = 0;
  ASSERT_TRUE(::VerQueryValueW(info.data(), L"\\", &value, &length));
  ASSERT_GE(length, sizeof(VS_FIXEDFILEINFO));
  const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(value);
  EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
  const VersionFields expected = ParseVersion(OMBREL_FILE_VERSION);
  EXPECT_EQ(FixedVersion(fixed->dwFileVersionMS, fixed->dwFileVersionLS), expected);
  EXPECT_EQ(FixedVersion(fixed->dwProductVersionMS, fixed->dwProductVersionLS), expected);

  // The texts, looked up the way the file's properties find them: through the
  // first language and code page that Translation names.
  ASSERT_TRUE(::VerQueryValueW(info.data(), L"\\VarFileInfo\\Translation", &value, &length));
  ASSERT_GE(length, 2 * sizeof(WORD));
  const auto* translation = static_cast<const WORD*>(value);
  wchar_t block[32];
  std::swprintf(block, std::size(block), L"\\StringFileInfo\\%04x%04x\\", translation[0],
                translation[1]);
  const std::filesystem::path file_name = std::filesystem::path(HelperPath()).filename();
  const struct {
    const wchar_t* name;
    std::string expected;
  } texts[] = {
      {L"FileVersion", OMBREL_FILE_VERSION},  // as text too, the same as the numbers
      {L"ProductVersion", OMBREL_FILE_VERSION},
      {L"ProductName", "OmbrelVoskUpdateRules"},
      {L"FileDescription", OMBREL_FILE_DESCRIPTION},
      {L"OriginalFilename", file_name.u8string()},  // the name the build gave the file
      {L"InternalName", file_name.stem().u8string()},
      {L"CompanyName", OMBREL_COMPANY_NAME},  // configure-time settings, empty by default
      {L"LegalCopyright", OMBREL_LEGAL_COPYRIGHT},
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(Utf8(text.name, std::wcslen(text.name)));
    const std::wstring query = block + std::wstring(text.name);
    value = nullptr;
    length = 0;
    ASSERT_TRUE(::VerQueryValueW(info.data(), query.c_str(), &value, &length));
    // The length is in characters and counts a terminating zero where the
    // text has one; an empty text may have none, and nothing to point at.
    const auto* characters = static_cast<const wchar_t*>(value);
    EXPECT_EQ(Utf8(characters, length == 0 ? 0 : ::wcsnlen(characters, length)), text.expected);
  }
}

// The module and its manifest's text, loaded as data: nothing of the .exe runs.
class ManifestResource {
 public:
  ManifestResource()
      : module_(::LoadLibraryExW(HelperPath().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE)) {}
  ~ManifestResource() {
    if (module_ != nullptr) ::FreeLibrary(module_);
  }
  ManifestResource(const ManifestResource&) = delete;
  ManifestResource& operator=(const ManifestResource&) = delete;

  HMODULE module() const { return module_; }
  /// The text of RT_MANIFEST 1, the manifest that process creation reads.
  std::string Text() const {
    const HRSRC found = ::FindResourceW(module_, CREATEPROCESS_MANIFEST_RESOURCE_ID, RT_MANIFEST);
    if (found == nullptr) return std::string();
    const HGLOBAL loaded = ::LoadResource(module_, found);
    const void* bytes = loaded == nullptr ? nullptr : ::LockResource(loaded);
    if (bytes == nullptr) return std::string();
    return std::string(static_cast<const char*>(bytes), ::SizeofResource(module_, found));
  }

 private:
  HMODULE module_;
};

// XML text without its <!-- --> comments, which may name any element.
std::string WithoutComments(std::string xml) {
  for (size_t open = xml.find("<!--"); open != std::string::npos; open = xml.find("<!--", open)) {
    const size_t close = xml.find("-->", open);
    xml.erase(open, close == std::string::npos ? std::string::npos : close + 3 - open);
  }
  return xml;
}

TEST(WindowsBinaryTest, ManifestAsksForTheCallersRightsAndLongPaths) {
  const ManifestResource resource;
  ASSERT_NE(resource.module(), nullptr) << ::GetLastError();
  const std::string manifest = resource.Text();
  ASSERT_FALSE(manifest.empty()) << "no RT_MANIFEST 1";
  for (const char* wanted : {
           R"(<requestedExecutionLevel level="asInvoker" uiAccess="false"/>)",
           R"(<supportedOS Id="{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"/>)",  // Windows 10 and 11
           R"(>true</longPathAware>)",
       }) {
    EXPECT_NE(manifest.find(wanted), std::string::npos) << wanted << "\n" << manifest;
  }
  // The process code page stays the system's, alike on every Windows version.
  EXPECT_EQ(WithoutComments(manifest).find("activeCodePage"), std::string::npos) << manifest;
}

// The supportedOS GUIDs of an activation context. Two layouts of the answer
// exist: Windows 10 1903 and later (and Wine) give each element a 64-bit
// MaxVersionTested, which also aligns the array to 8 bytes; mingw-w64's header
// has the older one. The size written tells them apart.
std::vector<GUID> SupportedOperatingSystems(HANDLE context) {
  std::vector<unsigned char> buffer(1024);
  SIZE_T written = 0;
  if (!::QueryActCtxW(0, context, nullptr, CompatibilityInformationInActivationContext,
                      buffer.data(), buffer.size(), &written)) {
    ADD_FAILURE() << "QueryActCtxW: error " << ::GetLastError();
    return {};
  }
  DWORD count = 0;
  std::memcpy(&count, buffer.data(), sizeof(count));
  size_t start = 0, stride = 0;
  if (written == 8 + 32 * size_t{count}) {
    start = 8, stride = 32;
  } else if (written == 4 + 20 * size_t{count}) {
    start = 4, stride = 20;
  } else {
    ADD_FAILURE() << count << " elements in " << written << " bytes: an unknown layout";
    return {};
  }
  std::vector<GUID> systems;
  for (DWORD i = 0; i < count; ++i) {
    const unsigned char* element = buffer.data() + start + i * stride;
    GUID id;
    DWORD type = 0;
    std::memcpy(&id, element, sizeof(id));
    std::memcpy(&type, element + sizeof(id), sizeof(type));
    if (type == ACTCTX_COMPATIBILITY_ELEMENT_TYPE_OS) systems.push_back(id);
  }
  return systems;
}

// What the system's loader makes of the manifest: the activation context it
// builds from the resource. A manifest it cannot parse fails here.
TEST(WindowsBinaryTest, SystemReadsTheManifestsSettings) {
  const std::wstring path = HelperPath();
  ACTCTXW request = {};
  request.cbSize = sizeof(request);
  request.dwFlags = ACTCTX_FLAG_RESOURCE_NAME_VALID;
  request.lpSource = path.c_str();
  request.lpResourceName = CREATEPROCESS_MANIFEST_RESOURCE_ID;
  const HANDLE context = ::CreateActCtxW(&request);
  ASSERT_NE(context, INVALID_HANDLE_VALUE) << ::GetLastError();

  ACTIVATION_CONTEXT_RUN_LEVEL_INFORMATION run_level = {};
  SIZE_T written = 0;
  EXPECT_TRUE(::QueryActCtxW(0, context, nullptr, RunlevelInformationInActivationContext,
                             &run_level, sizeof(run_level), &written))
      << ::GetLastError();
  EXPECT_EQ(run_level.RunLevel, ACTCTX_RUN_LEVEL_AS_INVOKER);
  EXPECT_EQ(run_level.UiAccess, 0u);

  wchar_t setting[16] = {};
  EXPECT_TRUE(::QueryActCtxSettingsW(0, context,
                                     L"http://schemas.microsoft.com/SMI/2016/WindowsSettings",
                                     L"longPathAware", setting, std::size(setting), &written))
      << ::GetLastError();
  EXPECT_STREQ(setting, L"true");

  // Windows 10 and 11 share one GUID.
  const GUID windows10 = {
      0x8e0f7a12, 0xbfb3, 0x4fe8, {0xb9, 0xa5, 0x48, 0xfd, 0x50, 0xa1, 0x5a, 0x9a}};
  EXPECT_EQ(SupportedOperatingSystems(context), std::vector<GUID>{windows10});
  ::ReleaseActCtx(context);
}

// A PE file read by hand, for what the loader reads before anything runs.
class PeFile {
 public:
  explicit PeFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    bytes_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (bytes_.empty()) throw std::runtime_error("cannot read " + path.u8string());
    const auto dos = At<IMAGE_DOS_HEADER>(0);
    if (dos.e_magic != IMAGE_DOS_SIGNATURE) throw std::runtime_error("no MZ header");
    const size_t pe = static_cast<size_t>(dos.e_lfanew);
    if (At<DWORD>(pe) != IMAGE_NT_SIGNATURE) throw std::runtime_error("no PE header");
    const auto header = At<IMAGE_FILE_HEADER>(pe + sizeof(DWORD));
    header_ = header;
    const size_t optional = pe + sizeof(DWORD) + sizeof(IMAGE_FILE_HEADER);
    if (At<WORD>(optional) != IMAGE_NT_OPTIONAL_HDR64_MAGIC ||
        header.SizeOfOptionalHeader < sizeof(IMAGE_OPTIONAL_HEADER64)) {
      throw std::runtime_error("not a PE32+ optional header");
    }
    optional_ = At<IMAGE_OPTIONAL_HEADER64>(optional);
    for (WORD i = 0; i < header.NumberOfSections; ++i) {
      sections_.push_back(At<IMAGE_SECTION_HEADER>(optional + header.SizeOfOptionalHeader +
                                                   i * sizeof(IMAGE_SECTION_HEADER)));
    }
  }

  const IMAGE_OPTIONAL_HEADER64& optional_header() const { return optional_; }

  /// Data directory `index`; empty when the file has fewer.
  IMAGE_DATA_DIRECTORY Directory(unsigned index) const {
    if (index >= optional_.NumberOfRvaAndSizes) return {};
    return optional_.DataDirectory[index];
  }

  const IMAGE_FILE_HEADER& file_header() const { return header_; }

  /// The names of the sections, in the file's order; a long one ("/4") as
  /// the string table after the symbols holds it.
  std::vector<std::string> SectionNames() const {
    const size_t strings = header_.PointerToSymbolTable + size_t{header_.NumberOfSymbols} * 18;
    std::vector<std::string> names;
    for (const IMAGE_SECTION_HEADER& section : sections_) {
      const char* name = reinterpret_cast<const char*>(section.Name);
      std::string text(name, ::strnlen(name, IMAGE_SIZEOF_SHORT_NAME));
      if (text.size() > 1 && text[0] == '/' && header_.PointerToSymbolTable != 0) {
        text = StringAt(strings + std::stoul(text.substr(1)));
      }
      names.push_back(text);
    }
    return names;
  }

  /// True when the file's bytes hold `text`.
  bool Holds(const std::string& text) const {
    return std::search(bytes_.begin(), bytes_.end(), text.begin(), text.end()) != bytes_.end();
  }

  /// The DLL names of the import directory, in the file's order.
  std::vector<std::string> ImportedDlls() const {
    const IMAGE_DATA_DIRECTORY directory = Directory(IMAGE_DIRECTORY_ENTRY_IMPORT);
    std::vector<std::string> names;
    if (directory.VirtualAddress == 0) return names;
    const size_t start = Offset(directory.VirtualAddress);
    for (size_t i = 0;; ++i) {
      const auto descriptor =
          At<IMAGE_IMPORT_DESCRIPTOR>(start + i * sizeof(IMAGE_IMPORT_DESCRIPTOR));
      if (descriptor.Name == 0 && descriptor.FirstThunk == 0) break;  // the closing null entry
      names.push_back(StringAt(Offset(descriptor.Name)));
    }
    return names;
  }

 private:
  template <typename T>
  T At(size_t offset) const {
    if (offset > bytes_.size() || bytes_.size() - offset < sizeof(T)) {
      throw std::runtime_error("read beyond the end of the file at " + std::to_string(offset));
    }
    T value;
    std::memcpy(&value, bytes_.data() + offset, sizeof(T));
    return value;
  }

  std::string StringAt(size_t offset) const {
    const auto begin = bytes_.begin() + static_cast<std::ptrdiff_t>(offset);
    const auto end = std::find(begin, bytes_.end(), '\0');
    if (end == bytes_.end()) throw std::runtime_error("unterminated name");
    return std::string(begin, end);
  }

  // The file offset of a relative virtual address, through the section that holds it.
  size_t Offset(DWORD rva) const {
    for (const IMAGE_SECTION_HEADER& section : sections_) {
      const DWORD size = std::max(section.Misc.VirtualSize, section.SizeOfRawData);
      if (rva >= section.VirtualAddress && rva - section.VirtualAddress < size) {
        return section.PointerToRawData + (rva - section.VirtualAddress);
      }
    }
    throw std::runtime_error("address " + std::to_string(rva) + " in no section");
  }

  std::vector<char> bytes_;
  IMAGE_FILE_HEADER header_ = {};
  IMAGE_OPTIONAL_HEADER64 optional_ = {};
  std::vector<IMAGE_SECTION_HEADER> sections_;
};

// Everything else is linked in statically: the .exe runs from any folder with
// nothing beside it, and imports only system DLLs, each for a reason: KERNEL32
// and msvcrt for everything, ntdll for the opens relative to a held folder
// (NtCreateFile) and their statuses (RtlNtStatusToDosError), ADVAPI32 for
// owners and DACLs and for the random canary of libssp's stack protector. A
// DLL loaded on first call would escape the import list, so the delay-load
// directory must stay empty.
TEST(WindowsBinaryTest, ImportsOnlyTheSystemDllsItNeeds) {
  try {
    const PeFile file(HelperPath());
    std::set<std::string> dlls;
    for (std::string name : file.ImportedDlls()) {
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      dlls.insert(name);
    }
    EXPECT_EQ(dlls,
              (std::set<std::string>{"advapi32.dll", "kernel32.dll", "msvcrt.dll", "ntdll.dll"}));
    EXPECT_EQ(file.Directory(IMAGE_DIRECTORY_ENTRY_DELAY_IMPORT).Size, 0u);
  } catch (const std::exception& error) {
    FAIL() << error.what();
  }
}

// The .exe ships stripped: no symbols and no debug sections (which the static
// runtime brings even without -g), but a .gnu_debuglink to the file beside it
// that holds them, for a debugger and for a crash's addresses. Its functions
// carry stack canaries, checked by libssp, linked in.
TEST(WindowsBinaryTest, ShipsStrippedWithItsSymbolsBesideItAndStackCanaries) {
  try {
    const PeFile file(HelperPath());
    EXPECT_EQ(file.file_header().NumberOfSymbols, 0u);
    const std::vector<std::string> sections = file.SectionNames();
    for (const std::string& name : sections) {
      EXPECT_NE(name.rfind(".debug", 0), 0u) << name;
    }
    EXPECT_EQ(std::count(sections.begin(), sections.end(), ".gnu_debuglink"), 1);
    EXPECT_TRUE(file.Holds("OmbrelVoskUpdateRules.exe.debug"));
    EXPECT_TRUE(file.Holds("stack smashing detected")) << "libssp is not linked in";

    const PeFile symbols(HelperPath() + L".debug");
    EXPECT_GT(symbols.file_header().NumberOfSymbols, 0u);
    const std::vector<std::string> kept = symbols.SectionNames();
    EXPECT_EQ(std::count(kept.begin(), kept.end(), ".debug_info"), 1);
    EXPECT_EQ(std::count(kept.begin(), kept.end(), ".debug_line"), 1);
  } catch (const std::exception& error) {
    FAIL() << error.what();
  }
}

// A command prompt or a batch file waits for a console program and reads its
// exit code; for a windowed one it does not wait. The helper stays a console
// program.
TEST(WindowsBinaryTest, IsAConsoleProgram) {
  try {
    const PeFile file(HelperPath());
    EXPECT_EQ(file.optional_header().Subsystem, IMAGE_SUBSYSTEM_WINDOWS_CUI);
  } catch (const std::exception& error) {
    FAIL() << error.what();
  }
}

}  // namespace
}  // namespace ombrel::testing
