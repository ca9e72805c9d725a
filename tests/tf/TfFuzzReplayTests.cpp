//
// Truncated and bit-flipped copies of the seed graphs, binary and text, go through the front end: each must
// either build a network or fail with an exception of the family, never crash or throw anything else.
//
#include "TfSeedGraphs.hpp"

#include <google/protobuf/stubs/logging.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

using namespace tftest;

namespace
{

/// 0 built, 1 refused by the family; anything else fails the test with the variant's description.
int Feed(norviTfParser::ITfParser& parser, const std::string& bytes, bool binary, const std::string& what)
{
    static const std::string path =
        (std::filesystem::temp_directory_path() / ("orvantis-tf-replay-" + std::to_string(getpid()))).string();
    try
    {
        if (binary)
        {
            {
                std::ofstream file(path, std::ios::binary | std::ios::trunc);
                file << bytes;
            }
            parser.CreateNetworkFromBinaryFile(path.c_str(), SeedInputShapes(), {"y"});
            std::remove(path.c_str());
        }
        else
        {
            parser.CreateNetworkFromString(bytes.c_str(), SeedInputShapes(), {"y"});
        }
        return 0;
    }
    catch (const Exception&)
    {
        std::remove(path.c_str());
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
    std::remove(path.c_str());
    return 2;
}

} // namespace

TEST(TfFuzzReplay, SeedsBuild)
{
    auto parser = norviTfParser::ITfParser::Create();
    for (const auto& seed : SeedGraphs())
    {
        EXPECT_EQ(Feed(*parser, seed.second.Binary(), true, seed.first), 0) << seed.first;
        EXPECT_EQ(Feed(*parser, seed.second.Text(), false, seed.first), 0) << seed.first;
    }
}

TEST(TfFuzzReplay, TruncatedAndMutatedSeedsFailCleanly)
{
    // Damaged names are not UTF-8: protobuf's complaints about each would drown the test's own output.
    google::protobuf::LogHandler* previous = google::protobuf::SetLogHandler(nullptr);
    auto parser = norviTfParser::ITfParser::Create();
    std::mt19937 random(20261227u);
    size_t refused = 0;
    size_t total = 0;
    for (const auto& seed : SeedGraphs())
    {
        for (bool binary : {true, false})
        {
            const std::string bytes = binary ? seed.second.Binary() : seed.second.Text();
            const std::string kind = seed.first + (binary ? " binary" : " text");
            // Truncations at about 40 points spread over the whole file.
            const size_t step = std::max<size_t>(1, bytes.size() / 40);
            for (size_t length = 0; length < bytes.size(); length += step)
            {
                refused += Feed(*parser, bytes.substr(0, length), binary, kind + " cut to " + std::to_string(length));
                ++total;
            }
            // Bit flips, and bytes set to values that often land on lengths, tags and digits.
            std::uniform_int_distribution<size_t> position(0, bytes.size() - 1);
            const char specials[] = {'\x00', '\x01', '\x7f', '\x80', '\xff', ':', '9', '-'};
            for (int round = 0; round < 200; ++round)
            {
                std::string mutated = bytes;
                const int edits = 1 + round % 4;
                for (int e = 0; e < edits; ++e)
                {
                    const size_t at = position(random);
                    if (round % 3 == 0)
                    {
                        mutated[at] = specials[random() % sizeof(specials)];
                    }
                    else
                    {
                        mutated[at] = static_cast<char>(mutated[at] ^ (1u << (random() % 8)));
                    }
                }
                refused += Feed(*parser, mutated, binary, kind + " mutation round " + std::to_string(round)) == 1;
                ++total;
            }
        }
    }
    google::protobuf::SetLogHandler(previous);
    // Most variants must be refused somewhere; a replay that refuses none would test nothing.
    EXPECT_GT(refused, total / 4);
}
