#pragma once

// The stores that tests of the services above the store run against. Each
// entry makes a fresh, empty store; a typed test over `Stores` runs once per
// store.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "storage/badger/storage.h"
#include "storage/memory_storage.h"
#include "storage/storage.h"

namespace testing_support {

struct MemoryStore {
  static std::unique_ptr<storage::Storage> Make() {
    return std::make_unique<storage::MemoryStorage>();
  }
};

// The key-value store in RocksDB's in-memory environment: the same code
// path as on disk, without the disk.
struct KeyValueStore {
  static std::unique_ptr<storage::Storage> Make() {
    static std::atomic<int> n{0};
    auto store = storage::NewBadgerStorage("/kv-test-" + std::to_string(n++), true);
    EXPECT_TRUE(store.has_value()) << store.error().Message();
    return store ? std::move(*store) : nullptr;
  }
};

using Stores = testing::Types<MemoryStore, KeyValueStore>;

}  // namespace testing_support
