//
// Orders the part of a graph that some targets depend on so that every node follows its inputs.
// Depth first with an explicit stack, so graph depth costs heap memory only; a cycle yields false.
//
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <vector>

namespace norviUtils
{

namespace
{
enum class NodeState
{
    Visiting,
    Visited,
};
} // namespace

template <typename TNodeId>
bool GraphTopologicalSort(const std::vector<TNodeId>& targetNodes,
                          std::function<std::vector<TNodeId>(TNodeId)> getIncomingEdges,
                          std::vector<TNodeId>& outSorted)
{
    outSorted.clear();
    std::map<TNodeId, NodeState> nodeStates;

    // Each frame keeps its node's inputs and how far they have been walked, so every node asks for its
    // inputs once and a node of n inputs costs O(n), not O(n^2).
    struct Frame
    {
        TNodeId node;
        std::vector<TNodeId> inputs;
        size_t next;
    };

    for (TNodeId targetNode : targetNodes)
    {
        if (nodeStates.find(targetNode) != nodeStates.end())
        {
            continue;
        }

        std::deque<Frame> nodeStack;
        nodeStates[targetNode] = NodeState::Visiting;
        nodeStack.push_back(Frame{targetNode, getIncomingEdges(targetNode), 0});

        while (!nodeStack.empty())
        {
            Frame& current = nodeStack.back();
            bool pushedInput = false;
            while (current.next < current.inputs.size())
            {
                TNodeId input = current.inputs[current.next++];
                auto inputState = nodeStates.find(input);
                if (inputState == nodeStates.end())
                {
                    nodeStates[input] = NodeState::Visiting;
                    // current is not used after this push, which may move the frames.
                    nodeStack.push_back(Frame{input, getIncomingEdges(input), 0});
                    pushedInput = true;
                    break;
                }
                if (inputState->second == NodeState::Visiting)
                {
                    return false; // a cycle
                }
            }

            if (!pushedInput)
            {
                nodeStates[current.node] = NodeState::Visited;
                outSorted.push_back(current.node);
                nodeStack.pop_back();
            }
        }
    }
    return true;
}

} // namespace norviUtils
