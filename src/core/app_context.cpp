/*
 * Answers questions about the compiled context without changing it. find_asset binary-searches the
 * path-sorted asset list, and csp_header joins the directives. allows and url_in_scope check the
 * capability grants, url_in_scope through a local matcher in which '*' is the only wildcard. The
 * three text functions build the refusal messages.
 */
#include "core/app_context.h"

#include <algorithm>

namespace lumeq::core {

namespace {

// "*" matches any run of characters; everything else literally.
bool glob_match(std::string_view pattern, std::string_view text) {
  // Greedy matching with one backtrack point: star is the last '*' seen, and mark is where its run
  // began. On a mismatch, the star takes one more character. For "a*c" against "abbc", the 'b's
  // fail against 'c', so mark moves to 2, then 3, and then 'c' matches.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace

const Asset* AppContext::find_asset(std::string_view path) const {
  // The comparison needs assets sorted by path, and the exact-match check makes an absent path
  // return nullptr.
  auto it = std::lower_bound(assets.begin(), assets.end(), path,
                             [](const Asset& a, std::string_view p) { return a.path < p; });
  return it != assets.end() && it->path == path ? &*it : nullptr;
}

std::string AppContext::csp_header(std::string_view page_path) const {
  std::string out;
  for (const auto& [directive, sources] : csp) {
    if (!out.empty()) out += "; ";
    out += directive;
    for (const auto& s : sources) out += " " + s;
    // Hashes go only into a directive named exactly script-src, the global ones before the page's.
    // With no such directive, no hash appears.
    if (directive == "script-src") {
      for (const auto& h : script_hashes) out += " " + h;
      if (auto it = page_script_hashes.find(std::string(page_path)); it != page_script_hashes.end())
        for (const auto& h : it->second) out += " " + h;
    }
  }
  return out;
}

bool AppContext::allows(std::string_view window_label, bool local_content, std::string_view service,
                        std::string_view operation) const {
  // Every check must pass: content must be local when local_only is set, the window must be
  // listed, and one grant must name both the service and the operation. An empty grant list
  // refuses all calls.
  if (capability.local_only && !local_content) return false;
  if (std::find(capability.windows.begin(), capability.windows.end(), window_label) == capability.windows.end())
    return false;
  for (const auto& g : capability.grants)
    if (g.service == service && std::find(g.operations.begin(), g.operations.end(), operation) != g.operations.end())
      return true;
  return false;
}

bool AppContext::url_in_scope(std::string_view service, std::string_view url) const {
  for (const auto& g : capability.grants) {
    if (g.service != service) continue;
    for (const auto& scope : g.url_scopes)
      if (glob_match(scope, url)) return true;
  }
  return false;
}

std::string permission_denied_text(std::string_view service, std::string_view operation) {
  return std::string(service) + "." + std::string(operation) +
         " not allowed. Permissions associated with this command: none granted";
}

std::string scope_denied_text(std::string_view service, std::string_view url) {
  return "url not allowed on the configured scope of " + std::string(service) + ": " + std::string(url);
}

std::string path_denied_text(std::string_view service, std::string_view path) {
  return "path not allowed on the configured scope of " + std::string(service) + ": " + std::string(path);
}

}  // namespace lumeq::core
