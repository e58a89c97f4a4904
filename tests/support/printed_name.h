// Names of parameterised cases made from how the case prints (its PrintTo), so that a case reads
// the same in gtest's output and in ctest's list, without the bytes of its parameter.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace upman::test {

/// For INSTANTIATE_TEST_SUITE_P(..., PrintedName()): the printed parameter, with every run of
/// characters a test name cannot hold turned into one '_'. Cases must print differently.
struct PrintedName {
    template <typename Param>
    std::string operator()(const ::testing::TestParamInfo<Param>& info) const {
        std::string name;
        for (const char c : ::testing::PrintToString(info.param)) {
            if (std::isalnum(static_cast<unsigned char>(c))) {
                name += c;
            } else if (!name.empty() && name.back() != '_') {
                name += '_';
            }
        }
        while (!name.empty() && name.back() == '_') name.pop_back();
        return name.empty() ? "Empty" : name;
    }
};

}  // namespace upman::test
