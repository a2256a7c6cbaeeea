// The version gate: lets a run go on only when the installed EDR component
// version matches one of the package's supported client versions in its first
// three fields, and the content version has four fields.
#ifndef OMBREL_RUN_VERSION_GATE_H_
#define OMBREL_RUN_VERSION_GATE_H_

#include <cstdint>
#include <optional>
#include <string>

#include "manifest/json_values.h"

namespace ombrel {

/// Four unsigned 16-bit version fields; fields not read stay 0.
struct VersionQuad {
  uint16_t fields[4] = {0, 0, 0, 0};
};

/// Reads `text` as "%hu.%hu.%hu.%hu" would: returns the fields stored (0 to 4),
/// or -1 when the text is empty or all white space.
int ParseVersionQuad(const std::string& text, VersionQuad& quad);

struct GatePass {
  uint16_t content_build = 0;
  std::string manifest_path;  // {working directory}\manifest.dat
  JsonFile manifest;          // the manifest.dat that passed, held open
};

/// Runs the gate; nothing on failure, after the lines that say why.
/// May throw when the working directory cannot be read or converted.
std::optional<GatePass> RunVersionGate(const std::string& content_version,
                                       const std::string& data_path);

}  // namespace ombrel

#endif  // OMBREL_RUN_VERSION_GATE_H_
