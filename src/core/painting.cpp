/*
 * Scans the device folder for an entry whose name begins with "renderD". When there is none, or
 * the folder cannot be opened, it sets the CPU-painting variable, but only if the variable is not
 * already set.
 */
#include "core/painting.h"

#include <glib.h>

#include <cstring>

namespace lumeq::core {

bool has_render_node(const std::string& device_dir) {
  GDir* dir = g_dir_open(device_dir.c_str(), 0, nullptr);
  if (!dir) return false;
  bool found = false;
  while (const char* name = g_dir_read_name(dir)) {
    if (std::strncmp(name, "renderD", 7) == 0) {
      found = true;
      break;
    }
  }
  g_dir_close(dir);
  return found;
}

void choose_painting(const std::string& device_dir) {
  if (g_getenv(kCpuPaintingVariable) != nullptr) return;
  if (!has_render_node(device_dir)) g_setenv(kCpuPaintingVariable, "1", FALSE);
}

}  // namespace lumeq::core
