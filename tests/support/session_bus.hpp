#pragma once
// A private D-Bus session bus for a test program: its own dbus-daemon, ended with the object.
#include <sys/types.h>

#include <string>

namespace qel::test {

class PrivateSessionBus {
 public:
  enum class Users { one, any };
  // Starts the daemon; address() is empty when it could not be started. Users::any lets processes of other users
  // connect too (a user's own session bus takes only that user).
  explicit PrivateSessionBus(Users users = Users::one);
  ~PrivateSessionBus();
  PrivateSessionBus(const PrivateSessionBus&) = delete;
  PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

  const std::string& address() const { return address_; }

 private:
  std::string address_;
  std::string config_;  // the configuration file written for Users::any
  pid_t daemon_ = -1;
};

}  // namespace qel::test
