/*
 * Splits a byte stream into length-prefixed frames and builds such frames. Feed keeps unfinished
 * bytes in buffer_ between calls, so a frame may arrive in pieces of any size. Encode writes the
 * same 4-byte big-endian header that ReadLength reads.
 */
#include "platform/multipipe/FrameReader.h"

namespace {
std::uint32_t ReadLength(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return (std::uint32_t(u[0]) << 24) | (std::uint32_t(u[1]) << 16) | (std::uint32_t(u[2]) << 8) |
         std::uint32_t(u[3]);
}
}  // namespace

bool FrameReader::Feed(const char* data, std::size_t size, std::vector<std::string>& texts) {
  if (broken_) return false;
  buffer_.append(data, size);
  std::size_t pos = 0;
  while (buffer_.size() - pos >= 4) {
    const std::uint32_t length = ReadLength(buffer_.data() + pos);
    // The length is checked as soon as its 4 header bytes are there, before waiting for the body.
    if (length > MaxFrame) {
      broken_ = true;
      buffer_.clear();
      buffer_.shrink_to_fit();
      return false;
    }
    if (buffer_.size() - pos - 4 < length) break;
    texts.emplace_back(buffer_, pos + 4, length);
    pos += 4 + std::size_t(length);
  }
  // Completed frames are erased in one step, and only the unfinished tail is kept.
  buffer_.erase(0, pos);
  return true;
}

std::string FrameReader::Encode(const std::string& text) {
  const auto length = static_cast<std::uint32_t>(text.size());
  std::string frame;
  frame.reserve(4 + text.size());
  frame.push_back(static_cast<char>((length >> 24) & 0xFF));
  frame.push_back(static_cast<char>((length >> 16) & 0xFF));
  frame.push_back(static_cast<char>((length >> 8) & 0xFF));
  frame.push_back(static_cast<char>(length & 0xFF));
  frame += text;
  return frame;
}
