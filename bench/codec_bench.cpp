// The in-process costs: turning buffer contents into line bytes and back, and the two error
// checks per byte. Frames are the smallest common query (read of 10 registers) and the
// largest reply (125 registers), which bound what a transaction pays.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "quillon/buffer.h"
#include "quillon/codec.h"

namespace {

using namespace quillon;

// Times frame encoding, frame decoding and the two checksums with Google Benchmark. The encode and
// decode cases build their frame once through BuildFrame, outside the timed loop; Decode also
// encodes it once to get its input line bytes. The checksum cases run over generated data instead.
// The argument given at registration reaches the code as State.range(0) and selects a frame or a
// byte count. The byte totals set after a loop let the library print a rate, from which the report
// works out the bytes per call.
constexpr int32_t kSmallQuery = 0;   // read 10 holding registers at 0 from unit 1
constexpr int32_t kLargeReply = 1;   // 125 registers read from unit 1

// Buffer contents of the chosen frame in Mode, error check included.
void BuildFrame(TModbusBuffer& Buffer, const TFrameCodec& Codec, int32_t Which) {
  Buffer.SetSize(0);
  Buffer.PutByte(1);
  Buffer.PutByte(0x03);
  if (Which == kSmallQuery) {
    Buffer.PutWordHiLo(0);
    Buffer.PutWordHiLo(10);
  } else {
    // The byte count of the reply, 125 registers of 2 bytes, which still fits in one byte. With
    // unit, function and a two-byte CRC the RTU frame comes to 255 bytes.
    Buffer.PutByte(250);
    for (uint16_t i = 0; i < 125; ++i) Buffer.PutWordHiLo(static_cast<uint16_t>(1000 + i));
  }
  // Comes last because the check covers the bytes put in before it.
  Codec.EmitErrorCheck(Buffer);
}

void Encode(benchmark::State& State, TTransmissionMode Mode) {
  const TFrameCodec codec(Mode, cmClient);
  TModbusBuffer buffer(codec.GetFrameCapacity());
  BuildFrame(buffer, codec, static_cast<int32_t>(State.range(0)));
  std::vector<uint8_t> line(static_cast<size_t>(codec.GetInterimBufferSize()));
  int32_t written = 0;
  for (auto _ : State) {
    written = codec.EncodeFrame(buffer, line.data(), static_cast<int32_t>(line.size()));
    benchmark::DoNotOptimize(written);
    // Makes the compiler assume the line bytes are read, so it cannot drop the writes to them.
    benchmark::ClobberMemory();
  }
  // Multiplies the length of the last pass by the iterations, which relies on each pass producing
  // the same length.
  State.SetBytesProcessed(static_cast<int64_t>(State.iterations()) * written);
  State.counters["line_bytes"] = written;
}

void Decode(benchmark::State& State, TTransmissionMode Mode) {
  const TFrameCodec codec(Mode, cmClient);
  TModbusBuffer buffer(codec.GetFrameCapacity());
  BuildFrame(buffer, codec, static_cast<int32_t>(State.range(0)));
  std::vector<uint8_t> line(static_cast<size_t>(codec.GetInterimBufferSize()));
  const int32_t length = codec.EncodeFrame(buffer, line.data(), static_cast<int32_t>(line.size()));
  TModbusBuffer decoded(codec.GetFrameCapacity());
  for (auto _ : State) {
    const bool valid = codec.DecodeFrame(line.data(), decoded, length);
    if (!valid) {
      // SkipWithError does not leave the loop by itself, hence the break. The run is marked as
      // failed, and ReadCodecCsv leaves such rows out of the report.
      State.SkipWithError("frame did not decode");
      break;
    }
    benchmark::DoNotOptimize(valid);
    benchmark::ClobberMemory();
  }
  State.SetBytesProcessed(static_cast<int64_t>(State.iterations()) * length);
  State.counters["line_bytes"] = length;
}

void BM_EncodeRtu(benchmark::State& State) { Encode(State, tmRTU); }
void BM_DecodeRtu(benchmark::State& State) { Decode(State, tmRTU); }
void BM_EncodeAscii(benchmark::State& State) { Encode(State, tmASCII); }
void BM_DecodeAscii(benchmark::State& State) { Decode(State, tmASCII); }

std::vector<uint8_t> Pattern(int64_t Count) {
  std::vector<uint8_t> data(static_cast<size_t>(Count));
  // Gives 11, 48, 85 and so on, cut to a byte: i = 7 gives 270, stored as 14. As 37 is odd, all
  // 256 values occur before the sequence repeats.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 37 + 11);
  return data;
}

void BM_Crc16(benchmark::State& State) {
  const std::vector<uint8_t> data = Pattern(State.range(0));
  for (auto _ : State) {
    // Handing out the pointer in each pass keeps the compiler from computing the checksum of
    // unchanging data once and reusing it.
    benchmark::DoNotOptimize(data.data());
    benchmark::DoNotOptimize(ModbusCRC16(data.data(), static_cast<int32_t>(data.size())));
  }
  State.SetBytesProcessed(static_cast<int64_t>(State.iterations()) * State.range(0));
}

void BM_Lrc8(benchmark::State& State) {
  const std::vector<uint8_t> data = Pattern(State.range(0));
  TModbusBuffer buffer(static_cast<int32_t>(data.size()));
  buffer.PutBlock(data.data(), static_cast<int32_t>(data.size()));  // cursor at the end
  for (auto _ : State) {
    benchmark::DoNotOptimize(buffer.GetStartPtr());
    benchmark::DoNotOptimize(buffer.LRC8());
  }
  State.SetBytesProcessed(static_cast<int64_t>(State.iterations()) * State.range(0));
}

// Arguments: which frame (encode/decode) or how many bytes (checks).
BENCHMARK(BM_EncodeRtu)->Arg(kSmallQuery)->Arg(kLargeReply);
BENCHMARK(BM_DecodeRtu)->Arg(kSmallQuery)->Arg(kLargeReply);
BENCHMARK(BM_EncodeAscii)->Arg(kSmallQuery)->Arg(kLargeReply);
BENCHMARK(BM_DecodeAscii)->Arg(kSmallQuery)->Arg(kLargeReply);
// The argument becomes part of the benchmark's name, as in BM_Crc16/256. CodecLabel in the report
// looks for these exact names, so a changed argument needs a new entry there.
BENCHMARK(BM_Crc16)->Arg(8)->Arg(256);
BENCHMARK(BM_Lrc8)->Arg(8)->Arg(255);

}  // namespace

BENCHMARK_MAIN();
