#include "native/voice/realtime_voice_capture_buffer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace qv {
namespace {

Bytes filled(size_t n, uint8_t value = 7) { return Bytes(n, value); }

TEST(RealtimeVoiceCaptureBuffer, TakesUpToTheCapThenOverflowsForGood) {
  RealtimeVoiceCaptureBuffer buffer;
  EXPECT_TRUE(buffer.append(filled(600'000)));
  EXPECT_TRUE(buffer.append(filled(400'000)));
  EXPECT_TRUE(buffer.append({})) << "an empty append fits even when full";
  EXPECT_FALSE(buffer.overflowed());
  EXPECT_FALSE(buffer.append(filled(1)));
  EXPECT_TRUE(buffer.overflowed());
  EXPECT_EQ(buffer.totalBytes(), 1'000'000);

  EXPECT_EQ(buffer.drain().size(), 1'000'000u) << "what was taken stays drainable";
  buffer.reopen();
  EXPECT_FALSE(buffer.append(filled(1)));
  EXPECT_FALSE(buffer.append({}));
  EXPECT_TRUE(buffer.overflowed());
  EXPECT_EQ(buffer.totalBytes(), 1'000'000);
}

TEST(RealtimeVoiceCaptureBuffer, OversizedAppendKeepsWhatIsHeld) {
  RealtimeVoiceCaptureBuffer buffer;
  ASSERT_TRUE(buffer.append(Bytes{1, 2, 3}));
  EXPECT_FALSE(buffer.append(filled(999'998)));
  EXPECT_EQ(buffer.drain(), (Bytes{1, 2, 3}));
}

TEST(RealtimeVoiceCaptureBuffer, DrainEmptiesButTotalKeepsCounting) {
  RealtimeVoiceCaptureBuffer buffer;
  buffer.append(Bytes{1, 2});
  buffer.append(Bytes{3});
  EXPECT_EQ(buffer.drain(), (Bytes{1, 2, 3}));
  EXPECT_EQ(buffer.drain(), Bytes{});
  EXPECT_TRUE(buffer.append(filled(1'000'000))) << "the cap is on bytes held, not taken";
  EXPECT_EQ(buffer.totalBytes(), 1'000'003);
}

TEST(RealtimeVoiceCaptureBuffer, CloseAndReopen) {
  RealtimeVoiceCaptureBuffer buffer;
  ASSERT_TRUE(buffer.append(Bytes{1}));
  buffer.close();
  EXPECT_FALSE(buffer.append(Bytes{2}));
  EXPECT_FALSE(buffer.overflowed());
  buffer.reopen();
  EXPECT_TRUE(buffer.append(Bytes{3}));
  EXPECT_EQ(buffer.drain(), (Bytes{1, 3}));
  EXPECT_EQ(buffer.totalBytes(), 2);
}

// The audio thread appends numbered chunks while the main thread drains; every byte arrives
// once, in order.
TEST(RealtimeVoiceCaptureBuffer, ConcurrentAppendAndDrain) {
  RealtimeVoiceCaptureBuffer buffer;
  constexpr int kChunks = 20'000;
  constexpr size_t kChunkBytes = 64;
  std::atomic<bool> done{false};
  std::thread audio([&] {
    Bytes chunk(kChunkBytes);
    for (int i = 0; i < kChunks; ++i) {
      std::fill(chunk.begin(), chunk.end(), static_cast<uint8_t>(i));
      while (!buffer.append(chunk)) std::this_thread::yield();  // only when full
    }
    done = true;
  });

  Bytes received;
  while (true) {
    const bool finished = done.load();
    Bytes part = buffer.drain();
    received.insert(received.end(), part.begin(), part.end());
    if (finished && part.empty()) break;
    EXPECT_FALSE(buffer.overflowed());
    (void)buffer.totalBytes();
  }
  audio.join();

  ASSERT_EQ(received.size(), kChunks * kChunkBytes);
  for (int i = 0; i < kChunks; ++i) {
    ASSERT_EQ(received[static_cast<size_t>(i) * kChunkBytes], static_cast<uint8_t>(i)) << i;
    ASSERT_EQ(received[static_cast<size_t>(i + 1) * kChunkBytes - 1], static_cast<uint8_t>(i)) << i;
  }
  EXPECT_EQ(buffer.totalBytes(), static_cast<int64_t>(kChunks * kChunkBytes));
}

TEST(RealtimeVoiceCaptureBuffer, ConcurrentCloseStopsAppends) {
  RealtimeVoiceCaptureBuffer buffer;
  std::atomic<bool> stop{false};
  std::atomic<int64_t> taken{0};
  std::thread audio([&] {
    const Bytes chunk(32, 1);
    while (!stop) {
      if (buffer.append(chunk)) taken += 32;
      std::this_thread::yield();
    }
  });
  while (taken < 3'200) std::this_thread::yield();
  buffer.close();
  const int64_t atClose = buffer.totalBytes();
  for (int i = 0; i < 1'000; ++i) std::this_thread::yield();
  stop = true;
  audio.join();
  EXPECT_EQ(buffer.totalBytes(), atClose);
  EXPECT_EQ(taken.load(), atClose);
  EXPECT_EQ(static_cast<int64_t>(buffer.drain().size()), atClose);
}

}  // namespace
}  // namespace qv
