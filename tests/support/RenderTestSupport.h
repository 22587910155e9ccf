#pragma once
// Helpers for the render tests: small PNG files made without any image
// library, and a capture of the log lines written meanwhile.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace ZolmarenScreen::Testing {

// A valid PNG (8-bit RGBA, stored deflate blocks) of straight-alpha RGBA
// pixels, rows top to bottom.
std::vector<uint8_t> MakeTestPng(uint32_t width, uint32_t height, const std::vector<uint8_t>& rgba);
// A PNG of one colour.
std::vector<uint8_t> MakeSolidPng(uint32_t width, uint32_t height, uint8_t r, uint8_t g, uint8_t b, uint8_t a);
// A PNG whose header claims `width` x `height` but whose image data is only
// a few bytes: decoding it fully would need the whole claimed image.
std::vector<uint8_t> MakeOversizedHeaderPng(uint32_t width, uint32_t height);

// Collects every log line written while it exists (through the system log).
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  size_t Count(const std::string& fragment) const;
  std::vector<std::string> Lines() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace ZolmarenScreen::Testing
