// What the intake server answers, apart from how requests arrive: the
// cross-origin rule and the two routes. HTTP/1.1 and HTTP/2 both use this.
#pragma once

#include <cstddef>
#include <forward_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/container/static_vector.hpp>

#include "intake/intake.h"

namespace lumeq::intake {

inline constexpr std::size_t kBodyLimit = 2'097'152;
// A request's header block: the HTTP/1.1 head as sent, or the HTTP/2 fields as
// decoded (each counted as name + value + 32); past it, 431 or a refused stream.
inline constexpr std::size_t kHeaderLimit = 8192;
inline constexpr std::string_view kExtractEvent = "lumeq://extract";

// Names in lower case. In a request the texts belong to the transport, which
// keeps them until the request's answer has been sent; in an answer they are
// constants, the request's own values or texts the answer holds.
struct Header {
  std::string_view name;
  std::string_view value;
};

struct RequestHead {
  std::string_view method;
  std::string_view target;  // path and query, as sent
  std::vector<Header> headers;
};

struct Response {
  unsigned status = 200;
  boost::container::static_vector<Header, 8> headers;
  std::string_view body;
  // Texts made for this answer (error descriptions); list nodes never move,
  // so views into them stay good when the answer is moved.
  std::forward_list<std::string> held;

  std::string_view hold(std::string text) {
    held.push_front(std::move(text));
    return held.front();
  }
};

bool is_extension_origin(std::string_view origin);
bool is_json_content_type(std::string_view value);
bool is_authorized(std::string_view authorization, std::string_view token);

// The first value of a header, by lower-case name.
const std::string_view* first_header(const RequestHead& req, std::string_view name);

// Once the head has arrived: the answer, or nothing when the body must be
// read and handed to finish_request.
std::optional<Response> begin_request(const IntakeState& state, const RequestHead& req);
Response finish_request(const IntakeState& state, const RequestHead& req, std::string_view body);
// The body grew past kBodyLimit.
Response body_too_large(const RequestHead& req);
// The body could not be read for another reason.
Response body_unreadable(const RequestHead& req, std::string_view reason);

}  // namespace lumeq::intake
