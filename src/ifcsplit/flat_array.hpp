#pragma once
// A growable array of plain values whose storage is an anonymous mapping grown with mremap: growing never
// copies and never holds the old and the new block at once, so resident memory follows the element count
// (a std::vector would briefly hold three times its size while it reallocates).
#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>
#include <span>
#include <type_traits>
#include <utility>

namespace qel::ifcsplit {

template <class T>
class FlatArray {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

 public:
  FlatArray() = default;
  explicit FlatArray(std::size_t n, T value = T{}) { assign(n, value); }
  FlatArray(const FlatArray&) = delete;
  FlatArray& operator=(const FlatArray&) = delete;
  FlatArray(FlatArray&& o) noexcept { swap(o); }
  FlatArray& operator=(FlatArray&& o) noexcept {
    if (this != &o) {
      release();
      swap(o);
    }
    return *this;
  }
  ~FlatArray() { release(); }

  void swap(FlatArray& o) noexcept {
    std::swap(data_, o.data_);
    std::swap(size_, o.size_);
    std::swap(cap_, o.cap_);
    std::swap(bytes_, o.bytes_);
    std::swap(touched_, o.touched_);
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T* data() { return data_; }
  const T* data() const { return data_; }
  T& operator[](std::size_t i) { return data_[i]; }
  const T& operator[](std::size_t i) const { return data_[i]; }
  T* begin() { return data_; }
  T* end() { return data_ + size_; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }
  T& back() { return data_[size_ - 1]; }
  operator std::span<const T>() const { return {data_, size_}; }

  void push_back(const T& v) {
    if (size_ == cap_) grow(size_ + 1);
    data_[size_++] = v;
  }
  void pop_back() {
    note_size();
    --size_;
  }
  void clear() {
    note_size();
    size_ = 0;
  }

  // Elements past every size the array ever had lie in pages never written, which read as zero: a zero value
  // is not stored there, so those pages stay unmapped until used (no page faults, no zeroing by the kernel).
  void resize(std::size_t n, T value = T{}) {
    if (n > cap_) grow(n);
    note_size();
    const std::size_t stop = is_zero(value) ? std::min(n, touched_) : n;
    for (std::size_t i = size_; i < stop; ++i) data_[i] = value;
    size_ = n;
    note_size();
  }
  void assign(std::size_t n, T value = T{}) {
    clear();
    resize(n, value);
  }
  void fill(T value) {
    for (std::size_t i = 0; i < size_; ++i) data_[i] = value;
  }

  // Gives the memory back; the array is empty afterwards.
  void release() {
    if (data_) munmap(data_, bytes_);
    data_ = nullptr;
    size_ = cap_ = bytes_ = touched_ = 0;
  }

 private:
  static constexpr std::size_t kPage = 4096;

  void grow(std::size_t need) {
    std::size_t cap = cap_ ? cap_ : kPage / sizeof(T);
    while (cap < need) cap *= 2;
    std::size_t bytes = round_up(cap * sizeof(T));
    cap = bytes / sizeof(T);
    void* p;
    if (data_) {
      p = mremap(data_, bytes_, bytes, MREMAP_MAYMOVE);
    } else {
      p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    }
    if (p == MAP_FAILED) throw std::bad_alloc();
    // Large arrays fill 2 MiB pages: far fewer page faults on big models.
    if (bytes >= (2u << 20)) madvise(p, bytes, MADV_HUGEPAGE);
    data_ = static_cast<T*>(p);
    cap_ = cap;
    bytes_ = bytes;
  }
  // Elements below the size were perhaps written; the largest size so far bounds them all.
  void note_size() {
    if (size_ > touched_) touched_ = size_;
  }
  static bool is_zero(const T& v) {
    static constexpr unsigned char zeros[sizeof(T)] = {};
    return std::memcmp(&v, zeros, sizeof(T)) == 0;
  }
  static std::size_t round_up(std::size_t b) { return (b + kPage - 1) / kPage * kPage; }

  T* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t cap_ = 0;
  std::size_t bytes_ = 0;
  std::size_t touched_ = 0;  // with size_: elements from max(size_, touched_) on were never written
};

// A fixed buffer of raw bytes, mapped lazily (pages are touched only when used).
class PageBuffer {
 public:
  PageBuffer() = default;
  explicit PageBuffer(std::size_t bytes) : bytes_(bytes) {
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    if (bytes >= (2u << 20)) madvise(p, bytes, MADV_HUGEPAGE);
    data_ = static_cast<char*>(p);
  }
  PageBuffer(PageBuffer&& o) noexcept : data_(o.data_), bytes_(o.bytes_) { o.data_ = nullptr; }
  PageBuffer& operator=(PageBuffer&& o) noexcept {
    std::swap(data_, o.data_);
    std::swap(bytes_, o.bytes_);
    return *this;
  }
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;
  ~PageBuffer() {
    if (data_) munmap(data_, bytes_);
  }
  char* get() const { return data_; }

 private:
  char* data_ = nullptr;
  std::size_t bytes_ = 0;
};

}  // namespace qel::ifcsplit
