#include "rtc/DataChannel.h"

#include "rtc/PeerConnectionCore.h"

namespace rtc {

DataChannel::DataChannel(std::weak_ptr<detail::PeerConnectionCore> core, uint16_t stream, std::string label,
                         std::string protocol, Reliability reliability)
    : core_(std::move(core)),
      stream_(stream),
      label_(std::move(label)),
      protocol_(std::move(protocol)),
      reliability_(reliability) {}

DataChannel::~DataChannel() = default;

void DataChannel::close() {
  if (closed_.exchange(true)) return;
  if (auto core = core_.lock()) core->CloseDataChannel(stream_);
  triggerClosed();
}

bool DataChannel::send(message_variant data) {
  if (!isOpen()) return false;
  const size_t size = std::visit([](const auto& d) { return d.size(); }, data);
  auto core = core_.lock();
  if (!core || size > core->RemoteMaxMessageSize()) return false;
  return core->SendData(stream_, std::move(data), reliability_.unordered);
}

bool DataChannel::send(const byte* data, size_t size) { return send(binary(data, data + size)); }

size_t DataChannel::maxMessageSize() const {
  auto core = core_.lock();
  return core ? core->RemoteMaxMessageSize() : 0;
}

size_t DataChannel::bufferedAmount() const {
  if (closed_) return 0;
  auto core = core_.lock();
  return core ? core->BufferedAmount(stream_) : 0;
}

void DataChannel::triggerOpenFromCore() {
  if (closed_ || open_.exchange(true)) return;
  triggerOpen();
}

void DataChannel::closeFromCore() {
  if (closed_.exchange(true)) return;
  triggerClosed();
}

void DataChannel::incomingFromCore(message_variant data) {
  if (closed_) return;
  triggerMessage(std::move(data));
}

void DataChannel::setBufferedAmountFromCore(size_t amount) {
  const size_t previous = buffered_.exchange(amount);
  triggerBufferedAmount(previous, amount);
}

}  // namespace rtc
