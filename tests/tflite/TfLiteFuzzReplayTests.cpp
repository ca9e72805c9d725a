//
// Truncated and bit-flipped copies of the builder's models go through the front end: each must either build a
// network or fail with an exception of the family, never crash or throw anything else.
//
#include "TfLiteModels.hpp"

#include <FuzzReplay.hpp>

#include <norviTfLiteParser/ITfLiteParser.hpp>

#include <norvi/Logging.hpp>

#include <gtest/gtest.h>

#include <random>

using namespace tflitetest;

namespace
{

/// 0 built, 1 refused by the family; anything else fails the test with the variant's description.
int Feed(norviTfLiteParser::ITfLiteParser& parser, const std::vector<uint8_t>& bytes, const std::string& what)
{
    return fuzzreplay::Feed(what, [&]() { parser.CreateNetworkFromBinary(bytes); });
}

class QuietErrors
{
public:
    QuietErrors() : m_Was(norvi::SimpleLogger<norvi::LogSeverity::Error>::Get().Enabled())
    {
        norvi::SimpleLogger<norvi::LogSeverity::Error>::Get().Enable(false);
    }
    ~QuietErrors() { norvi::SimpleLogger<norvi::LogSeverity::Error>::Get().Enable(m_Was); }

private:
    bool m_Was;
};

} // namespace

TEST(TfLiteFuzzReplay, SeedsBuild)
{
    norviTfLiteParser::ITfLiteParser::TfLiteParserOptions options;
    options.m_UseStandInForUnsupported = true;
    auto parser = norviTfLiteParser::ITfLiteParser::Create(options);
    for (const auto& seed : SeedModels())
    {
        EXPECT_EQ(Feed(*parser, seed.second, seed.first), 0) << seed.first;
    }
}

TEST(TfLiteFuzzReplay, TruncatedAndMutatedSeedsFailCleanly)
{
    QuietErrors quiet;
    auto parser = norviTfLiteParser::ITfLiteParser::Create();
    std::mt19937 random(20240101u);
    fuzzreplay::Tally tally;
    for (const auto& seed : SeedModels())
    {
        // Truncations at about 60 points spread over the whole file, both ends included; 300 rounds of single
        // and burst bit flips, and bytes set to values that often land on counts and offsets.
        const uint8_t specials[] = {0x00, 0x01, 0x7F, 0x80, 0xFF};
        fuzzreplay::FeedDamagedCopies(
            seed.second, seed.first, 60, 300, specials, random,
            [&](const std::vector<uint8_t>& variant, const std::string& what) { return Feed(*parser, variant, what); },
            tally);
    }
    // Most variants must be refused somewhere; a replay that refuses none would test nothing.
    EXPECT_GT(tally.m_Refused, tally.m_Total / 4);
}

TEST(TfLiteFuzzReplay, SharedStorageIsRefusedBeforeUnpacking)
{
    // Many references to one table: a 64 KiB file that would unpack to hundreds of megabytes.
    struct Case
    {
        const char* m_What;
        size_t m_References;
        bool m_Refused;
    };
    const Case cases[] = {
        {"one buffer referenced 4000 times", 4000, true},
        {"one operator referenced 4000 times", 4000, true},
        {"a buffer referenced once", 1, false},
    };
    for (size_t c = 0; c < sizeof(cases) / sizeof(cases[0]); ++c)
    {
        SCOPED_TRACE(cases[c].m_What);
        flatbuffers::FlatBufferBuilder fbb;
        std::vector<flatbuffers::Offset<tflite::SubGraph>> subgraphs;
        std::vector<flatbuffers::Offset<tflite::Buffer>> buffers;
        if (c == 1)
        {
            const std::vector<int32_t> inputs(11000, 0);
            const auto op = tflite::CreateOperator(fbb, 0, fbb.CreateVector(inputs));
            const std::vector<flatbuffers::Offset<tflite::Operator>> ops(cases[c].m_References, op);
            subgraphs.push_back(tflite::CreateSubGraph(fbb, 0, 0, 0, fbb.CreateVector(ops)));
        }
        else
        {
            const std::vector<uint8_t> data(48000, 1);
            buffers.assign(cases[c].m_References, tflite::CreateBuffer(fbb, fbb.CreateVector(data)));
        }
        fbb.Finish(tflite::CreateModel(fbb, 3, 0, fbb.CreateVector(subgraphs), 0, fbb.CreateVector(buffers)),
                   tflite::ModelIdentifier());
        const std::vector<uint8_t> bytes(fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize());
        ASSERT_LE(bytes.size(), 65536u);
        try
        {
            norviTfLiteParser::ITfLiteParser::Create()->CreateNetworkFromBinary(bytes);
            ADD_FAILURE() << "a model without operators must not build";
        }
        catch (const Exception& e)
        {
            EXPECT_EQ(std::string(e.what()).find("share storage") != std::string::npos, cases[c].m_Refused)
                << e.what();
        }
    }
}
