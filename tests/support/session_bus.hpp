#pragma once
// A private D-Bus session bus for a test program: its own dbus-daemon, ended with the object.
#include <sys/types.h>

#include <string>

namespace qel::test {

class PrivateSessionBus {
 public:
  // Starts the daemon; address() is empty when it could not be started.
  PrivateSessionBus();
  ~PrivateSessionBus();
  PrivateSessionBus(const PrivateSessionBus&) = delete;
  PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

  const std::string& address() const { return address_; }

 private:
  std::string address_;
  pid_t daemon_ = -1;
};

}  // namespace qel::test
