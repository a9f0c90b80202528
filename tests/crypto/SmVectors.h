#pragma once

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/Bytes.h"

namespace crypto::test {

std::string from_hex(std::string_view hex);

// The known-answer vectors made with GmSSL, the peers' library.
class SmVectorsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    // Fails the test when the vectors could not be read.
    void SetUp() override;

    // Asserts (through the test) that the vector exists.
    static std::string bytes(const std::string& name);

    template <std::size_t N>
    static ByteArray<N> array(const std::string& name)
    {
        auto fixed = fixed_bytes<N>(bytes(name));
        EXPECT_TRUE(fixed) << name << " is not " << N << " bytes";
        return fixed.value_or(ByteArray<N>{});
    }

private:
    static std::optional<std::map<std::string, std::string>> s_vectors;
};

} // namespace crypto::test
