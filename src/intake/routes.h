// What the intake server answers, apart from how requests arrive: the
// cross-origin rule and the two routes. HTTP/1.1 and HTTP/2 both use this.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "intake/intake.h"

namespace lumeq::intake {

inline constexpr std::size_t kBodyLimit = 2'097'152;
// A request's header block: the HTTP/1.1 head as sent, or the HTTP/2 fields as
// decoded (each counted as name + value + 32); past it, 431 or a refused stream.
inline constexpr std::size_t kHeaderLimit = 8192;
inline constexpr std::string_view kExtractEvent = "lumeq://extract";

struct Header {
  std::string name;  // lower case
  std::string value;
};

struct RequestHead {
  std::string method;
  std::string target;  // path and query, as sent
  std::vector<Header> headers;
};

struct Response {
  unsigned status = 200;
  std::vector<Header> headers;
  std::string body;
};

bool is_extension_origin(std::string_view origin);
bool is_json_content_type(std::string_view value);
bool is_authorized(std::string_view authorization, std::string_view token);

// The first value of a header, by lower-case name.
const std::string* first_header(const RequestHead& req, std::string_view name);

// Once the head has arrived: the answer, or nothing when the body must be
// read and handed to finish_request.
std::optional<Response> begin_request(const IntakeState& state, const RequestHead& req);
Response finish_request(const IntakeState& state, const RequestHead& req, std::string_view body);
// The body grew past kBodyLimit.
Response body_too_large(const RequestHead& req);
// The body could not be read for another reason.
Response body_unreadable(const RequestHead& req, std::string_view reason);

}  // namespace lumeq::intake
