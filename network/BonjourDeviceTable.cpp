// The device table update: where a resolved service becomes a row.

#include "network/BonjourDiscoveryManagerImpl.h"

namespace ZolmarenScreen::Network {

// Resolutions do not reach the table yet; the table is kept as it is.
void BonjourDiscoveryManagerImpl::UpdateBonjourDevice(const std::string&, const Platform::DnsSdTxtDictionary&,
                                                      const std::vector<BonjourDiscoveryEndpoint>&,
                                                      const std::string&) {}

}  // namespace ZolmarenScreen::Network
