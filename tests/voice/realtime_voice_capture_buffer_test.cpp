/*
 * Exercises a byte buffer that one thread fills and another drains, with at most 1,000,000 bytes
 * held at once. An append is refused either because the buffer is closed, which reopening undoes,
 * or because it has overflowed, which nothing here undoes. The running total counts accepted bytes
 * and is not reduced by draining. The last two tests put a real writer thread against the buffer
 * and compare both sides' counts after joining it.
 */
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
  // 600,000 + 400,000 lands exactly on the cap, which is still allowed; a single byte more
  // overflows.
  EXPECT_TRUE(buffer.append(filled(400'000)));
  EXPECT_TRUE(buffer.append({})) << "an empty append fits even when full";
  EXPECT_FALSE(buffer.overflowed());
  EXPECT_FALSE(buffer.append(filled(1)));
  EXPECT_TRUE(buffer.overflowed());
  EXPECT_EQ(buffer.totalBytes(), 1'000'000);

  EXPECT_EQ(buffer.drain().size(), 1'000'000u) << "what was taken stays drainable";
  buffer.reopen();
  EXPECT_FALSE(buffer.append(filled(1)));
  // Even an empty append, accepted earlier while the buffer was full, is refused after an
  // overflow.
  EXPECT_FALSE(buffer.append({}));
  EXPECT_TRUE(buffer.overflowed());
  EXPECT_EQ(buffer.totalBytes(), 1'000'000);
}

TEST(RealtimeVoiceCaptureBuffer, OversizedAppendKeepsWhatIsHeld) {
  RealtimeVoiceCaptureBuffer buffer;
  ASSERT_TRUE(buffer.append(Bytes{1, 2, 3}));
  // 3 + 999,998 is 1,000,001, one past the cap. The append is refused whole, so no part of it
  // reaches the buffer.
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
  // A refusal while closed does not count as overflow, which is why reopening works here. The byte
  // 2 is dropped, not kept for later.
  EXPECT_FALSE(buffer.overflowed());
  buffer.reopen();
  EXPECT_TRUE(buffer.append(Bytes{3}));
  EXPECT_EQ(buffer.drain(), (Bytes{1, 3}));
  EXPECT_EQ(buffer.totalBytes(), 2);
}

// The audio thread appends numbered chunks while the main thread drains (or does not);
// the writer never retries a refused append, so a full buffer ends the run instead of
// spinning. Drained in time, every byte arrives once, in order; left undrained, the append
// that would pass the cap is refused, the buffer reports overflow and keeps what it took.
TEST(RealtimeVoiceCaptureBuffer, ConcurrentAppendAndDrain) {
  constexpr size_t kChunkBytes = 64;
  struct Case {
    const char* name;
    int chunks;
    bool drainWhileWriting;
    int taken;  // chunks the buffer takes
  } cases[] = {
      {"drained, under the cap in total", 15'000, true, 15'000},
      {"never drained, past the cap", 20'000, false, 15'625},  // 1,000,000 / 64
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RealtimeVoiceCaptureBuffer buffer;
    std::atomic<bool> done{false};
    std::atomic<int> refusedAt{-1};
    std::thread audio([&] {
      Bytes chunk(kChunkBytes);
      for (int i = 0; i < c.chunks; ++i) {
        // The number wraps at 256, so chunk 300 is filled with 44. Neighbouring chunks always
        // differ, which exposes a lost, repeated or swapped one.
        std::fill(chunk.begin(), chunk.end(), static_cast<uint8_t>(i));
        if (!buffer.append(chunk)) {
          refusedAt = i;
          break;
        }
      }
      done = true;
    });

    Bytes received;
    auto take = [&] {
      Bytes part = buffer.drain();
      received.insert(received.end(), part.begin(), part.end());
      return !part.empty();
    };
    while (!done.load()) {
      if (c.drainWhileWriting) (void)take();
      std::this_thread::yield();
    }
    audio.join();
    // With the writer joined, this collects what arrived after the last drain, or everything in
    // the case that never drained.
    while (take()) {
    }

    EXPECT_EQ(refusedAt.load(), c.taken < c.chunks ? c.taken : -1);
    EXPECT_EQ(buffer.overflowed(), c.taken < c.chunks);
    const size_t expected = static_cast<size_t>(c.taken) * kChunkBytes;
    EXPECT_EQ(buffer.totalBytes(), static_cast<int64_t>(expected));
    ASSERT_EQ(received.size(), expected);
    for (int i = 0; i < c.taken; ++i) {
      ASSERT_EQ(received[static_cast<size_t>(i) * kChunkBytes], static_cast<uint8_t>(i)) << i;
      ASSERT_EQ(received[static_cast<size_t>(i + 1) * kChunkBytes - 1], static_cast<uint8_t>(i)) << i;
    }
    // The buffer is empty by now in both cases, so only a past overflow can refuse this byte.
    EXPECT_EQ(buffer.append(Bytes{1}), c.taken == c.chunks) << "overflow is for good";
  }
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
  // Read right after closing. The yields that follow let the writer keep trying, and none of those
  // appends may change the total.
  const int64_t atClose = buffer.totalBytes();
  for (int i = 0; i < 1'000; ++i) std::this_thread::yield();
  stop = true;
  audio.join();
  EXPECT_EQ(buffer.totalBytes(), atClose);
  // The writer adds to its count after the append returns, so the two agree for certain only once
  // it has been joined.
  EXPECT_EQ(taken.load(), atClose);
  EXPECT_EQ(static_cast<int64_t>(buffer.drain().size()), atClose);
}

}  // namespace
}  // namespace qv
