#pragma once

#include <gtest/gtest.h>

#include <string>

namespace tavolen::testing {

// Names a TEST_P case after its `name` member: INSTANTIATE_TEST_SUITE_P(..., CaseName()).
struct CaseName
{
    template<typename Case>
    std::string operator()(const ::testing::TestParamInfo<Case> &info) const
    {
        return info.param.name;
    }
};

} // namespace tavolen::testing
