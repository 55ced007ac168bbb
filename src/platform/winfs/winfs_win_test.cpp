// Windows: the object layer on real files, under Wine where Wine has the call.
#include <gtest/gtest.h>
namespace tavo::winfs {
namespace {
}  // namespace
}  // namespace tavo::winfs
