// Our writer and reader against nlohmann::json doing the same work, in one run:
//   FrameEvent/<bytes>: one "session://frame" payload from its struct to its text;
//   SendRequest: the argument text of session_send to a SendRequest.
// nlohmann is measured twice for frames: dump() of a ready json value (the bar ours must reach),
// and building that value from the struct plus dump() (the work the program would really do).

#include "model/payloads.hpp"
#include "commands/requests.hpp"
#include "json/reader.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <random>

namespace {

using tarnwick::FrameDirection;
using tarnwick::FrameEvent;

FrameEvent make_frame(std::size_t size) {
  std::mt19937 rng(42);
  FrameEvent e{"tab-1", "08:15:02.007", FrameDirection::Rx, {}, std::nullopt, "192.168.1.20:502"};
  e.bytes.resize(size);
  for (auto& b : e.bytes) b = static_cast<std::uint8_t>(rng());
  return e;
}

nlohmann::json to_nlohmann(const FrameEvent& e) {
  nlohmann::json j;
  j["session_id"] = e.session_id;
  j["ts"] = e.ts;
  j["direction"] = std::string(tarnwick::to_word(e.direction));
  j["bytes"] = e.bytes;
  j["text"] = e.text ? nlohmann::json(*e.text) : nlohmann::json(nullptr);
  j["peer"] = e.peer ? nlohmann::json(*e.peer) : nlohmann::json(nullptr);
  return j;
}

void FrameEvent_Ours(benchmark::State& state) {
  FrameEvent e = make_frame(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::string text = tarnwick::to_json(e);
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void FrameEvent_NlohmannDump(benchmark::State& state) {
  nlohmann::json j = to_nlohmann(make_frame(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) {
    std::string text = j.dump();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void FrameEvent_NlohmannBuildAndDump(benchmark::State& state) {
  FrameEvent e = make_frame(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::string text = to_nlohmann(e).dump();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

BENCHMARK(FrameEvent_Ours)->Arg(16)->Arg(256)->Arg(8192);
BENCHMARK(FrameEvent_NlohmannDump)->Arg(16)->Arg(256)->Arg(8192);
BENCHMARK(FrameEvent_NlohmannBuildAndDump)->Arg(16)->Arg(256)->Arg(8192);

constexpr std::string_view kSendArgs =
    R"({"request":{"session_id":"tab-1","mode":"hex","payload":"01 03 00 00 00 0A C5 CD",)"
    R"("append_crc16":false,"target":"c1"}})";

void SendRequest_Ours(benchmark::State& state) {
  for (auto _ : state) {
    auto args = tarnwick::json::parse(kSendArgs);
    auto request = tarnwick::take_request<tarnwick::SendRequest>(*args, "session_send");
    benchmark::DoNotOptimize(request->payload.data());
  }
}

void SendRequest_Nlohmann(benchmark::State& state) {
  for (auto _ : state) {
    auto args = nlohmann::json::parse(kSendArgs);
    const auto& r = args.at("request");
    tarnwick::SendRequest request;
    request.session_id = r.at("session_id").get<std::string>();
    request.mode = r.at("mode").get<std::string>();
    request.payload = r.at("payload").get<std::string>();
    if (auto it = r.find("append_crc16"); it != r.end()) request.append_crc16 = it->get<bool>();
    if (auto it = r.find("target"); it != r.end() && !it->is_null()) {
      request.target = it->get<std::string>();
    }
    benchmark::DoNotOptimize(request.payload.data());
  }
}

BENCHMARK(SendRequest_Ours);
BENCHMARK(SendRequest_Nlohmann);

}  // namespace

BENCHMARK_MAIN();
