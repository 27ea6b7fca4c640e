// Transport of the intake server: the listener and its accept loop, HTTP/1.1
// over Beast and cleartext HTTP/2 (prior knowledge) over nghttp2. What is
// answered is decided in routes.cpp.
#include <nghttp2/nghttp2.h>
#include <sys/resource.h>

#include <atomic>
#include <algorithm>
#include <utility>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "intake/intake.h"
#include "intake/routes.h"

namespace lumeq::intake {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::awaitable;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// serve_connection compares this with the connection's first bytes; only a full match selects
// HTTP/2.
constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// What a connection's read buffer may hold before the parser takes it: a whole
// head, and a chunk-size line (with its extensions) that ends well before this.
constexpr std::size_t kReadBufferLimit = 64 * 1024;
// Streams of one HTTP/2 connection open at once.
constexpr std::uint32_t kMaxStreams = 100;

// Makes a co_await report failure through ec instead of throwing.
auto with_ec(error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

// True for any error in Beast's HTTP category, which means a parser error rather than a socket
// error; end_of_stream serves only to fetch that category.
bool is_http_error(const error_code& ec) {
  return ec.category() == http::make_error_code(http::error::end_of_stream).category();
}

// The texts of one request head in one buffer, kept from request to request of
// a connection so that a request in steady state allocates nothing.
class HeadStore {
 public:
  // Keeps the capacity of text_ and fields_, so later requests reuse it.
  void clear() {
    text_.clear();
    fields_.clear();
  }
  void set_method(std::string_view s) { method_ = put(s, false); }
  void set_target(std::string_view s) { target_ = put(s, false); }
  // Names are lower-cased as they are stored, so lookups such as first_header(req, "content-type")
  // match "Content-Type".
  void add(std::string_view name, std::string_view value) { fields_.push_back({put(name, true), put(value, false)}); }

  // Views into the buffer, good until the next change.
  const RequestHead& head() {
    // The views are rebuilt on each call, because appending to text_ may reallocate it; Spans are
    // offsets and survive that.
    head_.method = view(method_);
    head_.target = view(target_);
    head_.headers.clear();
    for (const auto& [name, value] : fields_) head_.headers.push_back({view(name), view(value)});
    return head_;
  }

 private:
  // An offset and a length into text_, not a pointer, so it stays valid when text_ grows.
  struct Span {
    std::size_t at = 0, size = 0;
  };
  // With text_ "GET", put("Host", true) returns {3, 4} and text_ becomes "GEThost".
  Span put(std::string_view s, bool lower) {
    const Span span{text_.size(), s.size()};
    text_.append(s);
    if (lower) {
      for (std::size_t i = span.at; i < text_.size(); ++i) {
        const char c = text_[i];
        if (c >= 'A' && c <= 'Z') text_[i] = static_cast<char>(c - 'A' + 'a');
      }
    }
    return span;
  }
  std::string_view view(Span span) const { return std::string_view(text_).substr(span.at, span.size); }

  std::string text_;
  Span method_, target_;
  std::vector<std::pair<Span, Span>> fields_;
  // Reused, so its header vector keeps its capacity.
  RequestHead head_;
};

// Only ASCII digits are accepted; a sign, space or comma gives nullopt, which is treated as no
// declared length, and an empty value gives 0. The guard stops before n * 10 + 9 could wrap: with
// n above (2^64 - 10) / 10 the value is rejected.
std::optional<std::uint64_t> declared_length(const RequestHead& req) {
  const std::string_view* v = first_header(req, "content-length");
  if (!v) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : *v) {
    if (c < '0' || c > '9' || n > (UINT64_MAX - 9) / 10) return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

// After an answer sent before the request's body was read: stop sending and
// take in what the client still sends for a moment, so that closing the
// socket does not reset the connection before the client has read the answer.
awaitable<void> close_gracefully(tcp::socket& sock) {
  error_code ec;
  // Sends the end of stream, so the client sees that the answer is complete.
  sock.shutdown(tcp::socket::shutdown_send, ec);
  // The handler holds its own copy of the flag, so if it runs after the drain has ended it does
  // not touch the socket.
  auto alive = std::make_shared<bool>(true);
  asio::steady_timer timer(sock.get_executor(), std::chrono::seconds(1));
  timer.async_wait([alive, &sock](error_code e) {
    // After one second the pending read is cancelled, which ends the drain; e is reused to receive
    // cancel's error.
    if (!e && *alive) sock.cancel(e);
  });
  std::array<char, 16384> scratch;
  std::size_t drained = 0;
  // At most 4 * kBodyLimit, or 8,388,608 bytes, is read and thrown away; end of stream, an error
  // or the timer end it sooner.
  while (drained < 4 * kBodyLimit) {
    const std::size_t n = co_await sock.async_read_some(asio::buffer(scratch), with_ec(ec));
    if (ec) break;
    drained += n;
  }
  *alive = false;
  timer.cancel();
  sock.close(ec);
}

// ---------------------------------------------------------------- HTTP/1.1

// Beast's parser over the connection's own storage: the head goes into a
// HeadStore, the body into a string, both kept from request to request.
class RequestReader : public http::basic_parser<true> {
 public:
  // The storage is cleared on each construction, so each request starts empty but keeps the
  // capacity of earlier ones.
  RequestReader(HeadStore& head, std::string& body) : head_(head), body_(body) {
    head_.clear();
    body_.clear();
  }
  // Beast reports 10 for HTTP/1.0 and 11 for HTTP/1.1.
  unsigned version() const { return version_; }

 private:
  // Copied into the store because the parser's views point into the read buffer, which is consumed
  // as parsing goes on.
  void on_request_impl(http::verb, boost::beast::string_view method, boost::beast::string_view target, int version,
                       error_code&) override {
    head_.set_method(std::string_view(method.data(), method.size()));
    head_.set_target(std::string_view(target.data(), target.size()));
    version_ = static_cast<unsigned>(version);
  }
  // Never called, because this is a request parser.
  void on_response_impl(int, boost::beast::string_view, int, error_code&) override {}
  // Fields that arrive after on_header_impl are trailers and are dropped.
  void on_field_impl(http::field, boost::beast::string_view name, boost::beast::string_view value,
                     error_code&) override {
    // the trailer of a chunked body is not part of the head
    if (in_head_) head_.add(std::string_view(name.data(), name.size()), std::string_view(value.data(), value.size()));
  }
  // Marks the end of the head; any later field is a trailer.
  void on_header_impl(error_code&) override { in_head_ = false; }
  // A declared length too large for a string fails with buffer_overflow; otherwise the string
  // reserves it, so appends do not reallocate.
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code& ec) override {
    if (length && *length > body_.max_size()) {
      ec = http::error::buffer_overflow;
      return;
    }
    if (length) body_.reserve(static_cast<std::size_t>(*length));
  }
  // Plain and chunked bodies both collect into the same string; chunk extensions are ignored.
  std::size_t on_body_impl(boost::beast::string_view data, error_code&) override {
    body_.append(data.data(), data.size());
    return data.size();
  }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view data, error_code&) override {
    body_.append(data.data(), data.size());
    return data.size();
  }
  void on_finish_impl(error_code&) override {}

  HeadStore& head_;
  std::string& body_;
  // Until on_request_impl runs, HTTP/1.1 is assumed.
  unsigned version_ = 11;
  bool in_head_ = true;
};

// Only the first header of that name is searched as a comma-separated token list.
bool has_token(const RequestHead& req, std::string_view name, std::string_view token) {
  const std::string_view* value = first_header(req, name);
  return value && http::token_list(boost::beast::string_view(value->data(), value->size()))
                      .exists(boost::beast::string_view(token.data(), token.size()));
}

// As a message would say it: by the first "connection" header.
bool keeps_alive(const RequestHead& req, unsigned version) {
  // HTTP/1.0 closes unless the client asks for keep-alive; HTTP/1.1 stays open unless it asks for
  // close.
  return version < 11 ? has_token(req, "connection", "keep-alive") : !has_token(req, "connection", "close");
}

// Digits are written backwards into 20 bytes, enough for the largest 64-bit value. The do-while
// makes 0 write "0"; 413 writes '3', '1', '4' from the end and appends "413".
void append_number(std::string& out, std::uint64_t n) {
  char digits[20];
  char* end = digits + sizeof digits;
  char* p = end;
  do {
    *--p = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n != 0);
  out.append(p, end);
}

// The version is two digits: 11 gives "1.1" and 10 gives "1.0". The reason phrase comes from
// Beast, for example "Not Found" for 404.
void append_status_line(std::string& out, unsigned version, unsigned status) {
  out += "HTTP/";
  out += static_cast<char>('0' + version / 10);
  out += '.';
  out += static_cast<char>('0' + version % 10);
  out += ' ';
  append_number(out, status);
  out += ' ';
  const auto reason = http::obsolete_reason(http::int_to_status(status));
  out.append(reason.data(), reason.size());
  out += "\r\n";
}

// The answer as one block of bytes, written by one call: the status line, the
// answer's headers in order, its length, the connection's fate, the body.
void serialize(std::string& out, const Response& res, bool head_only, unsigned version, bool keep_alive) {
  out.clear();
  append_status_line(out, version, res.status);
  for (const auto& h : res.headers) {
    out += h.name;
    out += ": ";
    out += h.value;
    out += "\r\n";
  }
  // The length is always written, even for HEAD, so a HEAD answer reports the size of the body it
  // leaves out.
  out += "Content-Length: ";
  append_number(out, res.body.size());
  out += "\r\n";
  // A Connection header is written only when the wish differs from the version's default.
  if (version < 11 && keep_alive) out += "Connection: keep-alive\r\n";
  if (version >= 11 && !keep_alive) out += "Connection: close\r\n";
  out += "\r\n";
  if (!head_only) out += res.body;
}

// Returns false when the write fails, so the caller stops serving the connection.
awaitable<bool> write_http1(tcp::socket& sock, std::string& out, const Response& res, bool head_only, unsigned version,
                            bool keep_alive) {
  serialize(out, res, head_only, version, keep_alive);
  error_code ec;
  co_await asio::async_write(sock, asio::buffer(out), with_ec(ec));
  co_return !ec;
}

// buf may already hold bytes read while looking for the HTTP/2 preface. store, body and out are
// reused across all requests on the connection.
awaitable<void> serve_http1(tcp::socket& sock, boost::beast::flat_buffer& buf, const IntakeState& state) {
  HeadStore store;
  std::string body;
  std::string out;
  for (;;) {
    RequestReader parser(store, body);
    parser.header_limit(static_cast<std::uint32_t>(kHeaderLimit));
    // With no limit on the body while the head is read, a large declared length is not rejected
    // before the route decides; the limit becomes kBodyLimit before the body is read.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());  // the route decides, after the head
    error_code ec;
    co_await http::async_read_header(sock, buf, parser, with_ec(ec));
    if (ec) {
      // Only parser errors are answered: 431 when the head passes kHeaderLimit, else 400. A close
      // between requests, a close in mid-head and socket errors end the connection without an
      // answer. The version is not known, so the answer is HTTP/1.1 with close.
      if (is_http_error(ec) && ec != http::error::end_of_stream && ec != http::error::partial_message) {
        Response res;
        res.status = ec == http::error::header_limit ? 431u : 400u;
        if (co_await write_http1(sock, out, res, false, 11, false)) {
          co_await close_gracefully(sock);
        }
      }
      co_return;
    }
    const RequestHead& head = store.head();
    const unsigned version = parser.version();
    const bool head_only = head.method == "HEAD";

    Response res;
    bool body_left = false;
    // If the head was answered while body bytes are still expected, the connection cannot be kept
    // alive: the unread body would be parsed as the next request.
    if (auto answer = begin_request(state, head)) {
      res = std::move(*answer);
      body_left = !parser.is_done();
    } else if (auto length = declared_length(head); length && *length > kBodyLimit) {
      res = body_too_large(head);
      body_left = true;
    } else {
      const std::string_view* expect = first_header(head, "expect");
      // "100-continue" is sent only when the body is about to be read, so a client that waits for
      // it never sends a body the route refuses.
      if (version >= 11 && expect &&
          boost::beast::iequals(boost::beast::string_view(expect->data(), expect->size()), "100-continue")) {
        out.clear();
        append_status_line(out, version, 100);
        out += "\r\n";
        co_await asio::async_write(sock, asio::buffer(out), with_ec(ec));
        if (ec) co_return;
      }
      parser.body_limit(kBodyLimit);
      co_await http::async_read(sock, buf, parser, with_ec(ec));
      // A chunked body or an understated length that grows past the limit ends here.
      if (ec == http::error::body_limit) {
        res = body_too_large(head);
        body_left = true;
      } else if (ec) {
        // A broken connection leaves nobody to answer; a broken body encoding does.
        if (!is_http_error(ec) || ec == http::error::partial_message) {
          co_return;
        }
        res = body_unreadable(head, ec.message());
        body_left = true;
      } else {
        res = finish_request(state, head, body);
      }
    }
    // An unread body always closes the connection, whatever the client asked for.
    const bool keep_alive = keeps_alive(head, version) && !body_left;
    if (!co_await write_http1(sock, out, res, head_only, version, keep_alive)) co_return;
    if (!keep_alive) {
      // The drain runs only when part of a body may still be on its way.
      if (body_left) co_await close_gracefully(sock);
      co_return;
    }
  }
}

// ---------------------------------------------------------------- HTTP/2

class Http2Connection {
 public:
  // The state is held by reference and must outlive the connection.
  explicit Http2Connection(const IntakeState& state) : state_(state) {}
  Http2Connection(const Http2Connection&) = delete;
  Http2Connection& operator=(const Http2Connection&) = delete;
  // The session exists only if start created it.
  ~Http2Connection() {
    if (session_) nghttp2_session_del(session_);
  }

  // Passes this as user_data to every callback, which is why copying is deleted. It also queues
  // SETTINGS with 100 concurrent streams and a header list size of 8192, which the first
  // take_output sends.
  bool start() {
    nghttp2_session_callbacks* cb = nullptr;
    if (nghttp2_session_callbacks_new(&cb) != 0) return false;
    nghttp2_session_callbacks_set_on_begin_headers_callback(cb, &on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(cb, &on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, &on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, &on_data_chunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, &on_stream_close);
    const int rv = nghttp2_session_server_new(&session_, cb, this);
    // The session holds its own copy of the callbacks, so they can be freed here.
    nghttp2_session_callbacks_del(cb);
    if (rv != 0) return false;
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxStreams},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(kHeaderLimit)},
    };
    return nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) == 0;
  }

  // False when the connection must end (after sending what is queued).
  bool receive(const void* data, std::size_t len) {
    const auto rv = nghttp2_session_mem_recv(session_, static_cast<const std::uint8_t*>(data), len);
    // Callbacks run inside mem_recv. A negative result is a connection-level failure; frames
    // already queued, such as GOAWAY, are still sent.
    return rv >= 0;
  }

  // Gathers every frame the session has queued, including answer bodies pulled through read_body,
  // until mem_send returns 0.
  std::string take_output() {
    std::string out;
    for (;;) {
      const std::uint8_t* data = nullptr;
      const auto n = nghttp2_session_mem_send(session_, &data);
      if (n <= 0) break;
      out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    return out;
  }

  // Both are false once the session has finished, for example after GOAWAY.
  bool wants_io() const { return nghttp2_session_want_read(session_) || nghttp2_session_want_write(session_); }

 private:
  // One per open stream, erased in on_stream_close. std::map nodes never move, so Stream pointers
  // and the views into store stay valid while other streams come and go.
  struct Stream {
    HeadStore store;
    // Points into this stream's own store.
    const RequestHead* head = nullptr;  // once the head is complete
    std::size_t header_bytes = 0;       // decoded so far, as HTTP/2 counts a header list
    std::string body;
    bool reading_body = false;
    bool answered = false;
    // read_body copies from out, starting at sent.
    std::string out;
    std::size_t sent = 0;
  };

  static Http2Connection& self(void* user_data) { return *static_cast<Http2Connection*>(user_data); }

  Stream* find(std::int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : &it->second;
  }

  // A Stream is created only for request HEADERS; trailer HEADERS create none.
  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      self(user_data).streams_[frame->hd.stream_id];
    }
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user_data) {
    // Trailer fields are ignored.
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    Stream* st = self(user_data).find(frame->hd.stream_id);
    if (!st) return 0;
    // References into the compression table decode to far more than was sent:
    // the stream is refused before its fields outgrow the head's limit.
    st->header_bytes += namelen + valuelen + 32;
    // Temporal callback failure resets only this stream, not the connection. Each field counts its
    // name, value and 32, so 100 fields of 50 bytes each count 8,200, which is over 8,192.
    if (st->header_bytes > kHeaderLimit) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    const std::string_view n(reinterpret_cast<const char*>(name), namelen);
    const std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    // :method and :path become the method and target; other pseudo-headers such as :authority are
    // dropped.
    if (n == ":method") {
      st->store.set_method(v);
    } else if (n == ":path") {
      st->store.set_target(v);
    } else if (!n.starts_with(':')) {
      st->store.add(n, v);
    }
    return 0;
  }

  // A HEADERS frame with END_STREAM runs head_complete and then body_complete, so a POST without
  // DATA is finished with an empty body, while a GET was already answered and body_complete
  // returns.
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    auto& conn = self(user_data);
    const std::int32_t id = frame->hd.stream_id;
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      conn.head_complete(id);
    }
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      conn.body_complete(id);
    }
    return 0;
  }

  // Data is ignored before the head is complete, when no body is wanted, or after an answer.
  // Crossing the limit answers 413 once; later chunks are dropped.
  static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len,
                           void* user_data) {
    auto& conn = self(user_data);
    Stream* st = conn.find(id);
    if (!st || !st->reading_body || st->answered) return 0;
    if (st->body.size() + len > kBodyLimit) {
      st->reading_body = false;
      conn.answer(id, *st, body_too_large(*st->head));
      return 0;
    }
    st->body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  static int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* user_data) {
    self(user_data).streams_.erase(id);
    return 0;
  }

  // Copies at most `length` bytes per call. With out at 20,000 bytes and length 16,384, the first
  // call gives 16,384 and the second 3,616 with EOF.
  static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length, std::uint32_t* flags,
                           nghttp2_data_source* source, void*) {
    auto* st = static_cast<Stream*>(source->ptr);
    const std::size_t n = std::min(length, st->out.size() - st->sent);
    std::memcpy(buf, st->out.data() + st->sent, n);
    st->sent += n;
    if (st->sent == st->out.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  // The same order as HTTP/1.1: the route's answer, then the declared length, then reading the
  // body.
  void head_complete(std::int32_t id) {
    Stream* st = find(id);
    if (!st) return;
    st->head = &st->store.head();
    if (auto res = begin_request(state_, *st->head)) {
      answer(id, *st, std::move(*res));
    } else if (auto length = declared_length(*st->head); length && *length > kBodyLimit) {
      answer(id, *st, body_too_large(*st->head));
    } else {
      st->reading_body = true;
    }
  }

  void body_complete(std::int32_t id) {
    Stream* st = find(id);
    if (!st || !st->reading_body || st->answered) return;
    st->reading_body = false;
    answer(id, *st, finish_request(state_, *st->head, st->body));
    // Assigning an empty string frees the body's memory, which clear would keep.
    st->body = std::string();
  }

  void answer(std::int32_t id, Stream& st, Response res) {
    st.answered = true;
    const bool head_only = st.head->method == "HEAD";
    // The body is copied into the stream, because res and its held texts end with this call.
    st.out = std::string(res.body);
    const std::string status = std::to_string(res.status);
    const std::string length = std::to_string(st.out.size());
    std::vector<nghttp2_nv> nv;
    auto add = [&nv](std::string_view name, std::string_view value) {
      nv.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NONE});
    };
    add(":status", status);
    for (const auto& h : res.headers) add(h.name, h.value);
    add("content-length", length);
    nghttp2_data_provider provider{};
    provider.source.ptr = &st;
    provider.read_callback = &read_body;
    // An empty body or a HEAD request sends no provider, so the HEADERS frame ends the stream
    // while content-length still reports the body size.
    const bool with_body = !head_only && !st.out.empty();
    nghttp2_submit_response(session_, id, nv.data(), nv.size(), with_body ? &provider : nullptr);
  }

  const IntakeState& state_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, Stream> streams_;
};

// The bytes already in buf, starting with the preface, are fed to the session first. Each round
// sends what is queued before stopping, so a final GOAWAY still goes out, and then reads more.
awaitable<void> serve_http2(tcp::socket& sock, boost::beast::flat_buffer& buf, const IntakeState& state) {
  Http2Connection conn(state);
  if (!conn.start()) co_return;
  bool open = conn.receive(buf.data().data(), buf.size());
  buf.consume(buf.size());
  std::array<char, 16384> incoming;
  error_code ec;
  for (;;) {
    const std::string out = conn.take_output();
    if (!out.empty()) {
      co_await asio::async_write(sock, asio::buffer(out), with_ec(ec));
      if (ec) co_return;
    }
    if (!open || !conn.wants_io()) co_return;
    const std::size_t n = co_await sock.async_read_some(asio::buffer(incoming), with_ec(ec));
    if (ec) co_return;
    open = conn.receive(incoming.data(), n);
  }
}

// ---------------------------------------------------------------- connections

awaitable<void> serve_connection(tcp::socket sock, std::shared_ptr<const IntakeState> state) {
  try {
    // The buffer can hold at most kReadBufferLimit bytes.
    boost::beast::flat_buffer buf(kReadBufferLimit);
    // Prior knowledge: an HTTP/2 client opens with the connection preface.
    for (;;) {
      // The bytes read so far are compared with the preface: the first differing byte selects
      // HTTP/1.1, as 'G' in "GET" does, and a full 24-byte match selects HTTP/2. Otherwise more is
      // read, and whatever was read stays in buf for the chosen server.
      const std::string_view got(static_cast<const char*>(buf.data().data()), buf.size());
      const std::size_t common = std::min(got.size(), kPreface.size());
      if (got.substr(0, common) != kPreface.substr(0, common)) {
        co_await serve_http1(sock, buf, *state);
        co_return;
      }
      if (got.size() >= kPreface.size()) {
        co_await serve_http2(sock, buf, *state);
        co_return;
      }
      error_code ec;
      const std::size_t n = co_await sock.async_read_some(buf.prepare(4096), with_ec(ec));
      if (ec) co_return;
      buf.commit(n);
    }
  } catch (const std::exception&) {
    // out of memory and the like: only this connection ends
  }
}

// These failures belong to one connection that ended before it was accepted, so the loop accepts
// again at once.
bool skipped_accept_error(const error_code& ec) {
  return ec == asio::error::connection_refused || ec == asio::error::connection_reset ||
         ec == asio::error::connection_aborted;
}

// Connections served at once: half the open-file limit at most, so that
// clients holding connections never take the descriptors the rest of the
// program needs. Past it a new connection is closed at once.
std::size_t connection_cap() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 4096;
  return std::clamp<std::size_t>(static_cast<std::size_t>(limit.rlim_cur) / 2, 16, 4096);
}

awaitable<void> accept_loop(tcp::acceptor acceptor, std::shared_ptr<const IntakeState> state,
                            std::vector<asio::any_io_executor> loops) {
  const std::size_t cap = connection_cap();
  // Shared and atomic because the completion handlers that decrement it may run on other loops'
  // threads.
  auto open = std::make_shared<std::atomic<std::size_t>>(0);
  std::size_t turn = 0;
  for (;;) {
    // Without loops, each connection gets its own strand on the acceptor's executor; with loops,
    // the loops are taken in turn.
    tcp::socket sock(loops.empty() ? asio::any_io_executor(asio::make_strand(acceptor.get_executor()))
                                   : loops[turn++ % loops.size()]);
    error_code ec;
    co_await acceptor.async_accept(sock, with_ec(ec));
    if (ec) {
      // Out of descriptors (or another passing failure): wait, then accept again.
      if (!skipped_accept_error(ec)) {
        // Other failures pause for one second before accepting again, for example when descriptors
        // run out.
        asio::steady_timer pause(acceptor.get_executor(), std::chrono::seconds(1));
        co_await pause.async_wait(with_ec(ec));
      }
      continue;
    }
    // Past the cap, the connection is closed without any answer.
    if (open->load() >= cap) {
      sock.close(ec);
      continue;
    }
    sock.set_option(tcp::no_delay(true), ec);
    auto executor = sock.get_executor();
    // The counter is raised before spawning and lowered in the completion handler, which runs
    // whether serve_connection returns or throws.
    ++*open;
    asio::co_spawn(executor, serve_connection(std::move(sock), state), [open](std::exception_ptr) { --*open; });
  }
}

}  // namespace

struct IntakeServer::Impl {
  tcp::acceptor acceptor;
  std::shared_ptr<const IntakeState> state;
  std::vector<asio::any_io_executor> loops;
};

IntakeServer::IntakeServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
IntakeServer::IntakeServer(IntakeServer&&) noexcept = default;
IntakeServer& IntakeServer::operator=(IntakeServer&&) noexcept = default;
IntakeServer::~IntakeServer() = default;

Result<IntakeServer, std::string> IntakeServer::bind(const asio::any_io_executor& executor, IntakeState state,
                                                     const ListenAddress& at) {
  error_code ec;
  const auto address = asio::ip::make_address_v4(at.host, ec);
  if (ec) return fail(ec.message());
  if (!address.is_loopback()) {
    return fail(boost::system::errc::make_error_code(boost::system::errc::address_not_available).message());
  }
  tcp::acceptor acceptor(executor);
  const tcp::endpoint endpoint(address, at.port);
  // Address reuse as usual on this system: a restart binds again while old
  // connections linger; a port held by a listener still refuses.
  if (acceptor.open(endpoint.protocol(), ec) || acceptor.set_option(tcp::acceptor::reuse_address(true), ec) ||
      acceptor.bind(endpoint, ec) || acceptor.listen(128, ec) || acceptor.non_blocking(true, ec)) {
    return fail(ec.message());
  }
  auto impl =
      std::make_unique<Impl>(Impl{std::move(acceptor), std::make_shared<const IntakeState>(std::move(state)), {}});
  return IntakeServer(std::move(impl));
}

// Binds on the first loop's executor and keeps all the loops, so accepted connections are spread
// over them.
Result<IntakeServer, std::string> IntakeServer::bind(const EventLoops& loops, IntakeState state,
                                                     const ListenAddress& at) {
  auto server = bind(loops.executors().front(), std::move(state), at);
  if (server) server->impl_->loops = loops.executors();
  return server;
}

// With port 0 in ListenAddress, this reports the port the system chose.
std::uint16_t IntakeServer::port() const {
  error_code ec;
  return impl_->acceptor.local_endpoint(ec).port();
}

// Callable only on an rvalue. It moves the acceptor, state and loops into the accept loop, then
// empties the server. A message is printed only if the accept loop ends by an exception.
void IntakeServer::serve() && {
  auto executor = impl_->acceptor.get_executor();
  asio::co_spawn(executor, accept_loop(std::move(impl_->acceptor), std::move(impl_->state), std::move(impl_->loops)),
                 [](std::exception_ptr failure) {
                   if (!failure) return;
                   std::string text = "unknown error";
                   try {
                     std::rethrow_exception(failure);
                   } catch (const std::exception& e) {
                     text = e.what();
                   } catch (...) {
                   }
                   const std::string line = "[lumeq] http server error: " + text + "\n";
                   std::fputs(line.c_str(), stderr);
                   std::fflush(stderr);
                 });
  impl_.reset();
}

namespace {

// Serves both an executor and a set of loops; a bind failure is printed and nothing is served.
template <class Where>
void bind_and_serve(IntakeState state, const Where& where, const ListenAddress& at) {
  auto server = IntakeServer::bind(where, std::move(state), at);
  if (!server) {
    const std::string line = "[lumeq] failed to bind port " + std::to_string(at.port) + ": " + server.error() + "\n";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
    return;
  }
  std::move(*server).serve();
}

}  // namespace

void run_intake_server(IntakeState state, const asio::any_io_executor& executor, const ListenAddress& at) {
  bind_and_serve(std::move(state), executor, at);
}

void run_intake_server(IntakeState state, const EventLoops& loops, const ListenAddress& at) {
  bind_and_serve(std::move(state), loops, at);
}

}  // namespace lumeq::intake
