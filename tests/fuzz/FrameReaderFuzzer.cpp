// The channel's frame reader fed arbitrary bytes in arbitrary pieces. The
// first byte of the input chooses the piece sizes. Checks that every frame
// given back is exactly one that the stream holds, whatever the split.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/multipipe/FrameReader.h"

namespace {

// The frames of a whole stream read at once, the straightforward way.
bool ReadAll(const std::string& s, std::vector<std::string>& frames) {
  size_t pos = 0;
  while (s.size() - pos >= 4) {
    const auto* u = reinterpret_cast<const unsigned char*>(s.data() + pos);
    const uint32_t n = (uint32_t(u[0]) << 24) | (uint32_t(u[1]) << 16) | (uint32_t(u[2]) << 8) | u[3];
    if (n > FrameReader::MaxFrame) return false;
    if (s.size() - pos - 4 < n) break;
    frames.emplace_back(s, pos + 4, n);
    pos += 4 + n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t step = 1 + data[0] % 17;
  const std::string stream(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::vector<std::string> expected;
  const bool expectedOk = ReadAll(stream, expected);

  FrameReader reader;
  std::vector<std::string> got;
  bool ok = true;
  for (size_t pos = 0; pos < stream.size() && ok; pos += step) {
    const size_t n = std::min(step, stream.size() - pos);
    ok = reader.Feed(stream.data() + pos, n, got);
  }
  if (ok != expectedOk || ok == reader.Broken()) std::abort();
  if (ok && got != expected) std::abort();
  // Once broken, nothing more is taken.
  if (!ok && (reader.Feed("\0\0\0\0", 4, got) || reader.Buffered() != 0)) std::abort();

  // Round trip: every frame read encodes back to the bytes it came from.
  for (const std::string& t : got) {
    FrameReader again;
    std::vector<std::string> one;
    const std::string frame = FrameReader::Encode(t);
    if (!again.Feed(frame.data(), frame.size(), one) || one.size() != 1 || one[0] != t ||
        again.InsideFrame())
      std::abort();
  }
  return 0;
}
