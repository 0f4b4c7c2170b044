#pragma once
// The channel's framing: each frame is a 4-byte big-endian length followed by
// that many bytes of UTF-8 text. A frame longer than MaxFrame breaks the
// stream for good (the peer is then closed).
//
// FrameReader is pure: it holds no socket and may be fed any bytes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class FrameReader {
 public:
  static constexpr std::uint32_t MaxFrame = 1u << 20;  // 1 MiB of text

  // Takes the next bytes of the stream and appends every frame they complete
  // to `texts`. Answers false once the stream is broken (a length over
  // MaxFrame); after that nothing more is taken.
  bool Feed(const char* data, std::size_t size, std::vector<std::string>& texts);

  bool Broken() const { return broken_; }
  // Bytes of an unfinished frame (header included) held so far.
  std::size_t Buffered() const { return buffer_.size(); }
  // True when the stream ended in the middle of a frame if it ended now.
  bool InsideFrame() const { return !buffer_.empty(); }

  // The bytes of one frame holding `text` (no check of its size).
  static std::string Encode(const std::string& text);

 private:
  std::string buffer_;
  bool broken_ = false;
};
