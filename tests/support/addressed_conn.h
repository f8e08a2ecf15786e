#pragma once
// A dialled connection that reports the address the code under test asked for, so that relay
// paths which insist on public addresses can be driven over loopback; it can also fail its close
// once the real close has succeeded.
#include <string>

#include "internal/proxytunnel/conn.h"

namespace halvestra::testing {

class AddressedConn final : public proxytunnel::Conn {
 public:
  AddressedConn(proxytunnel::ConnPtr inner, std::string remote, bool failClose = false)
      : inner_(std::move(inner)), remote_(std::move(remote)), failClose_(failClose) {}
  Result<size_t> read(std::span<uint8_t> b) override { return inner_->read(b); }
  using Conn::write;
  Result<void> write(std::span<const uint8_t> d) override { return inner_->write(d); }
  Result<void> close() override {
    auto r = inner_->close();
    if (failClose_ && r) return fail("close: input/output error");
    return r;
  }
  bool canCloseWrite() const override { return true; }
  Result<void> closeWrite() override { return inner_->closeWrite(); }
  void setReadDeadline(proxytunnel::Deadline d) override { inner_->setReadDeadline(d); }
  void setWriteDeadline(proxytunnel::Deadline d) override { inner_->setWriteDeadline(d); }
  std::string localAddr() const override { return inner_->localAddr(); }
  std::string remoteAddr() const override { return remote_; }
  bool canSetLinger() const override { return true; }
  Result<void> setLingerZero() override { return inner_->setLingerZero(); }

 private:
  proxytunnel::ConnPtr inner_;
  std::string remote_;
  bool failClose_;
};

}  // namespace halvestra::testing
