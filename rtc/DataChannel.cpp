#include "rtc/DataChannel.h"

#include "rtc/detail/DataChannelImpl.h"

namespace rtc {

DataChannel::DataChannel(std::shared_ptr<detail::DataChannelImpl> impl) : Channel(impl->events), impl_(std::move(impl)) {}

DataChannel::~DataChannel() = default;

std::optional<uint16_t> DataChannel::stream() const { return impl_->stream; }
std::optional<uint16_t> DataChannel::id() const { return impl_->stream; }
std::string DataChannel::label() const { return impl_->label; }
std::string DataChannel::protocol() const { return impl_->protocol; }
Reliability DataChannel::reliability() const { return impl_->reliability; }

void DataChannel::close() { impl_->Close(); }
bool DataChannel::send(message_variant data) { return impl_->Send(std::move(data)); }
bool DataChannel::send(const byte* data, size_t size) { return impl_->Send(binary(data, data + size)); }
bool DataChannel::isOpen() const { return impl_->IsOpen(); }
bool DataChannel::isClosed() const { return impl_->IsClosed(); }
size_t DataChannel::maxMessageSize() const { return impl_->MaxMessageSize(); }
size_t DataChannel::bufferedAmount() const { return impl_->BufferedAmount(); }

}  // namespace rtc
