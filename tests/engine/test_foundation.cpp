#include "engine/attached.h"
#include "engine/failure.h"
#include "engine/texts.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace zerafin;

TEST(Failure, DescriptionsCarryTheirKind) {
    EXPECT_EQ(describeFailure(std::make_exception_ptr(StateError("x"))), "Bad state: x");
    EXPECT_EQ(describeFailure(std::make_exception_ptr(PlainError("y"))), "Exception: y");
}
