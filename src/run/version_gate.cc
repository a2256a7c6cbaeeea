/*
 * Turns dotted version text into 16-bit fields and uses them to decide whether a run may go on.
 * The steps run in a fixed order: component version, supported list, match, content version. The
 * first that fails returns nothing, so later ones neither read nor log. On success the manifest
 * read for the list leaves in the result with its path and the content build.
 */
#include "run/version_gate.h"

#include <limits>
#include <list>

#include "fs/working_folder.h"
#include "log/run_log.h"
#include "manifest/json_values.h"
#include "text/c_decimal.h"

namespace ombrel {
namespace {

// One "%hu" conversion at `text[pos]`. The value is stored as the C library
// stores it: strtoul's result (saturated at its maximum, a negative value
// wrapped) cut to 16 bits.
bool ReadUnsignedShort(const std::string& text, size_t& pos, uint16_t& field) {
  const CDecimal number = ReadCDecimal(text, pos);
  if (!number.has_digits) return false;
  // Unsigned negation wraps, so "-1" becomes 2^64 - 1 and the cast keeps 65535. An overflowed
  // number skips it, as strtoul gives its maximum for either sign.
  const uint64_t value =
      number.negative && !number.overflow ? 0 - number.magnitude : number.magnitude;
  field = static_cast<uint16_t>(value);
  pos = number.end;
  return true;
}

}  // namespace

int ParseVersionQuad(const std::string& text, VersionQuad& quad) {
  quad = VersionQuad();
  size_t pos = 0;
  int stored = 0;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      // The dot must touch the number before it: "10 .7.3" stops here with one field.
      if (pos >= text.size() || text[pos] != '.') return stored;
      ++pos;
    }
    size_t probe = pos;
    while (probe < text.size() && IsCSpace(text[probe])) ++probe;
    // Input that ends before the first conversion is sscanf's EOF.
    if (probe >= text.size()) return stored == 0 ? -1 : stored;
    if (!ReadUnsignedShort(text, pos, quad.fields[i])) return stored;
    ++stored;
  }
  return stored;
}

std::optional<GatePass> RunVersionGate(const std::string& content_version,
                                       const std::string& data_path) {
  RunLog << "Getting EDR component version from JSON" << std::endl;
  const std::list<std::string> product_versions =
      ReadJsonValues(data_path + "\\manifest.json", "product_version");
  // No line is logged here because ReadJsonValues has already logged the reason.
  if (product_versions.empty()) return std::nullopt;
  const std::string& component_version = product_versions.front();
  RunLog << "EDR component version: " << component_version << std::endl;

  RunLog << "Getting supported versions from manifest.dat" << std::endl;
  GatePass pass;
  pass.manifest_path = ManifestPath();
  const std::list<std::string> supported_versions =
      ReadJsonValues(pass.manifest_path, "SupportedClientVersions", &pass.manifest);
  if (supported_versions.empty()) return std::nullopt;

  VersionQuad component;
  ParseVersionQuad(component_version, component);
  bool matched = false;
  for (const std::string& supported_version : supported_versions) {
    RunLog << "Checking EDR component version against supported version: " << supported_version
           << std::endl;
    VersionQuad supported;
    ParseVersionQuad(supported_version, supported);
    if (supported.fields[0] == component.fields[0] && supported.fields[1] == component.fields[1] &&
        supported.fields[2] == component.fields[2]) {
      matched = true;
      break;
    }
  }
  if (!matched) {
    RunLog << "EDR component version does not match any supported client version." << std::endl;
    return std::nullopt;
  }

  VersionQuad content;
  // The build is the fourth field, so a short version is refused here: "1.2.3" returns 3.
  if (ParseVersionQuad(content_version, content) != 4) {
    RunLog << "Failed to parse content version." << std::endl;
    return std::nullopt;
  }
  pass.content_build = content.fields[3];
  return pass;
}

}  // namespace ombrel
