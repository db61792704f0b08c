// The JSON reader against Boost.JSON's own parse, over a list page of 200
// records (text, numbers with long mantissas, nested objects) and over a
// number-heavy array, where the reader's correctly rounded conversion costs
// most.
#include <benchmark/benchmark.h>

#include <string>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "framework/tools/json/json.h"

namespace {

// Generates two JSON texts in memory and times two parsers over each of them, giving four
// benchmarks. The texts are built once, as constants, before main runs, so generating them stays
// out of the figures. Each pass parses the same string from scratch into a fresh value, and the
// byte count turns the times into throughput that can be compared between texts.
std::string recordPage() {
  std::string s = R"({"items":[)";
  for (int i = 0; i < 200; ++i) {
    if (i) s += ',';
    s += fmt::format(
        R"({{"collectionId":"pbc_3142635823","collectionName":"posts","id":"r{:014d}","title":"Post number {}",)"
        R"("views":{},"score":{},"created":"2024-01-02 03:04:05.678Z","tags":["a","b","c"],)"
        R"("meta":{{"lat":{},"lon":{},"ok":true,"note":null}}}})",
        i, i, i * 37, 0.1 * i + 1.0 / 3, 52.52 + i / 7.0, 13.405 - i / 11.0);
  }
  s += R"(],"page":1,"perPage":200,"totalItems":200,"totalPages":1})";
  return s;
}

std::string numbers() {
  std::string s = "[";
  for (int i = 0; i < 2000; ++i) {
    if (i) s += ',';
    // Even positions become large and odd ones tiny: i = 0 gives about 1.43e11 and i = 1 about
    // 2.86e-06, so plain and exponent notation both occur.
    s += fmt::format("{}", (i + 1) / 7.0 * (i % 2 ? 1e-5 : 1e12));
  }
  s += ']';
  return s;
}

void BM_Reader(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto v = qs::json::parse(text);
    // Keeps the parsed value from being optimised away. It is destroyed at the end of the pass, so
    // freeing the tree is timed too.
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_BoostParse(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    boost::system::error_code ec;
    auto v = boost::json::parse(text, ec);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

const std::string kPage = recordPage();
const std::string kNumbers = numbers();

BENCHMARK_CAPTURE(BM_Reader, record_page, kPage);
BENCHMARK_CAPTURE(BM_BoostParse, record_page, kPage);
BENCHMARK_CAPTURE(BM_Reader, numbers, kNumbers);
BENCHMARK_CAPTURE(BM_BoostParse, numbers, kNumbers);

}  // namespace
