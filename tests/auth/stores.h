#pragma once

#include "support/stores.h"

namespace auth_test {

using testing_support::Stores;

}  // namespace auth_test
