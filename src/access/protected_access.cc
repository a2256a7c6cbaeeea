/*
 * Ties an access service's connection and write grant to object lifetimes: constructors acquire or
 * throw, destructors give back. The service is held by reference and must outlive both objects. A
 * grant declared after its connection is released before the disconnect.
 */
#include "access/protected_access.h"

#include <utility>

#include "text/text.h"

namespace NurvWrapper {

NurvWrapperException::NurvWrapperException(std::string message) : message_(std::move(message)) {}
NurvWrapperException::~NurvWrapperException() = default;
const char* NurvWrapperException::what() const noexcept { return message_.c_str(); }

}  // namespace NurvWrapper

namespace ombrel {

bool LocalAccessService::Connect() { return true; }
bool LocalAccessService::RequestWriteAccess(const std::u16string&) { return true; }
void LocalAccessService::ReleaseWriteAccess() {}
void LocalAccessService::Disconnect() {}

AccessConnection::AccessConnection(AccessService& service) : service_(service) {
  if (!service_.Connect()) throw NurvWrapper::NurvWrapperException("fail to get Nurv Access");
}

AccessConnection::~AccessConnection() { service_.Disconnect(); }

AccessGrant::AccessGrant(AccessService& service, const std::u16string& folder) : service_(service) {
  const std::u16string pattern = folder + u"\\**";
  if (!service_.RequestWriteAccess(pattern)) {
    // Throwing from the constructor keeps the destructor from running, so a refused request is
    // never followed by ReleaseWriteAccess.
    throw NurvWrapper::NurvWrapperException("Access Denied to " + WideToUtf8(pattern));
  }
}

AccessGrant::~AccessGrant() { service_.ReleaseWriteAccess(); }

}  // namespace ombrel
