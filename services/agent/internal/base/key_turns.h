// One turn at a time per key: work that must not interleave with other work on the same key (a
// look-up and the insert that depends on it) holds the key's turn; other keys go on meanwhile.
//
// Locking rule: a turn is taken before any other lock (never with the manager's mutex held),
// since whoever holds the turn goes on to take those locks.
#pragma once

#include <condition_variable>
#include <mutex>
#include <set>
#include <string>

namespace halvestra {

class KeyTurns {
 public:
  // Holds one key's turn until it is released or destroyed. Move-only.
  class Turn {
   public:
    Turn() = default;
    Turn(Turn&& o) noexcept;
    Turn& operator=(Turn&& o) noexcept;
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn() { release(); }

    // Ends the turn; the next one waiting for the key goes on. A second call does nothing.
    void release();

   private:
    friend class KeyTurns;
    Turn(KeyTurns* owner, std::string key) : owner_(owner), key_(std::move(key)) {}
    KeyTurns* owner_ = nullptr;
    std::string key_;
  };

  KeyTurns() = default;
  KeyTurns(const KeyTurns&) = delete;
  KeyTurns& operator=(const KeyTurns&) = delete;

  // Waits while another turn of the key is held, then holds it. Every turn must be released
  // before the KeyTurns goes.
  Turn take(std::string key);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string, std::less<>> held_;
};

}  // namespace halvestra
