#include "common/testing.h"
TEST(Placeholder, Builds) {
  SUCCEED();
}
