//
// Small graphs that load: the seeds of the fuzz targets and of the replay test. Each reads the float
// Placeholder "x" of shape [1, 4, 4, 2] and gives its result as node "y" (the fuzz targets use the same names).
//
#pragma once

#include "TfTestHelpers.hpp"

#include <string>
#include <utility>
#include <vector>

namespace tftest
{

inline const ShapeMap& SeedInputShapes()
{
    static const ShapeMap shapes = {{"x", norvi::TensorShape({1, 4, 4, 2})}};
    return shapes;
}

inline std::vector<std::pair<std::string, GraphBuilder>> SeedGraphs()
{
    std::vector<std::pair<std::string, GraphBuilder>> seeds;
    {
        GraphBuilder g;
        g.Placeholder("x");
        g.Op("Identity", "i", {"x", "^x"});
        g.Op("Relu6", "r", {"i"});
        g.Op("Softmax", "y", {"r"});
        seeds.emplace_back("activations", g);
    }
    {
        GraphBuilder g;
        g.Placeholder("x");
        g.Op("Sigmoid", "s", {"x"});
        g.Op("Tanh", "t", {"s:0"});
        g.Op("Softplus", "p", {"t"});
        g.Op("Rsqrt", "y", {"p"});
        seeds.emplace_back("unary", g);
    }
    {
        GraphBuilder g;
        g.Const("y", FloatTensor({2, 3}, {1, 2, 3, 4, 5, 6}, true));
        g.Placeholder("x");
        seeds.emplace_back("const", g);
    }
    return seeds;
}

} // namespace tftest
