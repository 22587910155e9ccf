#include "rtc/Message.h"

namespace rtc {

message_ptr make_message(size_t size, Message::Type type, unsigned int stream) {
  auto message = std::make_shared<Message>(size, type);
  message->stream = stream;
  return message;
}

message_ptr make_message(binary&& data, Message::Type type, unsigned int stream, std::shared_ptr<FrameInfo> frameInfo) {
  auto message = std::make_shared<Message>(std::move(data), type);
  message->stream = stream;
  message->frameInfo = std::move(frameInfo);
  return message;
}

message_ptr make_message(const byte* data, size_t size, Message::Type type) {
  return std::make_shared<Message>(data, data + size, type);
}

message_ptr make_message_from_string(const std::string& text) {
  auto message = std::make_shared<Message>(text.size(), Message::String);
  for (size_t i = 0; i < text.size(); ++i) (*message)[i] = static_cast<byte>(text[i]);
  return message;
}

}  // namespace rtc
