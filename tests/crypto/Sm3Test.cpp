/*
 * Checks sm3_digest against two known answers from the shared vector file: the text "abc" and the
 * bytes stored as ephemeral_public.
 */
#include <gtest/gtest.h>

#include "SmVectors.h"
#include "crypto/Sm3.h"

namespace crypto::test {
namespace {

using Sm3Test = SmVectorsTest;

TEST_F(Sm3Test, DigestOfAbcMatchesKnownAnswer)
{
    EXPECT_EQ(sm3_digest("abc"), array<32>("sm3_abc"));
}

TEST_F(Sm3Test, DigestOfOfferedPublicKeyMatchesKnownAnswer)
{
    EXPECT_EQ(sm3_digest(bytes("ephemeral_public")), array<32>("sm3_of_ephemeral_public"));
}

} // namespace
} // namespace crypto::test
