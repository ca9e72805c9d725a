//
// Replaying damaged copies of seed models through a front end, as the fuzz targets do but within the suite:
// each copy must either build a network or fail with an exception of the family, never crash or throw
// anything else.
//
#pragma once

#include <norvi/Exceptions.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <exception>
#include <random>
#include <string>

namespace fuzzreplay
{

/// 0 when load built a network, 1 when the family refused it; anything else fails the test with the
/// variant's description and gives 2.
template <typename Load>
int Feed(const std::string& what, Load load)
{
    try
    {
        load();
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

/// How many variants were fed, and how many of them the family refused.
struct Tally
{
    size_t m_Refused = 0;
    size_t m_Total = 0;
};

/// Feeds truncations of bytes at about `cuts` points spread over the whole file (the empty one included),
/// then `rounds` mutated copies: single and burst bit flips, and bytes set to one of specials (values that
/// often land on lengths, tags and counts). feed(variant, what) gives what Feed gives.
template <typename Bytes, typename Element, size_t SpecialCount, typename FeedVariant>
void FeedDamagedCopies(const Bytes& bytes, const std::string& what, size_t cuts, int rounds,
                       const Element (&specials)[SpecialCount], std::mt19937& random, FeedVariant feed, Tally& tally)
{
    const size_t step = std::max<size_t>(1, bytes.size() / cuts);
    for (size_t length = 0; length < bytes.size(); length += step)
    {
        const Bytes cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length));
        tally.m_Refused += feed(cut, what + " cut to " + std::to_string(length)) == 1;
        ++tally.m_Total;
    }
    std::uniform_int_distribution<size_t> position(0, bytes.size() - 1);
    for (int round = 0; round < rounds; ++round)
    {
        Bytes mutated = bytes;
        const int edits = 1 + round % 4;
        for (int e = 0; e < edits; ++e)
        {
            const size_t at = position(random);
            if (round % 3 == 0)
            {
                mutated[at] = specials[random() % SpecialCount];
            }
            else
            {
                mutated[at] = static_cast<Element>(mutated[at] ^ static_cast<Element>(1u << (random() % 8)));
            }
        }
        tally.m_Refused += feed(mutated, what + " mutation round " + std::to_string(round)) == 1;
        ++tally.m_Total;
    }
}

} // namespace fuzzreplay
