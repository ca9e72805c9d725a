//
// Truncated and bit-flipped copies of valid saved networks: every one either loads or is refused with an
// exception of the family; nothing else may escape, and nothing may crash.
//
#include "DamagedBuffers.hpp"
#include "GraphBuilder.hpp"

#include <norviDeserializer/IDeserializer.hpp>

#include <gtest/gtest.h>

using namespace deserializerTests;
using norviDeserializer::IDeserializer;

namespace
{

TEST(DeserializerDamagedBuffers, EveryTruncationAndFlipEndsInTheFamily)
{
    auto reader = IDeserializer::Create();
    size_t loads = 0;
    size_t accepted = 0;
    for (const auto& seed : SeedBuffers())
    {
        ASSERT_NO_THROW(reader->CreateNetworkFromBinary(seed)) << "seed must load";
        ForEachDamagedCopy(seed, 1500, [&](const std::vector<uint8_t>& damaged, const std::string& what) {
            ++loads;
            try
            {
                reader->CreateNetworkFromBinary(damaged);
                ++accepted;
            }
            catch (const Exception&)
            {
            }
            catch (const std::exception& e)
            {
                ADD_FAILURE() << what << ": escaped the family: " << e.what();
            }
        });
    }
    EXPECT_GT(loads, 1000u);
    // Some flips land in values that any network may hold (weights, names): those still load.
    EXPECT_GT(accepted, 0u);
}

} // namespace
