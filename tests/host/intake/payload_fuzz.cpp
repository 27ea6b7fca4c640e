// libFuzzer target for the JSON body reader: no input may crash it or read
// out of bounds, every refusal is described with a position, and every
// accepted page survives being written out as JSON and read back.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "intake/payload.h"

using lumeq::intake::ExtractPayload;
using lumeq::intake::read_extract_payload;

namespace {

nlohmann::json optional(const std::optional<std::string>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto got = read_extract_payload(body);
  if (!got) {
    const std::string& d = got.error().description;
    check(d.find(" at line ") != std::string::npos);
    check(d.find(" column ") != std::string::npos);
    return 0;
  }
  const ExtractPayload& p = *got;
  const nlohmann::json object = {
      {"html", p.html}, {"source_url", optional(p.source_url)}, {"source_title", optional(p.source_title)}};
  const nlohmann::json array = {p.html, optional(p.source_url), optional(p.source_title)};
  for (const auto& form : {object, array}) {
    auto again = read_extract_payload(form.dump());
    check(again.ok());
    check(*again == p);
  }
  return 0;
}
