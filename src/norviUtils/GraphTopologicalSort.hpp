//
// Orders the part of a graph that some targets depend on so that every node follows its inputs.
// Depth first with an explicit stack, so graph depth costs heap memory only; a cycle yields false.
//
#pragma once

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

    for (TNodeId targetNode : targetNodes)
    {
        if (nodeStates.find(targetNode) != nodeStates.end())
        {
            continue;
        }

        std::deque<TNodeId> nodeStack;
        nodeStack.push_back(targetNode);

        while (!nodeStack.empty())
        {
            TNodeId current = nodeStack.back();
            nodeStates[current] = NodeState::Visiting;

            bool pushedInput = false;
            for (TNodeId input : getIncomingEdges(current))
            {
                auto inputState = nodeStates.find(input);
                if (inputState == nodeStates.end())
                {
                    nodeStack.push_back(input);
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
                nodeStack.pop_back();
                nodeStates[current] = NodeState::Visited;
                outSorted.push_back(current);
            }
        }
    }
    return true;
}

} // namespace norviUtils
