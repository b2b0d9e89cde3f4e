// Names each case of a parameterised test after its `name` field, so that a failure names the
// case it failed on and a single case can be run with --gtest_filter.
#pragma once

#include <string>

#include <gtest/gtest.h>

namespace testing_support {

struct case_name {
    template <typename Case>
    std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
        return info.param.name;
    }
};

} // namespace testing_support
