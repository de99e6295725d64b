#pragma once
// A single-thread shared cell: one value with a plain reference count and a
// borrow counter (0 free, n > 0 shared borrows in progress, -1 one
// exclusive borrow). A borrow that conflicts with one in progress is an
// internal invariant failure. The cell's generation is a process-wide
// stamp, new at the cell's creation and at every exclusive borrow, by which
// holders of copies made from the value tell that it changed.
#include <atomic>
#include <cstdint>
#include <utility>

#include "support/invariant.hpp"

namespace mavrel::fontengine {

inline std::uint64_t next_cell_generation() {
  static std::atomic<std::uint64_t> counter{0};
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

template <class T>
class SharedCell {
  struct Box {
    T value;
    std::size_t refs = 1;
    int borrow = 0;
    std::uint64_t generation = 0;
  };

 public:
  SharedCell() = default;
  static SharedCell make(T value) {
    SharedCell c;
    c.box_ = new Box{std::move(value), 1, 0, next_cell_generation()};
    return c;
  }
  SharedCell(const SharedCell& o) : box_(o.box_) {
    if (box_) ++box_->refs;
  }
  SharedCell(SharedCell&& o) noexcept : box_(std::exchange(o.box_, nullptr)) {}
  SharedCell& operator=(SharedCell o) noexcept {
    std::swap(box_, o.box_);
    return *this;
  }
  ~SharedCell() { release(); }

  explicit operator bool() const { return box_ != nullptr; }
  std::size_t use_count() const { return box_ ? box_->refs : 0; }
  bool same_cell(const SharedCell& o) const { return box_ == o.box_; }
  std::uint64_t generation() const { return box_ ? box_->generation : 0; }
  // The identity of the cell (its address; null when empty).
  const void* identity() const { return box_; }

  // A shared borrow: reading while it lasts.
  class Ref {
   public:
    explicit Ref(const SharedCell& c) : cell_(c) {
      invariant(cell_.box_ != nullptr, "internal error: borrow of an empty cell");
      invariant(cell_.box_->borrow >= 0, "internal error: already mutably borrowed");
      ++cell_.box_->borrow;
    }
    ~Ref() { --cell_.box_->borrow; }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    const T& operator*() const { return cell_.box_->value; }
    const T* operator->() const { return &cell_.box_->value; }

   private:
    SharedCell cell_;  // keeps the value alive while borrowed
  };

  // An exclusive borrow: changing while it lasts.
  class RefMut {
   public:
    explicit RefMut(const SharedCell& c) : cell_(c) {
      invariant(cell_.box_ != nullptr, "internal error: borrow of an empty cell");
      invariant(cell_.box_->borrow == 0, "internal error: already borrowed");
      cell_.box_->borrow = -1;
      cell_.box_->generation = next_cell_generation();
    }
    ~RefMut() { cell_.box_->borrow = 0; }
    RefMut(const RefMut&) = delete;
    RefMut& operator=(const RefMut&) = delete;
    T& operator*() const { return cell_.box_->value; }
    T* operator->() const { return &cell_.box_->value; }

   private:
    SharedCell cell_;
  };

  Ref borrow() const { return Ref(*this); }
  RefMut borrow_mut() const { return RefMut(*this); }

 private:
  void release() {
    if (box_ && --box_->refs == 0) delete box_;
    box_ = nullptr;
  }
  Box* box_ = nullptr;
};

}  // namespace mavrel::fontengine
