// Fragmenting and reassembling game datagrams, against a plain memcpy of the same bytes as the
// ceiling, measured in the same run. Prints MB/s of UDP payload per payload size.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "internal/shared/wire/datagram.h"

namespace {

using Clock = std::chrono::steady_clock;
using pellmora::wire::EachFragment;
using pellmora::wire::FramePtr;
using pellmora::wire::Reassembler;

template <typename T>
void KeepAlive(T const& v) {
  asm volatile("" : : "r,m"(v) : "memory");
}

// Runs body repeatedly for about `budget`, returning bytes per second of `bytes` per call.
template <typename Body>
double Throughput(size_t bytes, std::chrono::milliseconds budget, Body&& body) {
  size_t calls = 0;
  const auto start = Clock::now();
  auto now = start;
  while (now - start < budget) {
    for (int i = 0; i < 64; ++i) body();
    calls += 64;
    now = Clock::now();
  }
  const double secs = std::chrono::duration<double>(now - start).count();
  return static_cast<double>(bytes) * static_cast<double>(calls) / secs;
}

}  // namespace

int main() {
  const size_t sizes[] = {64, 512, 1000, 1200, 4000, 16000, 65507};
  const auto budget = std::chrono::milliseconds(400);
  std::printf("%-10s %10s %16s %16s %8s\n", "payload", "fragments", "wire MB/s", "memcpy MB/s",
              "ratio");
  for (size_t size : sizes) {
    std::vector<uint8_t> payload(size);
    for (size_t i = 0; i < size; ++i) payload[i] = static_cast<uint8_t>(i * 131 + 7);
    std::vector<uint8_t> sink(size);

    Reassembler reassembler;
    uint64_t message = 0;
    uint64_t checksum = 0;
    std::vector<FramePtr> frames;
    frames.reserve(pellmora::wire::kMaxFragments);
    const double wire = Throughput(size, budget, [&] {
      frames.clear();
      EachFragment(1, 42, message++, payload, [&](FramePtr f) { frames.push_back(std::move(f)); });
      const auto now = Clock::now();
      // Reverse order: the reassembler must buffer every fragment but the first it sees.
      for (size_t i = frames.size(); i-- > 0;) {
        auto packet = reassembler.Push(frames[i]->Bytes(), now);
        if (packet.ok() && packet->has_value()) checksum += (*packet)->Data().back();
      }
    });
    const double copy = Throughput(size, budget, [&] {
      std::memcpy(sink.data(), payload.data(), size);
      KeepAlive(sink.data());
      checksum += sink[size - 1];
    });
    KeepAlive(checksum);
    std::printf("%-10zu %10zu %16.1f %16.1f %7.1f%%\n", size, pellmora::wire::FragmentCount(size),
                wire / 1e6, copy / 1e6, 100 * wire / copy);
  }
  return 0;
}
