//
// The Caffe front end: what every load path shares (bindings, top slots, in-place resolution, the table of layer
// handlers) and the whole-message paths (prototxt file or text, binary caffemodel read as one message).
//
#pragma once

#include <norviCaffeParser/ICaffeParser.hpp>

#include <norvi/Descriptors.hpp>
#include <norvi/Exceptions.hpp>
#include <norvi/INetwork.hpp>
#include <norvi/Tensor.hpp>

#include <caffe/caffe.pb.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

namespace norviCaffeParser
{

class ICaffeParser::CaffeParserImpl
{
public:
    CaffeParserImpl();
    virtual ~CaffeParserImpl();

    virtual norvi::INetworkPtr CreateNetworkFromBinaryFile(const char* graphFile,
                                                           const std::map<std::string, norvi::TensorShape>& inputShapes,
                                                           const std::vector<std::string>& requestedOutputs) = 0;

    norvi::INetworkPtr CreateNetworkFromTextFile(const char* graphFile,
                                                 const std::map<std::string, norvi::TensorShape>& inputShapes,
                                                 const std::vector<std::string>& requestedOutputs);
    norvi::INetworkPtr CreateNetworkFromString(const char* protoText,
                                               const std::map<std::string, norvi::TensorShape>& inputShapes,
                                               const std::vector<std::string>& requestedOutputs);

    BindingPointInfo GetNetworkInputBindingInfo(const std::string& name) const;
    BindingPointInfo GetNetworkOutputBindingInfo(const std::string& name) const;

    static const std::string GetVersion();

protected:
    using OperationParsingFunction = void (CaffeParserImpl::*)(const caffe::LayerParameter& layerParam);

    norvi::INetworkPtr CreateNetworkFromNetParameter(caffe::NetParameter& netParam,
                                                     const std::map<std::string, norvi::TensorShape>& inputShapes,
                                                     const std::vector<std::string>& requestedOutputs);
    void LoadNetParam(caffe::NetParameter& netParameter);
    void ResolveInPlaceLayers(caffe::NetParameter& netParameter);
    std::vector<const caffe::LayerParameter*> GetInputs(const caffe::LayerParameter& layerParam);

    /// Empties every per-load map and gives the build a new network; the first step of every build.
    void StartBuild(const std::map<std::string, norvi::TensorShape>& inputShapes);
    /// Runs the handler of the layer's type; the message names the layer where one is given.
    void ParseLayer(const caffe::LayerParameter& layerParam, bool withLocation);
    /// An Output layer for every requested name, bound in the caller's order.
    void AddOutputLayers(const std::vector<std::string>& requestedOutputs);

    // Handlers, one per layer type of ms_CaffeLayerNameToParsingFunctions.
    void ParseInputLayer(const caffe::LayerParameter& layerParam);
    void ParseConvLayer(const caffe::LayerParameter& layerParam);
    void ParseDeconvLayer(const caffe::LayerParameter& layerParam);
    void ParsePoolingLayer(const caffe::LayerParameter& layerParam);
    void ParseReluLayer(const caffe::LayerParameter& layerParam);
    void ParseLRNLayer(const caffe::LayerParameter& layerParam);
    void ParseInnerProductLayer(const caffe::LayerParameter& layerParam);
    void ParseSoftmaxLayer(const caffe::LayerParameter& layerParam);
    void ParseEltwiseLayer(const caffe::LayerParameter& layerParam);
    void ParseConcatLayer(const caffe::LayerParameter& layerParam);
    void ParseBatchNormLayer(const caffe::LayerParameter& layerParam);
    void ParseScaleLayer(const caffe::LayerParameter& layerParam);
    void ParseSplitLayer(const caffe::LayerParameter& layerParam);
    void ParseDropoutLayer(const caffe::LayerParameter& layerParam);
    void ParseArgmaxLayer(const caffe::LayerParameter& layerParam);

    /// A convolution whose group count is the input's channel count: one depthwise convolution.
    void AddConvLayerWithDepthwiseConv(const caffe::LayerParameter& layerParam,
                                       const norvi::DepthwiseConvolution2dDescriptor& desc, unsigned int kernelW,
                                       unsigned int kernelH);
    /// A (de)convolution of one group is the layer makeGroup adds, named after the Caffe layer. Grouped: a splitter
    /// over the channels, one layer per group named after the layer with "_" and the group index, and a
    /// concatenation named after the layer. makeGroup adds group g's layer.
    void AddLayerPerGroup(const caffe::LayerParameter& layerParam, unsigned int numGroups,
                          const norvi::TensorShape& groupOutputShape,
                          const std::function<norvi::IConnectableLayer*(unsigned int, const char*)>& makeGroup,
                          const char* kind);

    /// The common end of a handler with one input: bottom 0 feeds input slot 0, output slot 0 gets its
    /// description and is registered under top 0.
    void ConnectAndRegister(const caffe::LayerParameter& layerParam, norvi::IConnectableLayer* layer,
                            const norvi::TensorInfo& outputInfo);

    void TrackInputBinding(norvi::IConnectableLayer* layer, norvi::LayerBindingId id,
                           const norvi::TensorInfo& tensorInfo);
    void TrackOutputBinding(norvi::IConnectableLayer* layer, norvi::LayerBindingId id,
                            const norvi::TensorInfo& tensorInfo);
    static void TrackBindingPoint(norvi::IConnectableLayer* layer, norvi::LayerBindingId id,
                                  const norvi::TensorInfo& tensorInfo, const char* bindingPointDesc,
                                  std::unordered_map<std::string, BindingPointInfo>& nameToBindingInfo);
    static BindingPointInfo GetBindingInfo(const std::string& layerName, const char* bindingPointDesc,
                                           const std::unordered_map<std::string, BindingPointInfo>& bindingInfos);

    norvi::IOutputSlot& GetNorviOutputSlotForCaffeTop(const std::string& caffeTopName) const;
    void SetNorviOutputSlotForCaffeTop(const std::string& caffeTopName, norvi::IOutputSlot& norviOutputSlot);

    /// Every dimension must be 1 to 4294967295 and there may be at most 5 of them (a file may hold any int64).
    norvi::TensorInfo BlobShapeToTensorInfo(const caffe::BlobShape& blobShape) const;

    void Cleanup();

    std::unordered_map<std::string, BindingPointInfo> m_InputBindings;
    std::unordered_map<std::string, BindingPointInfo> m_OutputBindings;
    norvi::INetworkPtr m_Network;
    std::map<std::string, norvi::TensorShape> m_InputShapesByName;
    std::unordered_map<std::string, norvi::IOutputSlot*> m_OutputSlotsByTop;
    std::vector<std::string> m_RequestedOutputs;
    std::map<std::string, const caffe::LayerParameter*> m_LayersByTop;

    static const std::map<std::string, OperationParsingFunction> ms_CaffeLayerNameToParsingFunctions;
};

/// The binary caffemodel read as one message. Nothing in the library creates one: the interface reads binary
/// files record by record.
class CaffeParser : public ICaffeParser::CaffeParserImpl
{
public:
    CaffeParser();

    norvi::INetworkPtr CreateNetworkFromBinaryFile(const char* graphFile,
                                                   const std::map<std::string, norvi::TensorShape>& inputShapes,
                                                   const std::vector<std::string>& requestedOutputs) override;
};

caffe::BlobShape TensorDescToBlobShape(const norvi::TensorInfo& desc);

/// Caffe lets several layers write one top in place; the chain is made explicit. For every top written by more
/// than one layer, each consecutive pair (first, second): first must have one top, which becomes first's name
/// followed by "_top"; second must read the shared top as its only bottom, which becomes that new name. Traits
/// give access to a layer's name, tops and bottoms, and throw the path's own messages.
template <typename Layer, typename Traits>
void ResolveInPlaceChains(const std::vector<Layer*>& layers)
{
    std::map<std::string, std::vector<Layer*>> layersByTop;
    for (Layer* layer : layers)
    {
        for (const std::string& top : Traits::Tops(*layer))
        {
            layersByTop[top].push_back(layer);
        }
    }
    for (auto& entry : layersByTop)
    {
        const std::string& sharedTop = entry.first;
        const std::vector<Layer*>& writers = entry.second;
        for (size_t i = 0; i + 1 < writers.size(); ++i)
        {
            Layer& first = *writers[i];
            Layer& second = *writers[i + 1];
            if (Traits::Tops(first).size() != 1)
            {
                Traits::FailTopCount(first);
            }
            const std::string newTop = Traits::Name(first) + "_top";
            Traits::SetTop0(first, newTop);
            const auto& bottoms = Traits::Bottoms(second);
            if (bottoms.size() != 1 || *bottoms.begin() != sharedTop)
            {
                Traits::FailBottom(second, sharedTop);
            }
            Traits::SetBottom0(second, newTop);
        }
    }
}

} // namespace norviCaffeParser
