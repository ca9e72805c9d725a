//
// Truncated and bit-flipped copies of the seed models go through both load paths (prototxt text, caffemodel
// read record by record): each must either build a network or fail with an exception of the family, never crash,
// hang or throw anything else.
//
#include "CaffeSeedModels.hpp"

#include <FuzzReplay.hpp>

#include <gtest/gtest.h>

#include <random>

using namespace caffetest;
using norviCaffeParser::ICaffeParser;

namespace
{

/// 0 built, 1 refused by the family; anything else fails the test with the variant's description.
int Feed(ICaffeParser& parser, const std::string& bytes, bool binary, const std::vector<std::string>& outputs,
         const std::string& what)
{
    return fuzzreplay::Feed(what, [&]() {
        if (binary)
        {
            const ScratchFile file(bytes);
            parser.CreateNetworkFromBinaryFile(file.Path(), {}, outputs);
        }
        else
        {
            parser.CreateNetworkFromString(bytes.c_str(), {}, outputs);
        }
    });
}

} // namespace

TEST(CaffeFuzzReplay, SeedsBuildOnBothPaths)
{
    auto parser = ICaffeParser::Create();
    for (const SeedModel& seed : SeedModels())
    {
        EXPECT_EQ(Feed(*parser, TextOf(seed.m_Net), false, seed.m_Outputs, seed.m_Name), 0) << seed.m_Name;
        EXPECT_EQ(Feed(*parser, seed.m_Net.SerializeAsString(), true, seed.m_Outputs, seed.m_Name), 0) << seed.m_Name;
    }
}

TEST(CaffeFuzzReplay, TruncatedAndMutatedSeedsFailCleanly)
{
    auto parser = ICaffeParser::Create();
    std::mt19937 random(20261227u);
    fuzzreplay::Tally tally;
    for (const SeedModel& seed : SeedModels())
    {
        for (bool binary : {false, true})
        {
            const std::string bytes = binary ? seed.m_Net.SerializeAsString() : TextOf(seed.m_Net);
            const std::string what = seed.m_Name + (binary ? " (caffemodel)" : " (prototxt)");
            // Truncations at about 40 points spread over the whole file, both ends included; 150 rounds of
            // single and burst bit flips, and bytes set to values that often land on lengths and tags.
            const char specials[] = {'\x00', '\x01', '\x7f', '\x80', '\xff'};
            fuzzreplay::FeedDamagedCopies(
                bytes, what, 40, 150, specials, random,
                [&](const std::string& variant, const std::string& variantWhat) {
                    return Feed(*parser, variant, binary, seed.m_Outputs, variantWhat);
                },
                tally);
        }
    }
    // Most variants must be refused somewhere; a replay that refuses none would test nothing.
    EXPECT_GT(tally.m_Refused, tally.m_Total / 4);
}
