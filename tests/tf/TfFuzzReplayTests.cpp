//
// Truncated and bit-flipped copies of the seed graphs, binary and text, go through the front end: each must
// either build a network or fail with an exception of the family, never crash or throw anything else.
//
#include "TfSeedGraphs.hpp"

#include <FuzzReplay.hpp>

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
    const int result = fuzzreplay::Feed(what, [&]() {
        if (binary)
        {
            {
                std::ofstream file(path, std::ios::binary | std::ios::trunc);
                file << bytes;
            }
            parser.CreateNetworkFromBinaryFile(path.c_str(), SeedInputShapes(), {"y"});
        }
        else
        {
            parser.CreateNetworkFromString(bytes.c_str(), SeedInputShapes(), {"y"});
        }
    });
    if (binary)
    {
        std::remove(path.c_str());
    }
    return result;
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
    fuzzreplay::Tally tally;
    for (const auto& seed : SeedGraphs())
    {
        for (bool binary : {true, false})
        {
            const std::string bytes = binary ? seed.second.Binary() : seed.second.Text();
            const std::string kind = seed.first + (binary ? " binary" : " text");
            // Truncations at about 40 points spread over the whole file; 200 rounds of bit flips, and bytes set
            // to values that often land on lengths, tags and digits.
            const char specials[] = {'\x00', '\x01', '\x7f', '\x80', '\xff', ':', '9', '-'};
            fuzzreplay::FeedDamagedCopies(
                bytes, kind, 40, 200, specials, random,
                [&](const std::string& variant, const std::string& what) {
                    return Feed(*parser, variant, binary, what);
                },
                tally);
        }
    }
    google::protobuf::SetLogHandler(previous);
    // Most variants must be refused somewhere; a replay that refuses none would test nothing.
    EXPECT_GT(tally.m_Refused, tally.m_Total / 4);
}
