#pragma once
// Where the web process keeps the bodies of uploads that wait for their turn once their copies in memory would pass
// their bound: one unlinked file of its own, made at the first need in the program's folder and gone with the
// process. Each body has a slot of its own, its room given back to the disk as it leaves.
#include <cstddef>
#include <cstdint>
#include <string>

namespace qel::fw::gtk {

// The system's message for an error, then " (os error N)".
std::string system_text(int e);

class Spill {
 public:
  explicit Spill(std::string folder = {}) : folder_(std::move(folder)) {}
  ~Spill();
  Spill(const Spill&) = delete;
  Spill& operator=(const Spill&) = delete;

  // Keeps size bytes whole in a slot of the file (at: its offset), or says why they cannot be kept (the disk is
  // full, the folder cannot hold the file): then nothing of them stays.
  bool keep(const void* data, std::size_t size, std::uint64_t& at, std::string& why);
  // The bytes of a slot mapped for reading, or null (errno set); let go with unmap().
  const void* map(std::uint64_t at, std::size_t size) const;
  static void unmap(const void* data, std::size_t size);
  // The slot's room goes back to the disk; once no slot is held, the file is emptied.
  void forget(std::uint64_t at, std::size_t size);

  std::size_t slots() const { return slots_; }
  // How many bytes the file holds on the disk now.
  std::uint64_t disk_bytes() const;

 private:
  bool open_file(std::string& why);
  void give_back(std::uint64_t at, std::size_t size);

  std::string folder_;
  int fd_ = -1;
  std::uint64_t end_ = 0;  // where the next slot starts, a page boundary
  std::size_t slots_ = 0;
};

}  // namespace qel::fw::gtk
