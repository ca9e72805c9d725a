//
// Caffe front end.
//
#pragma once

#include <norvi/INetwork.hpp>
#include <norvi/Tensor.hpp>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace norviCaffeParser
{

using BindingPointInfo = norvi::BindingPointInfo;

// Loads Caffe networks from a text file, a binary file or text in memory, and reports the binding
// details of inputs and outputs by name. Objects come from the static Create functions and end in
// Destroy, while the state sits behind a pointer to an implementation class.
class ICaffeParser;
using ICaffeParserPtr = std::unique_ptr<ICaffeParser, void (*)(ICaffeParser* parser)>;

class ICaffeParser
{
public:
    // The caller owns this raw pointer and must hand it to Destroy; the smart pointer from Create
    // carries its deleter along.
    static ICaffeParser* CreateRaw();
    static ICaffeParserPtr Create();
    static void Destroy(ICaffeParser* parser);

    norvi::INetworkPtr CreateNetworkFromTextFile(const char* graphFile,
                                                 const std::map<std::string, norvi::TensorShape>& inputShapes,
                                                 const std::vector<std::string>& requestedOutputs);
    norvi::INetworkPtr CreateNetworkFromBinaryFile(const char* graphFile,
                                                   const std::map<std::string, norvi::TensorShape>& inputShapes,
                                                   const std::vector<std::string>& requestedOutputs);
    norvi::INetworkPtr CreateNetworkFromString(const char* protoText,
                                               const std::map<std::string, norvi::TensorShape>& inputShapes,
                                               const std::vector<std::string>& requestedOutputs);

    // The pair's first member is the id that an InputTensors entry needs, the second the tensor's
    // description.
    BindingPointInfo GetNetworkInputBindingInfo(const std::string& name) const;
    BindingPointInfo GetNetworkOutputBindingInfo(const std::string& name) const;

    /// What every load path shares; the object that Create makes reads binary files record by record.
    class CaffeParserImpl;

private:
    ICaffeParser();
    // Private, so outside code cannot use delete. It must be defined where CaffeParserImpl is
    // complete, because m_Impl deletes that object.
    ~ICaffeParser();

    std::unique_ptr<CaffeParserImpl> m_Impl;
};

} // namespace norviCaffeParser
