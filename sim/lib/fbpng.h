// The sandbox framebuffer (800 x 480 pixels of 4 bytes: blue, green, red, 0)
// as an RGB PNG, in memory or in a file. Used by zemshot and the panel viewer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace fbpng {

constexpr int kWidth = 800;
constexpr int kHeight = 480;
constexpr size_t kBytes = static_cast<size_t>(kWidth) * kHeight * 4;

// Encodes kBytes of framebuffer into out; false (with why) when libpng fails.
bool encode(const uint8_t* fb, std::vector<uint8_t>* out, std::string* why);
// Reads the framebuffer file (or DIR/dev/fb0 when path is a directory).
bool readFramebuffer(const std::string& path, std::vector<uint8_t>* fb, std::string* why);

}  // namespace fbpng
