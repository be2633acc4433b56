#include "jsvm/vm.h"

#include <gtest/gtest.h>

namespace jsvm {
namespace {

TEST(VmTest, RunsAScript) {
  auto vm = GetVm();
  ASSERT_TRUE(vm.ok()) << vm.error().message();
  auto v = (*vm)->RunString("1 + 2");
  ASSERT_TRUE(v.ok()) << v.error().message();
  EXPECT_EQ(v->int_value(), 3);
}

}  // namespace
}  // namespace jsvm
