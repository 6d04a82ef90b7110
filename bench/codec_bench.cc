// The codec against libprotobuf's own parser and serializer, side by side on the same bytes.
//
// Each shape is a message type and a builder of a message of size n; to measure other messages,
// add a shape and register it below. Decoding builds a fresh message per iteration, as callers
// of decode<T> do. The stored records measured are the ones that grow: a session message with
// many parts, and an agent with a large capabilities map.

#include <cstdio>
#include <string>

#include <benchmark/benchmark.h>

#include "codec/codec.h"
#include "codec/testdata/test_messages.pb.h"
#include "kovra/records/records.pb.h"

namespace {

using kovra::codec::testdata::ItemList;
using kovra::codec::testdata::LabelMap;

// A list of n items with a few strings and numbers each.
struct Items {
  using Message = ItemList;
  static Message make(int n) {
    Message message;
    for (int i = 0; i < n; ++i) {
      auto* item = message.add_items();
      item->set_id("0190c2f4-7e3a-7d41-9b1e-" + std::to_string(100000000000 + i));
      item->set_name("item " + std::to_string(i));
      item->set_created_at(1700000000000000 + i);
      item->set_count(i);
      item->set_text("The quick brown fox jumps over the lazy dog, item " + std::to_string(i));
      item->set_done(i % 2 == 0);
    }
    return message;
  }
};

// One map of n string pairs.
struct Labels {
  using Message = LabelMap;
  static Message make(int n) {
    Message message;
    auto& labels = *message.mutable_labels();
    for (int i = 0; i < n; ++i) {
      labels["label.key." + std::to_string(i)] = "value-" + std::to_string(i * 7919);
    }
    return message;
  }
};

// A stored assistant message of n parts, as a long turn of the worker leaves it: each part with
// its six-digit id, the text type, about 80 characters of text and its own timestamp.
struct SessionMessageParts {
  using Message = kovra::records::SessionMessage;
  static Message make(int n) {
    Message message;
    message.set_id("0190c2f4-7e3a-7d41-9b1e-5c8a2f3d4e6b");
    message.set_role(2);
    message.set_created_at(1700000000000000);
    (*message.mutable_labels())["channel"] = "support";
    for (int i = 0; i < n; ++i) {
      auto* part = message.add_parts();
      char id[16];
      std::snprintf(id, sizeof id, "%06d", i + 1);
      part->set_id(id);
      part->set_part_type(1);
      part->set_content("Part " + std::to_string(i) +
                        " of the answer: the deployment rolls out to the second region on Monday.");
      part->set_created_at(1700000000000000 + 1000 * static_cast<int64_t>(i));
    }
    return message;
  }
};

// A stored agent whose resolved spec grants n capabilities, each a list of three actions.
struct AgentCapabilities {
  using Message = kovra::records::Agent;
  static Message make(int n) {
    Message agent;
    agent.set_name("support-bot");
    agent.set_ns("acme:support");
    auto* spec = agent.mutable_effective_spec();
    spec->set_system_prompt("You answer support questions for Acme.");
    auto& capabilities = *spec->mutable_capabilities();
    for (int i = 0; i < n; ++i) {
      auto& actions = capabilities["tools.capability." + std::to_string(i)];
      for (const char* action : {"read", "write", "delete"}) {
        actions.add_values()->set_string_value(action);
      }
    }
    return agent;
  }
};

template <typename Shape>
void BM_DecodeOurs(benchmark::State& state) {
  const std::string bytes = kovra::codec::encode_to_vec(Shape::make(state.range(0)));
  for (auto _ : state) {
    auto message = kovra::codec::decode<typename Shape::Message>(bytes);
    benchmark::DoNotOptimize(message);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}

template <typename Shape>
void BM_DecodeLibprotobuf(benchmark::State& state) {
  const std::string bytes = kovra::codec::encode_to_vec(Shape::make(state.range(0)));
  for (auto _ : state) {
    typename Shape::Message message;
    benchmark::DoNotOptimize(message.ParseFromString(bytes));
    benchmark::DoNotOptimize(message);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}

template <typename Shape>
void BM_EncodeOurs(benchmark::State& state) {
  const auto message = Shape::make(state.range(0));
  for (auto _ : state) {
    std::string bytes = kovra::codec::encode_to_vec(message);
    benchmark::DoNotOptimize(bytes);
  }
}

template <typename Shape>
void BM_EncodeLibprotobuf(benchmark::State& state) {
  const auto message = Shape::make(state.range(0));
  for (auto _ : state) {
    std::string bytes;
    message.SerializeToString(&bytes);
    benchmark::DoNotOptimize(bytes);
  }
}

// Reflection shows a map as a list of entries that libprotobuf rebuilds from the map after the
// map changes; these pair a change of one entry with each encode, as a freshly built record has.
void BM_EncodeChangedMapOurs(benchmark::State& state) {
  auto message = Labels::make(state.range(0));
  int i = 0;
  for (auto _ : state) {
    (*message.mutable_labels())["label.key.0"] = std::to_string(++i);
    std::string bytes = kovra::codec::encode_to_vec(message);
    benchmark::DoNotOptimize(bytes);
  }
}

void BM_EncodeChangedMapLibprotobuf(benchmark::State& state) {
  auto message = Labels::make(state.range(0));
  int i = 0;
  for (auto _ : state) {
    (*message.mutable_labels())["label.key.0"] = std::to_string(++i);
    std::string bytes;
    message.SerializeToString(&bytes);
    benchmark::DoNotOptimize(bytes);
  }
}

// Decoding and then reading the map through the generated accessor, which builds the map from
// the entries our decoder leaves.
void BM_DecodeAndReadMapOurs(benchmark::State& state) {
  const std::string bytes = kovra::codec::encode_to_vec(Labels::make(state.range(0)));
  for (auto _ : state) {
    const auto message = kovra::codec::decode<LabelMap>(bytes);
    benchmark::DoNotOptimize(message.labels().find("label.key.1"));
  }
}

void BM_DecodeAndReadMapLibprotobuf(benchmark::State& state) {
  const std::string bytes = kovra::codec::encode_to_vec(Labels::make(state.range(0)));
  for (auto _ : state) {
    LabelMap message;
    benchmark::DoNotOptimize(message.ParseFromString(bytes));
    benchmark::DoNotOptimize(message.labels().find("label.key.1"));
  }
}

#define KOVRA_CODEC_BENCH(shape, ...)                                \
  BENCHMARK_TEMPLATE(BM_DecodeOurs, shape)->Arg(__VA_ARGS__);        \
  BENCHMARK_TEMPLATE(BM_DecodeLibprotobuf, shape)->Arg(__VA_ARGS__); \
  BENCHMARK_TEMPLATE(BM_EncodeOurs, shape)->Arg(__VA_ARGS__);        \
  BENCHMARK_TEMPLATE(BM_EncodeLibprotobuf, shape)->Arg(__VA_ARGS__)

KOVRA_CODEC_BENCH(SessionMessageParts, 10);
KOVRA_CODEC_BENCH(SessionMessageParts, 100);
KOVRA_CODEC_BENCH(SessionMessageParts, 1000);
KOVRA_CODEC_BENCH(AgentCapabilities, 1000);
KOVRA_CODEC_BENCH(Items, 10);
KOVRA_CODEC_BENCH(Items, 100);
KOVRA_CODEC_BENCH(Items, 1000);
KOVRA_CODEC_BENCH(Labels, 1000);
BENCHMARK(BM_EncodeChangedMapOurs)->Arg(1000);
BENCHMARK(BM_EncodeChangedMapLibprotobuf)->Arg(1000);
BENCHMARK(BM_DecodeAndReadMapOurs)->Arg(1000);
BENCHMARK(BM_DecodeAndReadMapLibprotobuf)->Arg(1000);

}  // namespace
