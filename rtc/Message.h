#pragma once
// Messages that move through tracks, data channels and media-handler chains.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace rtc {

using byte = std::byte;
using binary = std::vector<byte>;

// What a video frame carries besides its bytes.
struct FrameInfo {
  FrameInfo(uint32_t timestamp) : timestamp(timestamp) {}  // NOLINT: as callers write it
  uint32_t timestamp = 0;  // RTP timestamp (90 kHz for video)
  uint8_t payloadType = 0;
};

struct Message : binary {
  enum Type { Binary, String, Control, Reset };

  Message(size_t size, Type type = Binary) : binary(size), type(type) {}
  template <typename Iterator>
  Message(Iterator begin, Iterator end, Type type = Binary) : binary(begin, end), type(type) {}
  Message(binary&& data, Type type = Binary) : binary(std::move(data)), type(type) {}

  Type type;
  unsigned int stream = 0;  // data-channel stream id
  std::shared_ptr<FrameInfo> frameInfo;
};

using message_ptr = std::shared_ptr<Message>;
using message_vector = std::vector<message_ptr>;
using message_callback = std::function<void(message_ptr message)>;

message_ptr make_message(size_t size, Message::Type type = Message::Binary, unsigned int stream = 0);
message_ptr make_message(binary&& data, Message::Type type = Message::Binary, unsigned int stream = 0,
                         std::shared_ptr<FrameInfo> frameInfo = nullptr);
message_ptr make_message(const byte* data, size_t size, Message::Type type = Message::Binary);
message_ptr make_message_from_string(const std::string& text);

}  // namespace rtc
