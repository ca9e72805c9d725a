/*
 * Checks the graph sort on small hand-built graphs: inputs come before the nodes that use them,
 * each node appears once, and a cycle gives false. Nodes hold plain pointers to their inputs, and
 * the sort learns of them only through the function passed in.
 */
#include <norviUtils/GraphTopologicalSort.hpp>

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace
{
// Does not own its inputs; the nodes pointed to must stay in place for as long as the graph is
// used.
struct Node
{
    char name;
    std::vector<const Node*> inputs;
};

// Turns nodes into letters so that an order can be compared with a short list.
std::vector<char> Names(const std::vector<const Node*>& nodes)
{
    std::vector<char> names;
    for (const Node* node : nodes)
    {
        names.push_back(node->name);
    }
    return names;
}

const std::function<std::vector<const Node*>(const Node*)> Inputs = [](const Node* node) { return node->inputs; };
} // namespace

TEST(GraphTopologicalSort, Orders)
{
    // Declared from the leaves up, because each node takes the addresses of its inputs.
    Node d{'D', {}};
    Node a{'A', {}};
    Node b{'B', {&d}};
    Node t{'T', {&a, &b}};
    Node a2{'a', {&d}};
    Node b2{'b', {&d, &d}};
    Node diamond{'X', {&a2, &b2}};

    struct Row
    {
        const char* what;
        std::vector<const Node*> targets;
        std::vector<char> expected;
    };
    // T lists A before B, so A comes first, and D follows only when B needs it.
    const Row rows[] = {
        {"empty", {}, {}},
        {"inputs in list order", {&t}, {'A', 'D', 'B', 'T'}},
        {"diamond, repeated input", {&diamond}, {'D', 'a', 'b', 'X'}},
        {"target reached already", {&t, &b}, {'A', 'D', 'B', 'T'}},
        {"target listed twice", {&b, &b}, {'D', 'B'}},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.what);
        std::vector<const Node*> sorted{&t}; // cleared first
        EXPECT_TRUE(norviUtils::GraphTopologicalSort<const Node*>(row.targets, Inputs, sorted));
        EXPECT_EQ(Names(sorted), row.expected);
    }
}

TEST(GraphTopologicalSort, CyclesGiveFalseWithPartialOutput)
{
    Node self{'S', {}};
    self.inputs.push_back(&self);
    std::vector<const Node*> sorted;
    EXPECT_FALSE(norviUtils::GraphTopologicalSort<const Node*>({&self}, Inputs, sorted));

    Node leaf{'L', {}};
    Node x{'X', {&leaf}};
    Node y{'Y', {&x}};
    // Closes the cycle between X and Y. L has no inputs and is finished before the cycle is found,
    // so it remains in the output.
    x.inputs.push_back(&y);
    EXPECT_FALSE(norviUtils::GraphTopologicalSort<const Node*>({&y}, Inputs, sorted));
    EXPECT_EQ(Names(sorted), std::vector<char>{'L'});
}

TEST(GraphTopologicalSort, EmptyFunctionThrowsBadFunctionCall)
{
    Node a{'A', {}};
    std::vector<const Node*> sorted;
    std::function<std::vector<const Node*>(const Node*)> none;
    EXPECT_THROW(norviUtils::GraphTopologicalSort<const Node*>({&a}, none, sorted), std::bad_function_call);
}

TEST(GraphTopologicalSort, LongChainWithoutRecursion)
{
    const size_t length = 100000;
    // Sized once up front, so the addresses stored in the loop stay valid. A recursive sort would
    // need a stack frame per node.
    std::vector<Node> chain(length);
    for (size_t i = 1; i < length; ++i)
    {
        chain[i].inputs.push_back(&chain[i - 1]);
    }
    std::vector<const Node*> sorted;
    ASSERT_TRUE(norviUtils::GraphTopologicalSort<const Node*>({&chain.back()}, Inputs, sorted));
    ASSERT_EQ(sorted.size(), length);
    EXPECT_EQ(sorted.front(), &chain.front());
    EXPECT_EQ(sorted.back(), &chain.back());
}
