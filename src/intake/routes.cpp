/*
 * Decides every answer of the intake server from a request head and, for the extract route, its
 * body. begin_request routes by method and path: OPTIONS is answered for any path, /token and
 * unknown paths are answered from the head alone, and POST /extract with a JSON media type returns
 * nothing so the transport reads the body and calls finish_request, body_too_large or
 * body_unreadable. finish_request maps syntax failures to 400 and shape failures to 422, then
 * checks the bearer token before showing the main window and emitting the extract event. Each
 * answer leaves through with_cors.
 */
#include "intake/routes.h"

#include "common/ascii.h"
#include "intake/payload.h"

namespace lumeq::intake {
namespace {

// Listed on every answer, because with_cors makes the allow-origin header depend on the request's
// origin.
constexpr std::string_view kVary = "origin, access-control-request-method, access-control-request-headers";
constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";

// Only visible ASCII and horizontal tab pass; one control byte or byte of 0x80 or more rejects the
// whole value, so "application/json\r" fails.
bool printable(std::string_view value) {
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

// A token is letters, digits and these symbols; any other byte ends it.
bool is_token_char(char c) {
  if (ascii_is_alnum(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// type "/" subtype *( OWS ";" OWS [ token "=" ( token / quoted-string ) ] ) OWS
struct MediaType {
  // Both views point into the string given to parse_media_type and live only as long as it does.
  std::string_view type;
  std::string_view subtype;
};

// One index is shared by the token and ows lambdas and walks s once. Parameters are checked for
// form and then dropped. For example, "application/json; charset=utf-8" gives type "application"
// and subtype "json", while " application/json", "application/" and an unclosed quote give
// nullopt.
std::optional<MediaType> parse_media_type(std::string_view s) {
  std::size_t i = 0;
  auto token = [&]() {
    const std::size_t start = i;
    while (i < s.size() && is_token_char(s[i])) ++i;
    return s.substr(start, i - start);
  };
  auto ows = [&]() {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  };
  MediaType m;
  m.type = token();
  // The type must be followed directly by '/', so "application /json" fails.
  if (m.type.empty() || i >= s.size() || s[i] != '/') return std::nullopt;
  ++i;
  m.subtype = token();
  if (m.subtype.empty()) return std::nullopt;
  // Each round takes optional white space, then either the end or ';' and one parameter, so white
  // space after the last parameter is allowed.
  for (;;) {
    ows();
    if (i == s.size()) return m;
    if (s[i] != ';') return std::nullopt;
    ++i;
    ows();
    // Empty parameters pass, so "text/plain;;a=b" and a trailing ';' are accepted.
    if (i == s.size() || s[i] == ';') continue;  // an empty parameter
    // The name must be followed by '=' with no white space between.
    if (token().empty() || i >= s.size() || s[i] != '=') return std::nullopt;
    ++i;
    // In a quoted string a backslash skips the next byte, so \" does not close it; reaching the
    // end before the closing quote rejects the value.
    if (i < s.size() && s[i] == '"') {
      ++i;
      for (;;) {
        if (i >= s.size()) return std::nullopt;
        if (s[i] == '"') break;
        // A backslash as the last byte moves i past the end, which the check at the top of the
        // next round rejects.
        if (s[i] == '\\') ++i;
        ++i;
      }
      ++i;
    } else if (token().empty()) {
      return std::nullopt;
    }
  }
}

// Replaces the value of the first header with exactly this lower-case name, or appends one, so the
// header appears once.
void set_header(Response& res, std::string_view name, std::string_view value) {
  for (auto& h : res.headers) {
    if (h.name == name) {
      h.value = value;
      return;
    }
  }
  res.headers.push_back({name, value});
}

// An existing vary value is joined with kVary into a new string.
void append_vary(Response& res) {
  for (auto& h : res.headers) {
    if (h.name == "vary") {
      // hold keeps the joined string inside the answer, so the stored view stays valid after the
      // answer is returned.
      h.value = res.hold(std::string(h.value) + ", " + std::string(kVary));
      return;
    }
  }
  res.headers.push_back({"vary", kVary});
}

// Every answer passes through here: extension origins may read it.
Response with_cors(const RequestHead& req, Response res) {
  append_vary(res);
  const std::string_view* origin = first_header(req, "origin");
  // Only the first origin header counts. An extension origin is echoed back as the allowed origin;
  // any other origin gets no allow-origin header.
  if (origin && is_extension_origin(*origin)) {
    set_header(res, "access-control-allow-origin", *origin);
  }
  return res;
}

// No headers and an empty body; the transport adds the length.
Response status_response(unsigned status) {
  Response res;
  res.status = status;
  return res;
}

// `text` outlives the answer: a constant or the token.
Response text_response(unsigned status, std::string_view text) {
  // Stores the view without a copy, which is why `text` must outlive the answer.
  Response res = status_response(status);
  res.headers.push_back({"content-type", kTextPlain});
  res.body = text;
  return res;
}

// The string is moved into the answer's held list, so error descriptions built here stay valid
// when the answer moves.
Response text_response(unsigned status, std::string text) {
  Response res = status_response(status);
  res.headers.push_back({"content-type", kTextPlain});
  res.body = res.hold(std::move(text));
  return res;
}

// 405 names in allow the methods the path does take.
Response method_not_allowed(std::string_view allow) {
  Response res = status_response(405);
  res.headers.push_back({"allow", allow});
  return res;
}

std::string_view path_of(std::string_view target) {
  // absolute-form ("http://host/path") carries the path after the authority
  if (const auto scheme = target.find("://");
      scheme != std::string_view::npos && target.substr(0, scheme).find('/') == std::string_view::npos) {
    const auto slash = target.find('/', scheme + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  return target.substr(0, target.find_first_of("?#"));
}

// The token goes only to requests whose first origin header is an extension origin; the view
// refers to state.token, which outlives the answer.
Response handle_token(const IntakeState& state, const RequestHead& req) {
  const std::string_view* origin = first_header(req, "origin");
  if (origin && is_extension_origin(*origin)) return text_response(200, std::string_view(state.token));
  return status_response(403);
}

// Absent optional fields become JSON null, and ordered_json keeps the keys in the order html,
// source_url, source_title.
nlohmann::ordered_json event_payload(const ExtractPayload& p) {
  auto optional = [](const std::optional<std::string>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
  };
  return nlohmann::ordered_json{
      {"html", p.html},
      {"source_url", optional(p.source_url)},
      {"source_title", optional(p.source_title)},
  };
}

// Runs only after the body was read as a payload, so a malformed body gets 400 or 422 before the
// token is checked. Without an app the answer is still 200.
Response handle_extract(const IntakeState& state, const RequestHead& req, const ExtractPayload& payload) {
  const std::string_view* authorization = first_header(req, "authorization");
  if (!authorization || !is_authorized(*authorization, state.token)) return status_response(401);
  if (state.app) {
    state.app->show_and_focus("main");
    state.app->emit(std::string(kExtractEvent), event_payload(payload));
  }
  return status_response(200);
}

}  // namespace

// Only the scheme prefix is compared; nothing after it is checked.
bool is_extension_origin(std::string_view origin) {
  return origin.starts_with("chrome-extension://") || origin.starts_with("moz-extension://");
}

// The comparison ignores case and accepts a "+json" suffix after the last '+':
// "application/ld+json" passes, but "text/json" and "application/jsonx" fail.
bool is_json_content_type(std::string_view value) {
  if (!printable(value)) return false;
  const auto media = parse_media_type(value);
  if (!media || !ascii_iequals(media->type, "application")) return false;
  if (ascii_iequals(media->subtype, "json")) return true;
  const auto plus = media->subtype.rfind('+');
  return plus != std::string_view::npos && ascii_iequals(media->subtype.substr(plus + 1), "json");
}

// The scheme must be exactly "Bearer " with one space. A length mismatch returns before the byte
// loop.
bool is_authorized(std::string_view authorization, std::string_view token) {
  constexpr std::string_view kScheme = "Bearer ";
  if (!printable(authorization) || !authorization.starts_with(kScheme)) return false;
  const std::string_view given = authorization.substr(kScheme.size());
  if (given.size() != token.size()) return false;
  // every byte is looked at, so the time taken says nothing about where they differ
  unsigned char diff = 0;
  for (std::size_t i = 0; i < token.size(); ++i) {
    // Any differing byte leaves a set bit in diff, and no early exit is taken.
    diff |= static_cast<unsigned char>(given[i] ^ token[i]);
  }
  return diff == 0;
}

// Exact, case-sensitive comparison, so names must already be lower case. The pointer is valid as
// long as req's header vector is.
const std::string_view* first_header(const RequestHead& req, std::string_view name) {
  for (const auto& h : req.headers) {
    if (h.name == name) return &h.value;
  }
  return nullptr;
}

std::optional<Response> begin_request(const IntakeState& state, const RequestHead& req) {
  // Preflight is answered the same on every path, before the path is looked at.
  if (req.method == "OPTIONS") {
    Response res = status_response(200);
    res.headers.push_back({"access-control-allow-methods", "GET,POST,OPTIONS"});
    res.headers.push_back({"access-control-allow-headers", "*"});
    return with_cors(req, std::move(res));
  }
  const std::string_view path = path_of(req.target);
  if (path == "/token") {
    // HEAD gets the GET answer; the transport drops the body.
    if (req.method == "GET" || req.method == "HEAD") return with_cors(req, handle_token(state, req));
    return with_cors(req, method_not_allowed("GET,HEAD"));
  }
  if (path == "/extract") {
    if (req.method != "POST") return with_cors(req, method_not_allowed("POST"));
    const std::string_view* type = first_header(req, "content-type");
    // The type is checked before any body is read, so a wrong type gets 415 without the body being
    // taken in.
    if (!type || !is_json_content_type(*type)) {
      return with_cors(req,
                       text_response(415, std::string_view("Expected request with `Content-Type: application/json`")));
    }
    return std::nullopt;
  }
  return with_cors(req, status_response(404));
}

// Called only for POST /extract after the whole body, at most kBodyLimit bytes, was read.
Response finish_request(const IntakeState& state, const RequestHead& req, std::string_view body) {
  auto payload = read_extract_payload(body);
  if (!payload) {
    const PayloadError& e = payload.error();
    if (e.kind == PayloadError::Kind::Syntax) {
      return with_cors(req, text_response(400, "Failed to parse the request body as JSON: " + e.description));
    }
    return with_cors(req,
                     text_response(422, "Failed to deserialize the JSON body into the target type: " + e.description));
  }
  return with_cors(req, handle_extract(state, req, *payload));
}

// Sent when the declared or received body passes kBodyLimit.
Response body_too_large(const RequestHead& req) {
  return with_cors(req,
                   text_response(413, std::string_view("Failed to buffer the request body: length limit exceeded")));
}

// reason is the transport's error text, copied into the answer's held list.
Response body_unreadable(const RequestHead& req, std::string_view reason) {
  return with_cors(req, text_response(400, "Failed to buffer the request body: " + std::string(reason)));
}

}  // namespace lumeq::intake
