/*
 * Checks the application context made by build_app_context: product identity and main window, the
 * updater endpoint, and the Content-Security-Policy header. It also checks which window and
 * content may call which service operation, which URLs each service may reach, and the
 * Brotli-compressed page assets. Every test reads one shared context through ctx(), and the asset
 * checks decompress each entry to compare it with its declared size.
 */
#include "core/app_context.h"

#include <brotli/decode.h>
#include <gtest/gtest.h>

#include <regex>

using lumeq::core::AppContext;
using lumeq::core::build_app_context;

namespace {

// The function-local static builds the context on first use, and every later test reuses that same
// object.
const AppContext& ctx() {
  static const AppContext c = build_app_context();
  return c;
}

// Sizes the buffer to the asset's declared uncompressed size. The decoder sets n to the number of
// bytes it wrote, and the resize stops a shorter result from keeping trailing zeros. A failed
// decode is reported, but the partial output is still returned.
std::string decompress(const lumeq::core::Asset& a) {
  std::string out(a.size, '\0');
  std::size_t n = out.size();
  EXPECT_EQ(BrotliDecoderDecompress(a.compressed_size, a.brotli, &n, reinterpret_cast<uint8_t*>(out.data())),
            BROTLI_DECODER_RESULT_SUCCESS);
  out.resize(n);
  return out;
}

}  // namespace

TEST(AppContext, IdentityAndWindow) {
  EXPECT_EQ(ctx().identity.product_name, "Lumeq");
  EXPECT_EQ(ctx().identity.version, "1.0.6");
  EXPECT_EQ(ctx().identity.identifier, "com.lumeq.app");
  EXPECT_EQ(ctx().identity.description, "Lumeq \u2014 interface layer between human and AI");
  EXPECT_TRUE(ctx().identity.authors.empty());
  EXPECT_EQ(ctx().window.label, "main");
  EXPECT_EQ(ctx().window.url, "index.html");
  EXPECT_EQ(ctx().window.title, "Lumeq");
  EXPECT_EQ(ctx().window.width, 1280);
  EXPECT_EQ(ctx().window.height, 860);
  EXPECT_EQ(ctx().sql_settings_json, "{}");
  ASSERT_EQ(ctx().updater.endpoints.size(), 1u);
  // The single update endpoint is built from maker_origin and must use https.
  EXPECT_EQ(ctx().updater.endpoints[0], ctx().maker_origin + "/api/lumeq/update-check");
  EXPECT_EQ(ctx().updater.endpoints[0].rfind("https://", 0), 0u);
  EXPECT_EQ(ctx().updater.pubkey.size(), 152u);
}

TEST(AppContext, ContentSecurityPolicyInOrder) {
  std::string hashes;
  for (const auto& h : ctx().script_hashes) {
    // A SHA-256 digest is 32 bytes, which base64 writes as 43 characters plus one '=' pad. The
    // token is wrapped in quotes and starts with sha256-.
    EXPECT_TRUE(std::regex_match(h, std::regex("'sha256-[A-Za-z0-9+/]{43}='"))) << h;
    hashes += " " + h;
  }
  // Hashes join script-src in the context's order, each after a space, so an empty list leaves
  // only 'self'.
  const std::string expected =
      "default-src 'self'; script-src 'self'" + hashes +
      "; style-src 'self' 'unsafe-inline'; img-src 'self' data: https:; connect-src 'self' "
      "https://api.anthropic.com https://api.openai.com https://generativelanguage.googleapis.com " +
      ctx().maker_origin +
      " http://localhost:11434 ws://localhost:1420 http://localhost:1420; object-src 'none'; base-uri 'self'; "
      "frame-ancestors 'none'";
  EXPECT_EQ(ctx().csp_header("/index.html"), expected);
  // The index page adds no hashes of its own, so its header holds only the shared ones.
  EXPECT_TRUE(ctx().page_script_hashes.at("/index.html").empty());
}

TEST(AppContext, GrantsForTheMainWindowAndLocalContentOnly) {
  struct Case {
    const char* window;
    bool local;
    const char* service;
    const char* op;
    bool allowed;
  };
  // Each denied row changes one field of an allowed grant: content that is not local, another
  // window, or an operation or service that is not granted.
  const Case cases[] = {
      {"main", true, "sql", "load", true},
      {"main", true, "sql", "execute", true},
      {"main", true, "sql", "select", true},
      {"main", true, "sql", "close", true},
      {"main", true, "dialog", "open", true},
      {"main", true, "dialog", "save", true},
      {"main", true, "dialog", "message", false},
      {"main", true, "fs", "read_text_file", true},
      {"main", true, "fs", "write_text_file", true},
      {"main", true, "fs", "remove", false},
      {"main", true, "http", "fetch", true},
      {"main", true, "http", "fetch_cancel_body", true},
      {"main", true, "opener", "open_url", true},
      {"main", true, "opener", "open_path", false},
      {"main", true, "updater", "download_and_install", true},
      {"main", true, "event", "emit_to", true},
      {"main", false, "sql", "load", false},
      {"other", true, "sql", "load", false},
      {"main", true, "shell", "execute", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ctx().allows(c.window, c.local, c.service, c.op), c.allowed)
        << c.window << " " << c.local << " " << c.service << "." << c.op;
}

TEST(AppContext, UrlScopes) {
  const std::string maker = ctx().maker_origin;
  struct Case {
    const char* service;
    std::string url;
    bool in_scope;
  };
  // HTTP scope needs the maker origin followed by a path. The bare origin, a lookalike host
  // suffix, the origin used as userinfo and any other API host are all out. The local model server
  // matches only over http, on its exact port, and with a path. The opener accepts web, mail and
  // phone schemes but not local files or script URLs, and sql has no URL scope.
  const Case cases[] = {
      {"http", maker + "/api/lumeq/install/confirm", true},
      {"http", maker + "/", true},
      {"http", maker, false},
      {"http", maker + ".evil.test/x", false},
      {"http", maker + "@evil.test/x", false},
      {"http", "https://api.openai.com/v1/chat", false},
      // The local model server is reached through the host, which sends no page origin.
      {"http", "http://localhost:11434/v1/chat/completions", true},
      {"http", "http://localhost:11434", false},
      {"http", "http://localhost:11435/v1/chat/completions", false},
      {"http", "http://localhost:11434.evil.test/v1", false},
      {"http", "https://localhost:11434/v1/chat/completions", false},
      {"opener", "https://example.org/a?b", true},
      {"opener", "http://example.org", true},
      {"opener", "mailto:someone@example.org", true},
      {"opener", "tel:+123", true},
      {"opener", "file:///etc/passwd", false},
      {"opener", "javascript:alert(1)", false},
      {"sql", "anything", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ctx().url_in_scope(c.service, c.url), c.in_scope) << c.service << " " << c.url;
}

TEST(AppContext, EmbeddedAssetsDecompressToThePage) {
  const auto* index = ctx().find_asset("/index.html");
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->mime, "text/html");
  std::string html = decompress(*index);
  EXPECT_NE(html.find("<html lang=\"en\">"), std::string::npos);
  EXPECT_NE(html.find("<div id=\"app\"></div>"), std::string::npos);
  EXPECT_TRUE(
      std::regex_search(html, std::regex("<script type=\"module\" crossorigin src=\"/assets/index-[^\"]+\\.js\">")));
  EXPECT_TRUE(
      std::regex_search(html, std::regex("<link rel=\"stylesheet\" crossorigin href=\"/assets/index-[^\"]+\\.css\">")));
  // Lookup needs the exact path with its leading slash, so near-miss names and relative paths
  // return nullptr.
  EXPECT_EQ(ctx().find_asset("/index.htm"), nullptr);
  EXPECT_EQ(ctx().find_asset("index.html"), nullptr);
  ASSERT_NE(ctx().find_asset("/favicon.png"), nullptr);
  EXPECT_EQ(ctx().find_asset("/favicon.png")->mime, "image/png");
  for (const auto& a : ctx().assets) {
    // Compressed data must stay less than 16 bytes above the original size, and each entry must
    // decompress to exactly its declared size.
    EXPECT_LT(a.compressed_size, a.size + 16) << a.path;
    EXPECT_EQ(decompress(a).size(), a.size) << a.path;
  }
}
