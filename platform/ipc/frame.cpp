#include "platform/ipc/frame.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>

#include "platform/foundation/property_list.h"

namespace ipc {

std::string encodeFrame(std::string_view payload) {
  auto n = static_cast<std::uint32_t>(payload.size());
  std::string out;
  out.reserve(4 + payload.size());
  out.push_back(static_cast<char>(n >> 24));
  out.push_back(static_cast<char>(n >> 16));
  out.push_back(static_cast<char>(n >> 8));
  out.push_back(static_cast<char>(n));
  out.append(payload);
  return out;
}

namespace {

// The size of a huge page, which the system can map with one fault where it would take
// 512 of its small pages.
constexpr std::size_t kLargePage = 2u << 20;

}  // namespace

void detail::ReleaseFrameBlock::operator()(char* block) const {
  if (mapping) ::munmap(mapping, mapped);
  else delete[] block;
}

std::size_t FrameReader::feed(const char* data, std::size_t size) {
  std::size_t taken = 0;
  while (taken < size) {
    const auto room = space();
    if (room.empty()) break;
    const std::size_t n = std::min(room.size(), size - taken);
    std::memcpy(room.data(), data + taken, n);
    advance(n);
    taken += n;
  }
  return taken;
}

std::span<char> FrameReader::space() {
  if (state_ != State::Reading) return {};
  if (headerBytes_ < sizeof header_)
    return {reinterpret_cast<char*>(header_) + headerBytes_, sizeof header_ - headerBytes_};
  return {block_.get() + received_, static_cast<std::size_t>(length_) - received_};
}

void FrameReader::advance(std::size_t n) {
  if (state_ != State::Reading || n == 0) return;
  if (headerBytes_ < sizeof header_) {
    headerBytes_ += std::min(n, sizeof header_ - headerBytes_);
    if (headerBytes_ < sizeof header_) return;
    length_ = std::uint32_t{header_[0]} << 24 | std::uint32_t{header_[1]} << 16 | std::uint32_t{header_[2]} << 8 |
              std::uint32_t{header_[3]};
    if (length_ > max_) {
      state_ = State::Oversized;
      return;
    }
    // One block for the whole payload, within the limit, written once as the bytes come.
    // A reply of megabytes gets a mapping of its own in huge pages where the system has
    // them: each new small page costs a fault, which many clients at once pay for a
    // thousand times each, and a lying peer's untouched room still costs no memory.
    if (length_ >= kLargePage) {
      const std::size_t whole = (length_ + kLargePage - 1) / kLargePage * kLargePage;
      const std::size_t mapped = whole + kLargePage;  // room to start on a huge page's edge
      void* mapping = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (mapping != MAP_FAILED) {
        const auto at = (reinterpret_cast<std::uintptr_t>(mapping) + kLargePage - 1) / kLargePage * kLargePage;
        ::madvise(reinterpret_cast<void*>(at), whole, MADV_HUGEPAGE);  // a hint: small pages otherwise
        block_ = decltype(block_)(reinterpret_cast<char*>(at), detail::ReleaseFrameBlock{mapping, mapped});
      }
    }
    if (!block_) block_ = decltype(block_)(new char[length_]);
  } else {
    received_ += std::min(n, static_cast<std::size_t>(length_) - received_);
  }
  if (received_ == length_) state_ = State::Complete;
}

std::size_t FrameReader::bytesWanted() const {
  if (state_ != State::Reading) return 0;
  if (headerBytes_ < sizeof header_) return sizeof header_ - headerBytes_;
  return static_cast<std::size_t>(length_) - received_;
}

std::string encodeRequest(const std::string& message, const foundation::Dictionary& userInfo) {
  foundation::Dictionary request;
  request["name"] = message;
  request["userInfo"] = userInfo;
  auto bytes = foundation::dataFromPropertyList(foundation::Value(std::move(request)),
                                                foundation::PropertyListFormat::Binary);
  return std::string(bytes.begin(), bytes.end());
}

std::optional<Request> decodeRequest(std::string_view payload) {
  if (payload.empty()) return std::nullopt;
  auto value = foundation::propertyListFromData(payload.data(), payload.size());
  auto* dict = value ? value->asDictionary() : nullptr;
  const std::string* name = dict ? foundation::stringForKey(*dict, "name") : nullptr;
  if (!name) return std::nullopt;
  Request request;
  request.message = *name;
  if (auto it = dict->find("userInfo"); it != dict->end()) {
    if (auto* info = it->second.asDictionary()) request.userInfo = std::move(*info);
  }
  return request;
}

std::string encodeReply(std::optional<foundation::Dictionary> reply) {
  std::string out;
  if (reply) foundation::appendPropertyList(foundation::Value(std::move(*reply)), foundation::PropertyListFormat::Binary, out);
  return out;
}

std::string encodeReplyFrame(std::optional<foundation::Dictionary> reply) {
  if (!reply) return encodeFrame("");
  return encodeReplyValueFrame(foundation::Value(std::move(*reply)));
}

std::string encodeReplyValueFrame(const foundation::Value& reply) {
  std::string frame(4, '\0');
  foundation::appendPropertyList(reply, foundation::PropertyListFormat::Binary, frame);
  const std::size_t length = frame.size() - 4;
  for (int i = 0; i < 4; ++i) frame[static_cast<std::size_t>(i)] = static_cast<char>(length >> (8 * (3 - i)));
  return frame;
}

std::optional<foundation::Dictionary> decodeReply(std::string_view payload) {
  if (payload.empty()) return std::nullopt;
  auto value = foundation::propertyListFromData(payload.data(), payload.size());
  auto* dict = value ? value->asDictionary() : nullptr;
  if (!dict) return std::nullopt;
  return std::move(*dict);
}

}  // namespace ipc
