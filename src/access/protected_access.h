// Write access to protected folders, granted by the client's self-protection
// layer. The run asks for access to the data root and everything below it
// before it touches anything there, and gives it back before it ends.
//
// Failure rule: a connection that cannot be opened, or a request that is
// refused, is thrown as NurvWrapper::NurvWrapperException.
#ifndef OMBREL_ACCESS_PROTECTED_ACCESS_H_
#define OMBREL_ACCESS_PROTECTED_ACCESS_H_

#include <exception>
#include <string>

namespace NurvWrapper {

/// The error type of the self-protection access; holds one message.
class NurvWrapperException : public std::exception {
 public:
  explicit NurvWrapperException(std::string message);
  ~NurvWrapperException() override;
  const char* what() const noexcept override;

 private:
  std::string message_;
};

}  // namespace NurvWrapper

namespace ombrel {

/// The four operations the run needs of the self-protection layer.
class AccessService {
 public:
  virtual ~AccessService() = default;
  /// Opens the connection; false when none can be had.
  virtual bool Connect() = 0;
  /// Asks for write access to `pattern` (a folder followed by "\**");
  /// false when the layer refuses.
  virtual bool RequestWriteAccess(const std::u16string& pattern) = 0;
  /// Gives the grant back.
  virtual void ReleaseWriteAccess() = 0;
  /// Closes the connection.
  virtual void Disconnect() = 0;
};

/// The stand-in for a machine without the self-protection layer: it always
/// connects and grants every request, leaving the system's own permissions in
/// force.
class LocalAccessService : public AccessService {
 public:
  bool Connect() override;
  bool RequestWriteAccess(const std::u16string& pattern) override;
  void ReleaseWriteAccess() override;
  void Disconnect() override;
};

/// An open connection, closed by the destructor.
class AccessConnection {
 public:
  /// Throws NurvWrapperException("fail to get Nurv Access").
  explicit AccessConnection(AccessService& service);
  ~AccessConnection();
  AccessConnection(const AccessConnection&) = delete;
  AccessConnection& operator=(const AccessConnection&) = delete;

 private:
  AccessService& service_;
};

/// Write access to a folder and everything below it, released by the destructor.
class AccessGrant {
 public:
  /// Throws NurvWrapperException("Access Denied to " + folder + "\**").
  AccessGrant(AccessService& service, const std::u16string& folder);
  ~AccessGrant();
  AccessGrant(const AccessGrant&) = delete;
  AccessGrant& operator=(const AccessGrant&) = delete;

 private:
  AccessService& service_;
};

}  // namespace ombrel

#endif  // OMBREL_ACCESS_PROTECTED_ACCESS_H_
