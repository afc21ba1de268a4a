#include "platform/dynload.h"

#include <gtest/gtest.h>

namespace trelmon::platform {
namespace {

TEST(DynamicLoading, LoadsLooksUpAndReportsFailures) {
  LibraryHandle math = load_library("libm.so.6");
  ASSERT_NE(math, nullptr) << library_error();
  auto* cosine = reinterpret_cast<double (*)(double)>(find_symbol(math, "cos"));
  ASSERT_NE(cosine, nullptr);
  EXPECT_DOUBLE_EQ(cosine(0.0), 1.0);
  EXPECT_EQ(find_symbol(math, "no_such_symbol_here"), nullptr);
  EXPECT_EQ(find_symbol(nullptr, "cos"), nullptr);
  free_library(math);

  EXPECT_EQ(load_library("/nonexistent/libnothing.so"), nullptr);
  EXPECT_NE(library_error().find("libnothing"), std::string::npos);
}

}  // namespace
}  // namespace trelmon::platform
