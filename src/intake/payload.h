// The page a browser extension posts, and our reader for its JSON body: its one
// job is that body. The reader is our own because the error descriptions it
// gives are part of the server's answers (path, message, line and column).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace lumeq::intake {

struct ExtractPayload {
  std::string html;
  std::optional<std::string> source_url;
  std::optional<std::string> source_title;

  bool operator==(const ExtractPayload&) const = default;
};

struct PayloadError {
  enum class Kind {
    Syntax,  // not well-formed JSON, or it ends early
    Data,    // well-formed, but not an ExtractPayload
  };
  Kind kind = Kind::Syntax;
  // "[path: ]message at line L column C"
  std::string description;
};

// Reads one JSON value from the start of `body` (leading white space allowed;
// whatever follows the value is not looked at).
Result<ExtractPayload, PayloadError> read_extract_payload(std::string_view body);

}  // namespace lumeq::intake
