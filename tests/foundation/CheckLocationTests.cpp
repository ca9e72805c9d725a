/*
 * Pins the exact text that CheckLocation builds from function, file and line, the shortening of
 * source paths by NorviLocationFile, and that a derived exception caught as Exception keeps its
 * own type.
 */
#include <norvi/Exceptions.hpp>

#include <gtest/gtest.h>

#include <string>

TEST(CheckLocation, TextsStartWithABlank)
{
    CheckLocation location("ParseConv2D", "src/norviTfLiteParser/TfLiteParser", 42);
    EXPECT_EQ(location.AsString(), " at function ParseConv2D [src/norviTfLiteParser/TfLiteParser:42]");
    EXPECT_EQ(location.FileLine(), " [src/norviTfLiteParser/TfLiteParser:42]");
}

TEST(CheckLocation, LineExtremes)
{
    EXPECT_EQ(CheckLocation("f", "src/a/B", 0).FileLine(), " [src/a/B:0]");
    // The largest 32-bit unsigned value must print in full, not as -1.
    EXPECT_EQ(CheckLocation("f", "src/a/B", 4294967295u).FileLine(), " [src/a/B:4294967295]");
}

TEST(CheckLocation, FileNameFromSourcePath)
{
    EXPECT_STREQ(NorviLocationFile("/home/x/src/norviUtils/ParserHelper.cpp"), "src/norviUtils/ParserHelper");
    EXPECT_STREQ(NorviLocationFile("src/Orvantis/OrvantisParser.cpp"), "src/Orvantis/OrvantisParser");
    // With two src directories the last one counts: everything before it is cut, and so is the
    // .cpp ending.
    EXPECT_STREQ(NorviLocationFile("/a/src/b/src/norviOnnxParser/OnnxParser.cpp"), "src/norviOnnxParser/OnnxParser");
}

TEST(ExceptionFamily, TypedAfterBaseCatch)
{
    try
    {
        throw ParseException("bad model");
    }
    catch (const Exception& e)
    {
        EXPECT_STREQ(e.what(), "bad model");
        // The catch by reference avoids slicing, so the cast still finds the thrown type.
        EXPECT_NE(dynamic_cast<const ParseException*>(&e), nullptr);
        EXPECT_EQ(dynamic_cast<const InvalidArgumentException*>(&e), nullptr);
    }
}
