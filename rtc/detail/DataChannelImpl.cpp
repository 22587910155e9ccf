/*
 * Links one data channel to its connection core. Sends and queries go down through a weak pointer
 * and fail or give 0 once the core is gone; opening, closing and data come up and are passed on as
 * events.
 */
#include "rtc/detail/DataChannelImpl.h"

#include "rtc/detail/PeerConnectionCore.h"

namespace rtc::detail {

DataChannelImpl::DataChannelImpl(std::weak_ptr<PeerConnectionCore> core, uint16_t stream, std::string label,
                                 std::string protocol, Reliability reliability)
    : stream(stream),
      label(std::move(label)),
      protocol(std::move(protocol)),
      reliability(reliability),
      core_(std::move(core)) {}

void DataChannelImpl::Close() {
  // The exchange lets only the first close through, whichever side starts it, so the closed event
  // fires once.
  if (closed_.exchange(true)) return;
  if (auto core = core_.lock()) core->CloseDataChannel(stream);
  events->Closed();
}

bool DataChannelImpl::Send(message_variant data) {
  if (!IsOpen()) return false;
  const size_t size = std::visit([](const auto& d) { return d.size(); }, data);
  auto core = core_.lock();
  if (!core || size > core->RemoteMaxMessageSize()) return false;
  return core->SendData(stream, std::move(data), reliability.unordered);
}

size_t DataChannelImpl::MaxMessageSize() const {
  auto core = core_.lock();
  return core ? core->RemoteMaxMessageSize() : 0;
}

size_t DataChannelImpl::BufferedAmount() const {
  if (closed_) return 0;
  auto core = core_.lock();
  return core ? core->BufferedAmount(stream) : 0;
}

void DataChannelImpl::Open() {
  // A closed channel cannot open any more, and a repeated open fires no second event.
  if (closed_ || open_.exchange(true)) return;
  events->Open();
}

void DataChannelImpl::CloseFromCore() {
  // Unlike Close(), this does not call back into the core.
  if (closed_.exchange(true)) return;
  events->Closed();
}

void DataChannelImpl::Incoming(message_variant data) {
  if (closed_) return;
  events->Message(std::move(data));
}

void DataChannelImpl::SetBufferedAmount(size_t amount) {
  // The exchange returns the old amount, which the threshold check needs to detect a crossing.
  const size_t previous = buffered_.exchange(amount);
  events->BufferedAmount(previous, amount);
}

}  // namespace rtc::detail
