// Semantic versions (2.0.0), as the update service names them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumeq::services {

// A semantic version: the build metadata is dropped, it has no precedence.
struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // pre-release identifiers
};
std::optional<SemVer> parse_semver(std::string_view text);
// <0, 0 or >0 by precedence.
int compare_semver(const SemVer& a, const SemVer& b);

}  // namespace lumeq::services
