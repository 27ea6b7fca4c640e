// The compiled application context: everything fixed at build time. The data
// comes from app-config/app-config.json, generated into C++ by tools/gen_config.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumeq::core {

struct Identity {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string description;
  std::vector<std::string> authors;
};

struct WindowConfig {
  std::string label;
  std::string url;  // embedded page
  std::string title;
  int width = 0;
  int height = 0;
};

struct Asset {
  std::string_view path;
  const unsigned char* brotli = nullptr;  // compressed bytes in the program image
  std::size_t compressed_size = 0;
  std::size_t size = 0;  // decompressed
  std::string_view mime;
};

struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;  // Base64 of a two-line minisign public-key file
};

struct Grant {
  std::string service;
  std::vector<std::string> operations;
  std::vector<std::string> url_scopes;  // empty: no scope of its own
};

struct Capability {
  std::vector<std::string> windows;
  bool local_only = true;
  std::vector<Grant> grants;
};

struct AppContext {
  Identity identity;
  WindowConfig window;
  std::vector<std::pair<std::string, std::vector<std::string>>> csp;
  std::vector<std::string> script_hashes;  // added to script-src
  std::map<std::string, std::vector<std::string>> page_script_hashes;
  std::string sql_settings_json;  // "{}"
  UpdaterSettings updater;
  Capability capability;
  std::string maker_origin;  // https://... (build setting)
  std::string dev_url;
  std::vector<Asset> assets;  // sorted by path

  const Asset* find_asset(std::string_view path) const;
  // The Content-Security-Policy header for a served page.
  std::string csp_header(std::string_view page_path) const;
  // Whether the window may call this operation of this service.
  bool allows(std::string_view window_label, bool local_content, std::string_view service,
              std::string_view operation) const;
  // Whether a URL lies within the service's URL scopes ("*" matches any text).
  bool url_in_scope(std::string_view service, std::string_view url) const;
};

// Built from the generated configuration; throws only on a defect in the build.
AppContext build_app_context();

// The permission error of a refused call.
std::string permission_denied_text(std::string_view service, std::string_view operation);
std::string scope_denied_text(std::string_view service, std::string_view url);
std::string path_denied_text(std::string_view service, std::string_view path);

}  // namespace lumeq::core
