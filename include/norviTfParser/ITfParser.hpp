//
// TensorFlow GraphDef front end.
//
#pragma once

#include <norvi/INetwork.hpp>
#include <norvi/Tensor.hpp>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace norviTfParser
{

using BindingPointInfo = norvi::BindingPointInfo;

class TfParserImpl;
class ITfParser;
using ITfParserPtr = std::unique_ptr<ITfParser, void (*)(ITfParser* parser)>;

// Instances come from CreateRaw or Create and end in Destroy, since constructor and destructor are
// private. The smart pointer alias therefore carries a function as its deleter.
class ITfParser
{
public:
    static ITfParser* CreateRaw();
    static ITfParserPtr Create();
    static void Destroy(ITfParser* parser);

    // Shapes are keyed by input name, so their order does not matter; requestedOutputs names the
    // outputs the network is built for.
    norvi::INetworkPtr CreateNetworkFromTextFile(const char* graphFile,
                                                 const std::map<std::string, norvi::TensorShape>& inputShapes,
                                                 const std::vector<std::string>& requestedOutputs);
    norvi::INetworkPtr CreateNetworkFromBinaryFile(const char* graphFile,
                                                   const std::map<std::string, norvi::TensorShape>& inputShapes,
                                                   const std::vector<std::string>& requestedOutputs);
    norvi::INetworkPtr CreateNetworkFromString(const char* protoText,
                                               const std::map<std::string, norvi::TensorShape>& inputShapes,
                                               const std::vector<std::string>& requestedOutputs);

    // A GraphDef is a single graph, so the name alone is enough and no subgraph id is needed.
    BindingPointInfo GetNetworkInputBindingInfo(const std::string& name) const;
    BindingPointInfo GetNetworkOutputBindingInfo(const std::string& name) const;

private:
    ITfParser();
    ~ITfParser();

    // Destroying this pointer needs the complete TfParserImpl, so the destructor cannot be defined
    // in this header.
    std::unique_ptr<TfParserImpl> pTfParserImpl;
};

} // namespace norviTfParser
