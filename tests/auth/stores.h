#pragma once

// The stores the account tests run against. Each entry makes a fresh, empty
// store; a store added here runs every typed account test.

#include <gtest/gtest.h>

#include <memory>

#include "storage/memory_storage.h"
#include "storage/storage.h"

namespace auth_test {

struct MemoryStore {
  static std::unique_ptr<storage::Storage> Make() {
    return std::make_unique<storage::MemoryStorage>();
  }
};

using Stores = testing::Types<MemoryStore>;

}  // namespace auth_test
