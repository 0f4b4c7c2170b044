/*
 * Tests FrameReader, which splits a byte stream of encoded frames back into texts, each frame led
 * by a four-byte big-endian length. Feed returns false once the stream is broken. InsideFrame,
 * Broken and Buffered show what the reader holds between calls.
 */
#include "platform/multipipe/FrameReader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Builds a length header with the most significant byte first; e.g. 1 MiB (0x100000) gives the
// bytes 00 10 00 00.
std::string Header(std::uint32_t n) {
  return std::string{char(n >> 24), char((n >> 16) & 0xFF), char((n >> 8) & 0xFF), char(n & 0xFF)};
}

TEST(FrameReader, SplitsFramesHoweverTheBytesArrive) {
  const std::vector<std::string> sent = {"<Message/>", "", std::string("ni\xC3\xB1o \xE2\x82\xAC"), std::string(1000, 'x')};
  std::string stream;
  for (const auto& t : sent) stream += FrameReader::Encode(t);
  // The same stream is fed in chunks of 1, 3 and 7 bytes and then whole, so headers and bodies are
  // cut at many points; min shortens the last chunk of each pass to what is left.
  for (std::size_t chunk : {std::size_t(1), std::size_t(3), std::size_t(7), stream.size()}) {
    SCOPED_TRACE(chunk);
    FrameReader reader;
    std::vector<std::string> got;
    for (std::size_t i = 0; i < stream.size(); i += chunk)
      ASSERT_TRUE(reader.Feed(stream.data() + i, std::min(chunk, stream.size() - i), got));
    EXPECT_EQ(got, sent);
    EXPECT_FALSE(reader.InsideFrame());
  }
}

TEST(FrameReader, ALengthOverOneMebibyteBreaksTheStreamForGood) {
  struct Case {
    const char* name;
    std::uint32_t length;
    bool broken;
  };
  // The limit is inclusive: a length of exactly MaxFrame is read as a frame, and any larger length
  // breaks the reader.
  for (Case c : {Case{"exactly 1 MiB", FrameReader::MaxFrame, false}, Case{"1 MiB + 1", FrameReader::MaxFrame + 1, true},
                 Case{"2 MiB", 2u << 20, true}, Case{"garbage", 0xFFFFFFFFu, true}}) {
    SCOPED_TRACE(c.name);
    FrameReader reader;
    std::vector<std::string> got;
    const std::string header = Header(c.length);
    EXPECT_EQ(reader.Feed(header.data(), header.size(), got), !c.broken);
    EXPECT_EQ(reader.Broken(), c.broken);
    // Once broken, the reader refuses even a well-formed frame, delivers nothing and keeps no
    // bytes.
    if (c.broken) {
      const std::string more = FrameReader::Encode("after");
      EXPECT_FALSE(reader.Feed(more.data(), more.size(), got));
      EXPECT_TRUE(got.empty());
      EXPECT_EQ(reader.Buffered(), 0u);
    } else {
      const std::string body(c.length, 'a');
      EXPECT_TRUE(reader.Feed(body.data(), body.size(), got));
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].size(), c.length);
    }
  }
}

TEST(FrameReader, AFrameCutShortIsHeldNotDelivered) {
  FrameReader reader;
  std::vector<std::string> got;
  const std::string frame = FrameReader::Encode("complete");
  // Six bytes are the four-byte header plus two body bytes, leaving the reader inside an
  // unfinished frame.
  const std::string cut = FrameReader::Encode("cut short").substr(0, 6);
  const std::string stream = frame + cut;
  EXPECT_TRUE(reader.Feed(stream.data(), stream.size(), got));
  EXPECT_EQ(got, std::vector<std::string>{"complete"});
  EXPECT_TRUE(reader.InsideFrame());
}

}  // namespace
