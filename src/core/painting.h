// How the web view paints. Without a GPU render node, OpenGL runs on the
// software driver, and painting through it costs several times what painting
// on the CPU does (a large canvas's frames and first drawings most of all).
#pragma once

#include <string>

namespace lumeq::core {

// The variable WebKit reads to paint on the CPU.
inline constexpr const char* kCpuPaintingVariable = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";

// Whether the device folder (normally /dev/dri) holds a GPU render node.
bool has_render_node(const std::string& device_dir);

// Chooses CPU painting when there is no render node, unless the person set the
// variable themselves. Called before the web processes start, which inherit it.
void choose_painting(const std::string& device_dir = "/dev/dri");

}  // namespace lumeq::core
