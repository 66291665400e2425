#pragma once

#include <gtest/gtest.h>

#include <exception>
#include <string>

#include "ed2k/AllocationProbe.h"
#include "ed2k/ProtocolError.h"
#include "support/Mutations.h"

namespace quarn::test {

// Feeds every damaged copy of `valid` to `parse`, which must return or throw
// ProtocolError, and must never allocate far beyond what the input could hold.
template <typename Parse>
void expectSurvivesMutations(const std::string& valid, Parse parse, std::size_t slack = 1 << 16) {
    ASSERT_NO_THROW(parse(valid)) << "the unmutated input must parse";
    for (const std::string& input : mutationsOf(valid)) {
        std::size_t largest = 0;
        {
            AllocationProbe probe;
            try {
                parse(input);
            } catch (const ed2k::ProtocolError&) {
            } catch (const std::exception& e) {
                ADD_FAILURE() << "unexpected exception " << e.what() << " for input of " << input.size()
                              << " bytes";
            }
            largest = probe.largest();
        }
        EXPECT_LE(largest, 16 * input.size() + slack) << "for input of " << input.size() << " bytes";
    }
}

}  // namespace quarn::test
