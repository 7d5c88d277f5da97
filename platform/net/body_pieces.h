#pragma once
// A body that arrives in pieces, kept as it came (small pieces joined up to
// kMaxPieceBytes) and joined once, when it is read whole; why: docs/ad-networking.md, "A
// body in pieces". Standard library only, so the engine's own library (which links nothing
// of ours) uses it too. Moving one never allocates and cannot throw. Not thread-safe: one
// owner at a time.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>
#include <vector>

namespace net {

class BodyPieces {
 public:
  using Piece = std::vector<std::uint8_t>;
  // The largest piece the transfers hand on, and the default join bound.
  static constexpr std::size_t kMaxPieceBytes = 256u << 10;

  BodyPieces() = default;
  // Pieces written one after another are joined while the last stays within `joinUpTo`.
  explicit BodyPieces(std::size_t joinUpTo) : joinUpTo_(std::max<std::size_t>(joinUpTo, 1)) {}
  BodyPieces(const BodyPieces&) = default;
  BodyPieces& operator=(const BodyPieces&) = default;
  // What was moved from is left empty (it keeps its join bound).
  BodyPieces(BodyPieces&& other) noexcept
      : joinUpTo_(other.joinUpTo_),
        pieces_(std::move(other.pieces_)),
        first_(std::exchange(other.first_, 0)),
        offset_(std::exchange(other.offset_, 0)),
        size_(std::exchange(other.size_, 0)) {
    other.pieces_.clear();
  }
  BodyPieces& operator=(BodyPieces&& other) noexcept {
    if (this != &other) {
      joinUpTo_ = other.joinUpTo_;
      pieces_ = std::move(other.pieces_);
      other.pieces_.clear();
      first_ = std::exchange(other.first_, 0);
      offset_ = std::exchange(other.offset_, 0);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }

  // Copies `size` bytes in. A piece started here has room for `expectedMore` bytes (up
  // to the join bound), so a body whose length is announced does not grow piece by piece.
  void append(const std::uint8_t* data, std::size_t size, std::size_t expectedMore = 0) {
    if (size == 0) return;
    if (!joinsLast(size)) {
      pieces_.emplace_back();
      pieces_.back().reserve(std::min(std::max(size, expectedMore), std::max(size, joinUpTo_)));
    }
    pieces_.back().insert(pieces_.back().end(), data, data + size);
    size_ += size;
  }
  // Takes a piece over; a small one is joined to the last instead.
  void append(Piece piece) {
    if (piece.empty()) return;
    size_ += piece.size();
    if (joinsLast(piece.size())) {
      pieces_.back().insert(pieces_.back().end(), piece.begin(), piece.end());
    } else {
      pieces_.push_back(std::move(piece));
    }
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::size_t pieceCount() const { return pieces_.size() - first_; }

  // The first piece, taken out whole (what was read of it by read() is gone from it).
  Piece takeFront() {
    Piece front = std::move(pieces_[first_]);
    popFront();
    if (offset_ > 0) front.erase(front.begin(), front.begin() + static_cast<std::ptrdiff_t>(offset_));
    offset_ = 0;
    size_ -= front.size();
    return front;
  }
  // Copies up to `count` bytes from the front into `into` and drops them; answers how many.
  std::size_t read(void* into, std::size_t count) {
    auto* out = static_cast<std::uint8_t*>(into);
    std::size_t n = 0;
    while (n < count && first_ < pieces_.size()) {
      const Piece& front = pieces_[first_];
      const std::size_t k = std::min(count - n, front.size() - offset_);
      std::memcpy(out + n, front.data() + offset_, k);
      n += k;
      offset_ += k;
      if (offset_ == front.size()) {
        popFront();
        offset_ = 0;
      }
    }
    size_ -= n;
    return n;
  }
  // The whole body as one block, leaving this empty: one copy of each piece, none when
  // there is a single one.
  Piece join() {
    if (pieceCount() == 1 && offset_ == 0) return takeFront();
    Piece all;
    all.reserve(size_);
    for (std::size_t i = first_; i < pieces_.size(); ++i)
      all.insert(all.end(), pieces_[i].begin() + static_cast<std::ptrdiff_t>(i == first_ ? offset_ : 0),
                 pieces_[i].end());
    clear();
    return all;
  }
  // Drops everything, memory too.
  void clear() {
    std::vector<Piece>().swap(pieces_);
    first_ = 0;
    offset_ = 0;
    size_ = 0;
  }

 private:
  bool joinsLast(std::size_t size) const {
    return pieceCount() > 0 && pieces_.back().size() + size <= joinUpTo_;
  }

  // The front piece is gone (its memory with it). The slots of pieces taken are given back
  // once they are most of the vector, so a body read piece by piece while more keep coming
  // stays as long as what it holds.
  void popFront() {
    Piece().swap(pieces_[first_]);
    ++first_;
    if (first_ == pieces_.size()) {
      pieces_.clear();
      first_ = 0;
    } else if (first_ >= 16 && first_ * 2 >= pieces_.size()) {
      pieces_.erase(pieces_.begin(), pieces_.begin() + static_cast<std::ptrdiff_t>(first_));
      first_ = 0;
    }
  }

  std::size_t joinUpTo_ = kMaxPieceBytes;
  std::vector<Piece> pieces_;  // those before first_ are taken
  std::size_t first_ = 0;
  std::size_t offset_ = 0;  // read of pieces_[first_]
  std::size_t size_ = 0;    // bytes held, less what was read
};

static_assert(std::is_nothrow_move_constructible_v<BodyPieces> && std::is_nothrow_move_assignable_v<BodyPieces>);

}  // namespace net
