//
// Truncated and bit-flipped copies of the seed models go through both load paths (prototxt text, caffemodel
// read record by record): each must either build a network or fail with an exception of the family, never crash,
// hang or throw anything else.
//
#include "CaffeSeedModels.hpp"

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
    try
    {
        if (binary)
        {
            const ScratchFile file(bytes);
            parser.CreateNetworkFromBinaryFile(file.Path(), {}, outputs);
        }
        else
        {
            parser.CreateNetworkFromString(bytes.c_str(), {}, outputs);
        }
        return 0;
    }
    catch (const Exception&)
    {
        return 1;
    }
    catch (const std::exception& e)
    {
        ADD_FAILURE() << what << ": " << e.what();
    }
    catch (...)
    {
        ADD_FAILURE() << what << ": an exception outside the family";
    }
    return 2;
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
    size_t refused = 0;
    size_t total = 0;
    for (const SeedModel& seed : SeedModels())
    {
        for (bool binary : {false, true})
        {
            const std::string bytes = binary ? seed.m_Net.SerializeAsString() : TextOf(seed.m_Net);
            const std::string what = seed.m_Name + (binary ? " (caffemodel)" : " (prototxt)");
            // Truncations at about 40 points spread over the whole file, both ends included.
            const size_t step = std::max<size_t>(1, bytes.size() / 40);
            for (size_t length = 0; length < bytes.size(); length += step)
            {
                refused += Feed(*parser, bytes.substr(0, length), binary, seed.m_Outputs,
                                what + " cut to " + std::to_string(length)) == 1;
                ++total;
            }
            // Single and burst bit flips, and bytes set to values that often land on lengths and tags.
            std::uniform_int_distribution<size_t> position(0, bytes.size() - 1);
            const char specials[] = {'\x00', '\x01', '\x7f', '\x80', '\xff'};
            for (int round = 0; round < 150; ++round)
            {
                std::string mutated = bytes;
                const int edits = 1 + round % 4;
                for (int e = 0; e < edits; ++e)
                {
                    const size_t at = position(random);
                    if (round % 3 == 0)
                    {
                        mutated[at] = specials[random() % 5];
                    }
                    else
                    {
                        mutated[at] = static_cast<char>(mutated[at] ^ static_cast<char>(1u << (random() % 8)));
                    }
                }
                refused += Feed(*parser, mutated, binary, seed.m_Outputs,
                                what + " mutation round " + std::to_string(round)) == 1;
                ++total;
            }
        }
    }
    // Most variants must be refused somewhere; a replay that refuses none would test nothing.
    EXPECT_GT(refused, total / 4);
}
