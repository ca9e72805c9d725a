//
// The Caffe front end: interface, shared build steps, whole-message load paths and the layer handlers.
//
#include "CaffeParser.hpp"

#include "RecordByRecordCaffeParser.hpp"

#include <norviUtils/GraphTopologicalSort.hpp>
#include <norviUtils/ModelFile.hpp>
#include <norviUtils/ProtobufParse.hpp>

#include <norvi/Exceptions.hpp>
#include <norvi/Types.hpp>
#include <norvi/utils/CheckedArithmetic.hpp>
#include <norvi/utils/Permute.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <limits>

using namespace norvi;

namespace norviCaffeParser
{

// ---------------------------------------------------------------------------------------------------------------
// ICaffeParser: forwards to the implementation.

ICaffeParser::ICaffeParser() : m_Impl(new RecordByRecordCaffeParser()) {}

ICaffeParser::~ICaffeParser() = default;

// Hands out an owning raw pointer: the caller must give it back through Destroy. Create does that
// pairing itself, so code that can hold an ICaffeParserPtr has nothing to release by hand.
ICaffeParser* ICaffeParser::CreateRaw()
{
    return new ICaffeParser();
}

// The smart pointer carries Destroy as its deleter, so the parser ends with its holder. A network
// already returned by one of the CreateNetwork calls was moved out of the parser and doesn't
// depend on it.
ICaffeParserPtr ICaffeParser::Create()
{
    return ICaffeParserPtr(CreateRaw(), &ICaffeParser::Destroy);
}

// Counterpart of the new in CreateRaw. A null pointer is accepted, because deleting null does
// nothing.
void ICaffeParser::Destroy(ICaffeParser* parser)
{
    delete parser;
}

// The map keys are names of Input layers, not of blobs, and the requested outputs are names of
// tops. A new call on the same parser drops the bindings of the network built before it, so they
// have to be queried in between.
INetworkPtr ICaffeParser::CreateNetworkFromTextFile(const char* graphFile,
                                                    const std::map<std::string, TensorShape>& inputShapes,
                                                    const std::vector<std::string>& requestedOutputs)
{
    return m_Impl->CreateNetworkFromTextFile(graphFile, inputShapes, requestedOutputs);
}

INetworkPtr ICaffeParser::CreateNetworkFromBinaryFile(const char* graphFile,
                                                      const std::map<std::string, TensorShape>& inputShapes,
                                                      const std::vector<std::string>& requestedOutputs)
{
    return m_Impl->CreateNetworkFromBinaryFile(graphFile, inputShapes, requestedOutputs);
}

INetworkPtr ICaffeParser::CreateNetworkFromString(const char* protoText,
                                                  const std::map<std::string, TensorShape>& inputShapes,
                                                  const std::vector<std::string>& requestedOutputs)
{
    return m_Impl->CreateNetworkFromString(protoText, inputShapes, requestedOutputs);
}

// Answers from the bindings of the latest build. The name is that of the Input layer; an unknown
// name, or a call before a build has recorded it, ends in InvalidArgumentException rather than in
// an empty result.
BindingPointInfo ICaffeParser::GetNetworkInputBindingInfo(const std::string& name) const
{
    return m_Impl->GetNetworkInputBindingInfo(name);
}

// The name is one of the requested outputs exactly as it was passed to the CreateNetwork call,
// since AddOutputLayers names the output layer after it.
BindingPointInfo ICaffeParser::GetNetworkOutputBindingInfo(const std::string& name) const
{
    return m_Impl->GetNetworkOutputBindingInfo(name);
}

namespace
{

/// Whether the whole content, at most 2 GiB - 1 bytes (what one protobuf message can be), was read. A path that
/// cannot be opened as a regular file throws FileNotFoundException "<failedToOpen> <path> <location>". The
/// file is closed on return.
bool ReadWholeFile(const char* path, const char* failedToOpen, std::string& content, const CheckLocation& location)
{
    // A null path is replaced by an empty one here, and the message below prints it as "(null)",
    // so a null pointer never reaches the formatting as a string.
    norviUtils::ModelFile file(path != nullptr ? path : "", norviUtils::MaxModelFileBytes);
    // Only these two faults count as "file not found". Any other reason for a failed read comes
    // back as false from ReadRest, and the callers turn that into a ParseException together with a
    // text or message that doesn't parse.
    if (file.GetFault() == norviUtils::ModelFileFault::CannotOpen ||
        file.GetFault() == norviUtils::ModelFileFault::NotRegularFile)
    {
        throw FileNotFoundException(
            fmt::format("{} {} {}", failedToOpen, path != nullptr ? path : "(null)", location.AsString()));
    }
    return file.ReadRest(content);
}

// Compares the counts for equality, so both too few and too many bottoms or tops are refused.
// Handlers call it before they touch bottom(0) or top(0): those accessors need an existing
// element, and a model file can declare a layer without any.
void ValidateNumInputsOutputs(const caffe::LayerParameter& layerParameter, unsigned int numInputs,
                              unsigned int numOutputs)
{
    const int numInputsActual = layerParameter.bottom_size();
    if (numInputs != static_cast<unsigned int>(numInputsActual))
    {
        throw ParseException(fmt::format("Invalid number of inputs requested {} for layer {} while only {} present. {}",
                                         numInputs, layerParameter.name(), numInputsActual,
                                         CHECK_LOCATION().AsString()));
    }
    const int numOutputsActual = layerParameter.top_size();
    if (numOutputs != static_cast<unsigned int>(numOutputsActual))
    {
        throw ParseException(
            fmt::format("Invalid number of outputs requested {} for layer {} while only {} present. {}", numOutputs,
                        layerParameter.name(), numOutputsActual, CHECK_LOCATION().AsString()));
    }
}

/// Access to the layers of a message for the in-place resolution, with this path's messages.
struct MessageLayerTraits
{
    // These static functions are the view that ResolveInPlaceChains gets of a layer. The algorithm
    // is a template over the layer type, so anything it needs to read, rename or report about a
    // caffe::LayerParameter has to go through here.
    static const google::protobuf::RepeatedPtrField<std::string>& Tops(const caffe::LayerParameter& layer)
    {
        return layer.top();
    }
    static const google::protobuf::RepeatedPtrField<std::string>& Bottoms(const caffe::LayerParameter& layer)
    {
        return layer.bottom();
    }
    static const std::string& Name(const caffe::LayerParameter& layer) { return layer.name(); }
    // Replaces the first top in place and doesn't append: the layer must already have one. The
    // same holds for SetBottom0 and the first bottom.
    static void SetTop0(caffe::LayerParameter& layer, const std::string& top) { layer.set_top(0, top); }
    static void SetBottom0(caffe::LayerParameter& layer, const std::string& bottom) { layer.set_bottom(0, bottom); }
    // Both Fail functions must leave by an exception, as [[noreturn]] promises; returning from one
    // would be undefined behaviour in the algorithm that calls it.
    [[noreturn]] static void FailTopCount(const caffe::LayerParameter& layer)
    {
        throw ParseException(
            fmt::format("Node '{}' is an in-place layer but doesn't have exactly one top. It has {} instead. {}",
                        layer.name(), layer.top_size(), CHECK_LOCATION().AsString()));
    }
    [[noreturn]] static void FailBottom(const caffe::LayerParameter& layer, const std::string& sharedTop)
    {
        // A layer without bottoms has no first bottom to show; the message says so.
        throw ParseException(fmt::format(
            "Node '{}' is an in-place layer but doesn't have exactly one bottom, or it doesn't match its top. "
            "#bottoms={}, first bottom is {}, top is {} {}",
            layer.name(), layer.bottom_size(), layer.bottom_size() > 0 ? layer.bottom(0) : std::string("(none)"),
            sharedTop, CHECK_LOCATION().AsString()));
    }
};

} // namespace

// ---------------------------------------------------------------------------------------------------------------
// The handler table.

const std::map<std::string, ICaffeParser::CaffeParserImpl::OperationParsingFunction>
    ICaffeParser::CaffeParserImpl::ms_CaffeLayerNameToParsingFunctions = {
        {"Input", &CaffeParserImpl::ParseInputLayer},
        {"Convolution", &CaffeParserImpl::ParseConvLayer},
        {"Deconvolution", &CaffeParserImpl::ParseDeconvLayer},
        {"Pooling", &CaffeParserImpl::ParsePoolingLayer},
        {"ReLU", &CaffeParserImpl::ParseReluLayer},
        {"LRN", &CaffeParserImpl::ParseLRNLayer},
        {"InnerProduct", &CaffeParserImpl::ParseInnerProductLayer},
        {"Softmax", &CaffeParserImpl::ParseSoftmaxLayer},
        {"Eltwise", &CaffeParserImpl::ParseEltwiseLayer},
        {"Concat", &CaffeParserImpl::ParseConcatLayer},
        {"BatchNorm", &CaffeParserImpl::ParseBatchNormLayer},
        {"Scale", &CaffeParserImpl::ParseScaleLayer},
        {"Split", &CaffeParserImpl::ParseSplitLayer},
        {"Dropout", &CaffeParserImpl::ParseDropoutLayer},
        {"ArgMax", &CaffeParserImpl::ParseArgmaxLayer},
};

// ---------------------------------------------------------------------------------------------------------------
// Shared state and helpers.

ICaffeParser::CaffeParserImpl::CaffeParserImpl() : m_Network(nullptr, nullptr) {}

ICaffeParser::CaffeParserImpl::~CaffeParserImpl() = default;

const std::string ICaffeParser::CaffeParserImpl::GetVersion()
{
    return "24.0.0";
}

// Input and output bindings live in separate maps, so an input layer and a requested output may
// share a name without a clash.
BindingPointInfo ICaffeParser::CaffeParserImpl::GetNetworkInputBindingInfo(const std::string& name) const
{
    return GetBindingInfo(name, "input", m_InputBindings);
}

BindingPointInfo ICaffeParser::CaffeParserImpl::GetNetworkOutputBindingInfo(const std::string& name) const
{
    return GetBindingInfo(name, "output", m_OutputBindings);
}

// Looks the name up without inserting and returns a copy of the id and tensor info, so the result
// stays usable after a later build has cleared the map. The description word only goes into the
// error text.
BindingPointInfo ICaffeParser::CaffeParserImpl::GetBindingInfo(
    const std::string& layerName, const char* bindingPointDesc,
    const std::unordered_map<std::string, BindingPointInfo>& nameToBindingInfo)
{
    auto it = nameToBindingInfo.find(layerName);
    if (it == nameToBindingInfo.end())
    {
        throw InvalidArgumentException(fmt::format("Unknown binding {} for layer '{}'. {}", bindingPointDesc, layerName,
                                                   CHECK_LOCATION().AsString()));
    }
    return it->second;
}

void ICaffeParser::CaffeParserImpl::TrackInputBinding(IConnectableLayer* layer, LayerBindingId id,
                                                      const TensorInfo& tensorInfo)
{
    return TrackBindingPoint(layer, id, tensorInfo, layer->GetName(), m_InputBindings);
}

void ICaffeParser::CaffeParserImpl::TrackOutputBinding(IConnectableLayer* layer, LayerBindingId id,
                                                       const TensorInfo& tensorInfo)
{
    return TrackBindingPoint(layer, id, tensorInfo, layer->GetName(), m_OutputBindings);
}

// The layer's name is the key under which the binding is found later. A second layer of the same
// name is refused instead of overwriting the first, which would leave a binding point in the
// network that no name leads to. Because an accepted call adds exactly one entry, the size of the
// map before the call serves as the next free id.
void ICaffeParser::CaffeParserImpl::TrackBindingPoint(
    IConnectableLayer* layer, LayerBindingId id, const TensorInfo& tensorInfo, const char* bindingPointDesc,
    std::unordered_map<std::string, BindingPointInfo>& nameToBindingInfo)
{
    const std::string layerName = layer->GetName();
    if (nameToBindingInfo.find(layerName) != nameToBindingInfo.end())
    {
        throw ParseException(
            fmt::format("Id {} used by more than one {} layer {}", id, bindingPointDesc, CHECK_LOCATION().AsString()));
    }
    nameToBindingInfo[layerName] = std::make_pair(id, tensorInfo);
}

// This is how a handler finds its inputs. The entry exists only once the layer that produces the
// top has been handled, so a failure here means an unknown name or a layer parsed before its
// producer. The returned slot belongs to a layer of m_Network.
IOutputSlot& ICaffeParser::CaffeParserImpl::GetNorviOutputSlotForCaffeTop(const std::string& caffeTopName) const
{
    auto it = m_OutputSlotsByTop.find(caffeTopName);
    if (it == m_OutputSlotsByTop.end())
    {
        throw ParseException(fmt::format("Could not find norvi output slot for Caffe top '{}' {}", caffeTopName,
                                         CHECK_LOCATION().AsString()));
    }
    return *it->second;
}

// Several tops may refer to one slot, as Split and Dropout do, but one top can't have two slots.
// The check relies on in-place layers having been renamed before: a ReLU that still had "conv1" as
// both bottom and top would arrive here as a duplicate of the convolution's entry.
void ICaffeParser::CaffeParserImpl::SetNorviOutputSlotForCaffeTop(const std::string& caffeTopName,
                                                                  IOutputSlot& norviOutputSlot)
{
    if (m_OutputSlotsByTop.find(caffeTopName) != m_OutputSlotsByTop.end())
    {
        throw ParseException(fmt::format("Attempting to add duplicate entry for Caffe top '{}' {}", caffeTopName,
                                         CHECK_LOCATION().AsString()));
    }
    // A non-owning pointer. The slot is owned through the network, so the map has to be emptied
    // when the network is handed over, which Cleanup does.
    m_OutputSlotsByTop[caffeTopName] = &norviOutputSlot;
}

// Accepts up to MaxTensorDimensions dimensions and makes a Float32 description of them. A blob
// shape without dimensions passes the loop untouched; ParseInputLayer calls this only after seeing
// at least one dimension.
TensorInfo ICaffeParser::CaffeParserImpl::BlobShapeToTensorInfo(const caffe::BlobShape& blobShape) const
{
    if (blobShape.dim_size() > static_cast<int>(MaxTensorDimensions))
    {
        throw ParseException(fmt::format("Blob shape has {} dimensions; at most {} are supported {}",
                                         blobShape.dim_size(), MaxTensorDimensions, CHECK_LOCATION().AsString()));
    }
    std::vector<unsigned int> shape;
    for (int j = 0; j < blobShape.dim_size(); ++j)
    {
        // The message stores signed 64-bit values while the tensor shape takes unsigned 32-bit
        // ones. Without the range check a stored -1 would become 4294967295 in the cast, and
        // 4294967297 would silently become 1. Zero is refused too, so no later size formula meets
        // an empty dimension from here.
        const int64_t dim = blobShape.dim(j);
        if (dim < 1 || dim > static_cast<int64_t>(std::numeric_limits<uint32_t>::max()))
        {
            throw ParseException(fmt::format("Blob shape dimension {} is {}; dimensions must be 1 to {} {}", j, dim,
                                             std::numeric_limits<uint32_t>::max(), CHECK_LOCATION().AsString()));
        }
        shape.push_back(static_cast<unsigned int>(dim));
    }
    return TensorInfo(TensorShape(shape), DataType::Float32);
}

caffe::BlobShape TensorDescToBlobShape(const TensorInfo& desc)
{
    caffe::BlobShape ret;
    for (unsigned int i = 0; i < desc.GetNumDimensions(); ++i)
    {
        // add_dim makes room for the element and set_dim then stores the real size, since set_dim
        // can only change an element that exists. The index appended first is just a filler: for a
        // shape of [1, 3, 224, 224] the value 2 at position 2 is at once replaced by 224.
        ret.add_dim(i);
        ret.set_dim(static_cast<int>(i), desc.GetShape()[i]);
    }
    return ret;
}

// Forgets what only matters while a network is being built. The bindings are left alone on purpose
// of use: they are queried after the build has ended. m_Network isn't touched either. The two maps
// by top hold raw pointers, into the network and into the message, and clearing them frees
// nothing.
void ICaffeParser::CaffeParserImpl::Cleanup()
{
    m_InputShapesByName.clear();
    m_RequestedOutputs.clear();
    m_OutputSlotsByTop.clear();
    m_LayersByTop.clear();
}

void ICaffeParser::CaffeParserImpl::StartBuild(const std::map<std::string, TensorShape>& inputShapes)
{
    // Nothing of an earlier build, finished or failed, may be resolved against in this one.
    Cleanup();
    // Unlike the maps in Cleanup, the bindings survive a finished build and end only when the next
    // one starts.
    m_InputBindings.clear();
    m_OutputBindings.clear();
    m_Network = INetwork::Create();
    // This has to come after Cleanup, which clears the same map; set earlier, the caller's
    // overrides would be lost.
    m_InputShapesByName = inputShapes;
}

// Dispatches on the layer's type string. The match is exact and case-sensitive: "ReLU" is found,
// "Relu" is not. An unknown type fails here before anything is added for the layer. The flag only
// selects between two wordings of the message, with the layer's name and the code location or
// without them.
void ICaffeParser::CaffeParserImpl::ParseLayer(const caffe::LayerParameter& layerParam, bool withLocation)
{
    auto it = ms_CaffeLayerNameToParsingFunctions.find(layerParam.type());
    if (it == ms_CaffeLayerNameToParsingFunctions.end())
    {
        if (withLocation)
        {
            throw ParseException(fmt::format("Unsupported layer type: '{}' for layer {} {}", layerParam.type(),
                                             layerParam.name(), CHECK_LOCATION().AsString()));
        }
        throw ParseException("Unsupported layer type '" + layerParam.type() + "'");
    }
    (this->*(it->second))(layerParam);
}

// Runs after the layers are parsed, since each requested top must already have its slot. Ids are
// given in the order of the request: for {"prob", "pool5"} they are 0 and 1. A name that is
// requested twice is refused by TrackOutputBinding, because the second output layer would carry
// the name of the first.
void ICaffeParser::CaffeParserImpl::AddOutputLayers(const std::vector<std::string>& requestedOutputs)
{
    for (const std::string& requestedOutput : requestedOutputs)
    {
        IOutputSlot& outputSlot = GetNorviOutputSlotForCaffeTop(requestedOutput);
        const LayerBindingId outputId = static_cast<LayerBindingId>(m_OutputBindings.size());
        IConnectableLayer* const outputLayer = m_Network->AddOutputLayer(outputId, requestedOutput.c_str());
        outputSlot.Connect(outputLayer->GetInputSlot(0));
        // The output layer has no tensor info of its own, so it is read back through the
        // connection from the slot that feeds it. That requires Connect to have happened first: an
        // input slot without a connection has nothing to ask.
        TrackOutputBinding(outputLayer, outputId, outputLayer->GetInputSlot(0).GetConnection()->GetTensorInfo());
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Whole-message load paths.

INetworkPtr
ICaffeParser::CaffeParserImpl::CreateNetworkFromTextFile(const char* graphFile,
                                                         const std::map<std::string, TensorShape>& inputShapes,
                                                         const std::vector<std::string>& requestedOutputs)
{
    StartBuild(inputShapes); // also when the file cannot be read: the last build's bindings end here
    std::string text;
    caffe::NetParameter netParam;
    // The two conditions are ordered: parsing is tried only on content that was read completely. A
    // path that can't be opened doesn't come this far, as ReadWholeFile throws its own
    // FileNotFoundException.
    if (!ReadWholeFile(graphFile, "Failed to open graph file:", text, CHECK_LOCATION()) ||
        !norviUtils::ParseProtobufText(text, netParam))
    {
        throw ParseException(fmt::format("Failed to parse graph file: {} {}", graphFile, CHECK_LOCATION().AsString()));
    }
    return CreateNetworkFromNetParameter(netParam, inputShapes, requestedOutputs);
}

INetworkPtr
ICaffeParser::CaffeParserImpl::CreateNetworkFromString(const char* protoText,
                                                       const std::map<std::string, TensorShape>& inputShapes,
                                                       const std::vector<std::string>& requestedOutputs)
{
    StartBuild(inputShapes); // also when the text does not parse: the last build's bindings end here
    caffe::NetParameter netParam;
    // The null test must stand first, because the text is used right after it. An empty list of
    // requested outputs isn't noticed here but in CreateNetworkFromNetParameter, once the text has
    // parsed.
    if (protoText == nullptr || !norviUtils::ParseProtobufText(protoText, netParam))
    {
        throw ParseException(fmt::format("Failed to parse graph string {}", CHECK_LOCATION().AsString()));
    }
    return CreateNetworkFromNetParameter(netParam, inputShapes, requestedOutputs);
}

CaffeParser::CaffeParser() = default;

// This variant holds the whole file and then the whole message in memory, and builds from the
// message exactly as the text variants do. The raw bytes stay alive beside the message until the
// network is finished.
INetworkPtr CaffeParser::CreateNetworkFromBinaryFile(const char* graphFile,
                                                     const std::map<std::string, TensorShape>& inputShapes,
                                                     const std::vector<std::string>& requestedOutputs)
{
    StartBuild(inputShapes); // also when the file cannot be read: the last build's bindings end here
    std::string bytes;
    caffe::NetParameter netParam;
    if (!ReadWholeFile(graphFile, "Failed to open graph file at:", bytes, CHECK_LOCATION()) ||
        !norviUtils::ParseProtobufBinary(bytes, netParam))
    {
        throw ParseException(
            fmt::format("Failed to parse protobuf file: {} {}", graphFile, CHECK_LOCATION().AsString()));
    }
    return CreateNetworkFromNetParameter(netParam, inputShapes, requestedOutputs);
}

INetworkPtr
ICaffeParser::CaffeParserImpl::CreateNetworkFromNetParameter(caffe::NetParameter& netParam,
                                                             const std::map<std::string, TensorShape>& inputShapes,
                                                             const std::vector<std::string>& requestedOutputs)
{
    // The public entry points have already started a build, and this starts it again. The repeat
    // costs one empty network and makes this method correct for a caller that comes with a message
    // of its own. The requested outputs have to be stored after it, since it clears them.
    StartBuild(inputShapes);
    if (requestedOutputs.empty())
    {
        throw ParseException("requestedOutputs must have at least one entry");
    }
    m_RequestedOutputs = requestedOutputs;

    try
    {
        // The message is modified, not just read: a legacy input gets an added layer and in-place
        // layers are renamed. That is why the parameter isn't const, and why a message shouldn't
        // be expected to look the same after the call.
        LoadNetParam(netParam);
    }
    catch (const ParseException& e)
    {
        // On this path the partly built network stays in m_Network and the bindings recorded so
        // far stay in their maps; the next StartBuild replaces and clears them. The exception is
        // made anew from its text, so what leaves is a plain ParseException with the same message.
        Cleanup();
        throw ParseException(e.what());
    }
    catch (...)
    {
        // The maps point into the caller's message: none may outlive this build.
        Cleanup();
        throw;
    }
    Cleanup();
    // Moving from a member has to be written out, since a return statement only moves local
    // objects by itself. Afterwards the parser holds no network, but it still answers the binding
    // queries for the one it gave away.
    return std::move(m_Network);
}

void ICaffeParser::CaffeParserImpl::LoadNetParam(caffe::NetParameter& netParameter)
{
    // The legacy form: the net's first input becomes an Input layer shaped by input_dim. It is placed before
    // every layer, where the blob it stands for comes from, so that layers working in place on it form a chain
    // that starts at the input.
    if (netParameter.input_size() > 0)
    {
        // The new layer takes the input's name both as its layer name and as its top. With the
        // first, the caller can override the shape and ask for the binding by that name; with the
        // second, the layers that list it as a bottom find it.
        caffe::LayerParameter* newLayer = netParameter.add_layer();
        newLayer->set_type("Input");
        newLayer->set_name(netParameter.input(0));
        newLayer->add_top(netParameter.input(0));
        caffe::BlobShape* shape = newLayer->mutable_input_param()->add_shape();
        // A net without input_dim leaves the added shape with no dimensions. ParseInputLayer
        // treats that as "no stored shape" and then insists on an override from the caller.
        for (int i = 0; i < netParameter.input_dim_size(); ++i)
        {
            shape->add_dim(netParameter.input_dim(i));
        }
        // add_layer appends at the end, so the layer is carried to the front by swapping
        // neighbours. [A, B, In] becomes [A, In, B] and then [In, A, B]: the others keep their
        // order. A single swap of the first and the last would give [In, B, A] and so disturb the
        // order that the in-place chains depend on.
        for (int i = netParameter.layer_size() - 1; i > 0; --i)
        {
            netParameter.mutable_layer()->SwapElements(i, i - 1);
        }
    }

    // Must precede the index below. The resolution may give tops and bottoms new names, and an
    // index made earlier would lead to the old ones.
    ResolveInPlaceLayers(netParameter);

    for (int i = 0; i < netParameter.layer_size(); ++i)
    {
        const caffe::LayerParameter& layer = netParameter.layer(i);
        for (int j = 0; j < layer.top_size(); ++j)
        {
            // If a top still occurs more than once, the last layer that lists it wins. The
            // pointers refer to elements of the message, so from here on no layer may be added to
            // it or removed from it.
            m_LayersByTop[layer.top(j)] = &layer;
        }
    }

    // The requested outputs are the starting points of the walk, which goes backwards from them
    // through GetInputs. A layer that none of them depends on isn't visited and adds nothing to
    // the network; its type may even be one that has no handler.
    std::vector<const caffe::LayerParameter*> targetLayers;
    for (const std::string& requestedOutputName : m_RequestedOutputs)
    {
        auto it = m_LayersByTop.find(requestedOutputName);
        if (it == m_LayersByTop.end())
        {
            throw ParseException(fmt::format("Couldn't find requested output layer '{}' in graph {}",
                                             requestedOutputName, CHECK_LOCATION().AsString()));
        }
        targetLayers.push_back(it->second);
    }

    // The sort puts producers before their consumers. The handlers rely on that order, as they
    // take the tensor info and the slot of their bottoms from layers that must already exist. A
    // graph with a cycle has no such order and is refused.
    std::vector<const caffe::LayerParameter*> sortedNodes;
    if (!norviUtils::GraphTopologicalSort<const caffe::LayerParameter*>(
            targetLayers,
            [this](const caffe::LayerParameter* node) {
                return GetInputs(*node);
            },
            sortedNodes))
    {
        throw ParseException(
            fmt::format("Cycle detected in graph. #nodes: {} {}", sortedNodes.size(), CHECK_LOCATION().AsString()));
    }

    for (const caffe::LayerParameter* current : sortedNodes)
    {
        ParseLayer(*current, true);
    }

    // Comes last because an output layer is attached to the slot of a finished layer and copies
    // its tensor info.
    AddOutputLayers(m_RequestedOutputs);
}

void ICaffeParser::CaffeParserImpl::ResolveInPlaceLayers(caffe::NetParameter& netParameter)
{
    // Collects pointers in the order of the message, which tells which of several layers on one
    // blob works first. The layers are changed through these pointers, so the renaming is done in
    // the message itself and there is nothing to copy back.
    std::vector<caffe::LayerParameter*> layers;
    for (int i = 0; i < netParameter.layer_size(); ++i)
    {
        layers.push_back(netParameter.mutable_layer(i));
    }
    ResolveInPlaceChains<caffe::LayerParameter, MessageLayerTraits>(layers);
}

std::vector<const caffe::LayerParameter*>
ICaffeParser::CaffeParserImpl::GetInputs(const caffe::LayerParameter& layerParam)
{
    // Gives the producers in the order of the bottoms, and a producer appears twice when two
    // bottoms come from it. A layer without bottoms, such as an Input, gives an empty list and so
    // ends the walk there. A bottom that no layer produces is reported with both names, before any
    // handler has run.
    std::vector<const caffe::LayerParameter*> ret;
    ret.reserve(static_cast<size_t>(layerParam.bottom_size()));
    for (int j = 0; j < layerParam.bottom_size(); ++j)
    {
        const std::string& inputName = layerParam.bottom(j);
        auto inputIt = m_LayersByTop.find(inputName);
        if (inputIt == m_LayersByTop.end())
        {
            throw ParseException(
                fmt::format("Can't find Caffe layer with top called '{}', which is listed as an input of '{}'. {}",
                            inputName, layerParam.name(), CHECK_LOCATION().AsString()));
        }
        ret.push_back(inputIt->second);
    }
    return ret;
}

// ---------------------------------------------------------------------------------------------------------------
// Layer handlers.

void ICaffeParser::CaffeParserImpl::ConnectAndRegister(const caffe::LayerParameter& layerParam,
                                                       IConnectableLayer* layer, const TensorInfo& outputInfo)
{
    // Covers the wiring of input 0 only; a handler with more inputs connects the others itself
    // before it calls this. The steps also pass on what later layers need: without the tensor info
    // on the output slot their handlers would read no shape, and without the registration they
    // wouldn't find the slot.
    GetNorviOutputSlotForCaffeTop(layerParam.bottom(0)).Connect(layer->GetInputSlot(0));
    layer->GetOutputSlot(0).SetTensorInfo(outputInfo);
    SetNorviOutputSlotForCaffeTop(layerParam.top(0), layer->GetOutputSlot(0));
}

// Takes the shape from the model, from the caller or from both, in which case the caller's must
// agree with the model's in all but the batch. The result goes to two places: the binding, for the
// caller, and the output slot, for the handlers of the layers that follow.
void ICaffeParser::CaffeParserImpl::ParseInputLayer(const caffe::LayerParameter& layerParam)
{
    ValidateNumInputsOutputs(layerParam, 0, 1);

    // Input ids count up from 0 in the order in which the sort delivers the Input layers, which
    // needn't be the order of the file. Callers should therefore take the id from the binding and
    // not assume it.
    const LayerBindingId inputId = static_cast<LayerBindingId>(m_InputBindings.size());
    IConnectableLayer* const inputLayer = m_Network->AddInputLayer(inputId, layerParam.name().c_str());

    const caffe::InputParameter& param = layerParam.input_param();
    // Only the first shape is looked at. A shape entry that exists but has no dimensions counts as
    // absent, which covers the legacy form without input_dim.
    const bool hasStoredShape = param.shape_size() > 0 && param.shape(0).dim_size() > 0;
    TensorInfo inputTensorInfo;
    if (hasStoredShape)
    {
        inputTensorInfo = BlobShapeToTensorInfo(param.shape(0));
    }

    // The override is looked up by the layer's name, even when its top is called something else.
    auto overrideIt = m_InputShapesByName.find(layerParam.name());
    if (overrideIt != m_InputShapesByName.end())
    {
        const TensorShape& overrideShape = overrideIt->second;
        const unsigned int rank = overrideShape.GetNumDimensions();
        // The rank is checked before the loop below, which asks for dimension after dimension and
        // so needs a shape whose rank is known and in range.
        if (rank < 1 || rank > MaxTensorDimensions || overrideShape.GetDimensionality() != Dimensionality::Specified)
        {
            throw ParseException(
                fmt::format("Input shape override for '{}' has {} dimensions; 1 to {} are supported {}",
                            layerParam.name(), rank, MaxTensorDimensions, CHECK_LOCATION().AsString()));
        }
        for (unsigned int i = 0; i < rank; ++i)
        {
            // A shape from the caller may leave single dimensions open. Such a size, or a size of
            // 0, can't be used: the network gets fixed sizes from here on.
            if (!overrideShape.GetDimensionSpecificity(i) || overrideShape[i] == 0)
            {
                throw ParseException(fmt::format("Input shape override for '{}' has no size for dimension {} {}",
                                                 layerParam.name(), i, CHECK_LOCATION().AsString()));
            }
        }
        if (hasStoredShape)
        {
            // Only the batch may differ from the stored shape.
            const TensorShape& stored = inputTensorInfo.GetShape();
            // With [1, 3, 224, 224] stored, an override of [8, 3, 224, 224] passes and [1, 3, 227,
            // 227] doesn't. The rank has to be equal as well, so [3, 224, 224] is refused; the
            // loop runs only after that, because it reads both shapes up to the same rank.
            bool compatible = stored.GetNumDimensions() == rank;
            for (unsigned int i = 1; compatible && i < rank; ++i)
            {
                compatible = stored[i] == overrideShape[i];
            }
            if (!compatible)
            {
                throw ParseException(
                    fmt::format("Parsed input shape for '{}' is incompatible with the override provided. {}",
                                layerParam.name(), CHECK_LOCATION().AsString()));
            }
        }
        // Replaces only the shape. With a stored shape the Float32 from BlobShapeToTensorInfo
        // stays in place; without one the info was default-constructed, so its type has to be set
        // in the next step.
        inputTensorInfo.SetShape(overrideShape);
        if (!hasStoredShape)
        {
            inputTensorInfo.SetDataType(DataType::Float32);
        }
    }
    else if (!hasStoredShape)
    {
        throw ParseException(
            fmt::format("No input descriptor given for '{}' and no input shape found in caffe model. {}",
                        layerParam.name(), CHECK_LOCATION().AsString()));
    }

    // Two reachable Input layers of one name fail here, since the second would take over the first
    // one's binding.
    TrackInputBinding(inputLayer, inputId, inputTensorInfo);
    inputLayer->GetOutputSlot(0).SetTensorInfo(inputTensorInfo);
    SetNorviOutputSlotForCaffeTop(layerParam.top(0), inputLayer->GetOutputSlot(0));
}

void ICaffeParser::CaffeParserImpl::ParseReluLayer(const caffe::LayerParameter& layerParam)
{
    ValidateNumInputsOutputs(layerParam, 1, 1);
    const TensorInfo inputInfo = GetNorviOutputSlotForCaffeTop(layerParam.bottom(0)).GetTensorInfo();

    ActivationDescriptor activationDescriptor;
    const float negativeSlope = layerParam.relu_param().negative_slope();
    // A slope of 0 is the ordinary ReLU and also what a layer without the parameter reads as. Any
    // other slope, say 0.1, goes to m_A and gives x for positive values and 0.1 x for negative
    // ones. The exact comparison is intended: the value is read, not calculated.
    if (negativeSlope != 0.0f)
    {
        activationDescriptor.m_ActivationFunction = ActivationFunction::LeakyReLu;
        activationDescriptor.m_A = negativeSlope;
    }
    else
    {
        activationDescriptor.m_ActivationFunction = ActivationFunction::ReLu;
    }

    IConnectableLayer* const activationLayer =
        m_Network->AddActivationLayer(activationDescriptor, layerParam.name().c_str());
    // An activation works on single elements, so the output gets the input's description
    // unchanged.
    ConnectAndRegister(layerParam, activationLayer, inputInfo);
}

void ICaffeParser::CaffeParserImpl::ParseSoftmaxLayer(const caffe::LayerParameter& layerParam)
{
    ValidateNumInputsOutputs(layerParam, 1, 1);
    const TensorInfo inputInfo = GetNorviOutputSlotForCaffeTop(layerParam.bottom(0)).GetTensorInfo();

    // The network is built over axis 1 (the channels of NCHW); a layer that asks for another axis is refused
    // rather than computed over the wrong one.
    const int rank = static_cast<int>(inputInfo.GetNumDimensions());
    const int axis = layerParam.softmax_param().axis();
    // A negative axis counts from the end, so it has to be resolved with the rank first: -3 on a
    // 4-dimensional input and -1 on a 2-dimensional one both mean axis 1 and are accepted, while
    // -1 on a 4-dimensional input means axis 3 and is not.
    if ((axis < 0 ? axis + rank : axis) != 1)
    {
        throw ParseException(fmt::format("Softmax layer {}: only axis 1 is supported, the layer asks for axis {} {}",
                                         layerParam.name(), axis, CHECK_LOCATION().AsString()));
    }

    SoftmaxDescriptor softmaxDescriptor;
    // A beta of 1 leaves the exponents unscaled, which is the plain softmax.
    softmaxDescriptor.m_Beta = 1.0f;
    softmaxDescriptor.m_Axis = 1;
    IConnectableLayer* const softmaxLayer = m_Network->AddSoftmaxLayer(softmaxDescriptor, layerParam.name().c_str());
    ConnectAndRegister(layerParam, softmaxLayer, inputInfo);
}

void ICaffeParser::CaffeParserImpl::ParseSplitLayer(const caffe::LayerParameter& layerParam)
{
    // Split only makes a blob available under more names: every top refers to the bottom's slot.
    if (layerParam.bottom_size() != 1)
    {
        throw ParseException(fmt::format("Split layer '{}' should have exactly 1 bottom. #bottoms={} {}",
                                         layerParam.name(), layerParam.bottom_size(), CHECK_LOCATION().AsString()));
    }
    // No layer is added to the network for a Split, so its name won't be found there. The
    // consumers of its tops end up connected directly to the layer that produced the bottom, since
    // an output slot can feed several inputs.
    IOutputSlot& outputSlot = GetNorviOutputSlotForCaffeTop(layerParam.bottom(0));
    for (int i = 0; i < layerParam.top_size(); i++)
    {
        SetNorviOutputSlotForCaffeTop(layerParam.top(i), outputSlot);
    }
}

void ICaffeParser::CaffeParserImpl::ParseDropoutLayer(const caffe::LayerParameter& layerParam)
{
    // Dropout does nothing at inference: the top refers to the bottom's slot.
    if (layerParam.bottom_size() != 1 || layerParam.top_size() != 1)
    {
        throw ParseException(fmt::format(
            "Dropout layer '{}' should have exactly 1 bottom and 1 top. #bottoms={} #tops={} {}", layerParam.name(),
            layerParam.bottom_size(), layerParam.top_size(), CHECK_LOCATION().AsString()));
    }
    // The consumers of the top are wired past the Dropout to whatever produced its bottom, and the
    // network gets no layer for it. When the same top is requested as an output, the output layer
    // is attached to that producer in the same way.
    SetNorviOutputSlotForCaffeTop(layerParam.top(0), GetNorviOutputSlotForCaffeTop(layerParam.bottom(0)));
}

// ---------------------------------------------------------------------------------------------------------------
// Blobs, parameters and sizes of the convolution, pooling and normalization handlers.

namespace
{

/// The data of blob blobIndex, which must hold exactly expectedCount values. The count is compared before
/// anything is made of it, so a size read from the file never sizes an allocation.
const float* BlobData(const caffe::LayerParameter& layerParam, unsigned int blobIndex, uint64_t expectedCount,
                      bool showBlobCount = false)
{
    // The count of blobs comes from the file, so a model without weights, for example one that
    // holds only the architecture, is caught here and not by reading a blob that isn't there.
    if (blobIndex >= static_cast<unsigned int>(layerParam.blobs_size()))
    {
        if (showBlobCount)
        {
            throw ParseException(fmt::format("Expected data blob at index {} in layer {} not found. nBlobs={}. {}",
                                             blobIndex, layerParam.name(), layerParam.blobs_size(),
                                             CHECK_LOCATION().AsString()));
        }
        throw ParseException(fmt::format("Expected data blob at index {} in layer {} not found. {}", blobIndex,
                                         layerParam.name(), CHECK_LOCATION().AsString()));
    }
    const caffe::BlobProto& blob = layerParam.blobs(static_cast<int>(blobIndex));
    // Once this passes, the expected count is no larger than the int that data_size returns. The
    // 32-bit products that the handlers later form from the same sizes, such as the start of a
    // group's bias, therefore can't overflow.
    if (static_cast<uint64_t>(blob.data_size()) != expectedCount)
    {
        throw ParseException(fmt::format(
            "Data blob at index {} in layer {} has an unexpected size. Expected {} elements but got {} elements. {}",
            blobIndex, layerParam.name(), expectedCount, blob.data_size(), CHECK_LOCATION().AsString()));
    }
    // Points into the message and copies nothing. It is valid as long as the message is, which
    // covers the handler that asked for it.
    return blob.data().data();
}

/// The product of the sizes, refused when it passes 64 bits (such a blob can never be present).
uint64_t CountOf(const caffe::LayerParameter& layerParam, std::initializer_list<uint64_t> sizes)
{
    // The factors are widened to 64 bits and multiplied with a check. Sizes such as 65536 x 65536
    // x 1 x 1 would give 0 in 32 bits, and an empty blob would then look like a match.
    uint64_t count = 0;
    if (!CheckedProduct(sizes.begin(), sizes.end(), count))
    {
        throw ParseException(fmt::format("Layer {}: the sizes of its blobs overflow {}", layerParam.name(),
                                         CHECK_LOCATION().AsString()));
    }
    return count;
}

// Wraps data without taking it over: the caller has to keep it alive until the Add call that
// receives the tensor has returned. The info is marked constant because these are weights and
// statistics fixed at load time.
ConstTensor MakeConstTensor(const TensorShape& shape, const float* data)
{
    TensorInfo info(shape, DataType::Float32);
    info.SetConstant();
    return ConstTensor(info, data);
}

// Guards values that the size formulas divide by or subtract 1 from. A stride of 0 would divide by
// zero, and a kernel of 0 would wrap around to a huge unsigned number in kernel - 1.
void RequireAtLeastOne(const caffe::LayerParameter& layerParam, const char* what, uint64_t value)
{
    if (value < 1)
    {
        throw ParseException(fmt::format("Layer {}: {} is 0; it must be at least 1 {}", layerParam.name(), what,
                                         CHECK_LOCATION().AsString()));
    }
}

/// The input description of a layer that works on NCHW images.
TensorShape Input4d(const TensorInfo& inputInfo, const caffe::LayerParameter& layerParam, const char* kind)
{
    // Everything that reads dimensions 1, 2 and 3 as channels, height and width relies on this
    // check. The layer kind is only there for the message.
    if (inputInfo.GetNumDimensions() != 4)
    {
        throw ParseException(fmt::format("{} input shape is expected to have 4 dimensions. {}'s input has only {}. {}",
                                         kind, layerParam.name(), inputInfo.GetNumDimensions(),
                                         CHECK_LOCATION().AsString()));
    }
    return inputInfo.GetShape();
}

/// Output size of a sliding window: (input + 2 pad - (dilation (kernel - 1) + 1)) / stride + 1, rounded down,
/// or up when ceiling. A window larger than the padded input is refused.
unsigned int WindowOutputSize(const caffe::LayerParameter& layerParam, uint64_t input, uint64_t kernel, uint64_t stride,
                              uint64_t pad, uint64_t dilation, bool ceiling, const char* axis)
{
    // For an input of 224, kernel 7, stride 2, pad 3 and dilation 1: the window covers 7, the
    // padded input is 230, and 223 remain. Rounded down that is 223 / 2 + 1 = 112, rounded up 224
    // / 2 + 1 = 113. With dilation 2 a kernel of 3 covers 2 * 2 + 1 = 5.
    const uint64_t effective = dilation * (kernel - 1) + 1; // both at most 2^32, so no overflow
    const uint64_t padded = input + 2 * pad;
    // Needed before the subtraction below: the values are unsigned, so a window that is too large
    // would give an enormous span and not a negative one.
    if (padded < effective)
    {
        throw ParseException(fmt::format("Layer {}: the window ({}) is larger than the padded input ({}) on {} {}",
                                         layerParam.name(), effective, padded, axis, CHECK_LOCATION().AsString()));
    }
    const uint64_t span = padded - effective;
    const uint64_t out = (ceiling ? (span + stride - 1) / stride : span / stride) + 1;
    // Sizes are calculated in 64 bits but a tensor dimension has 32, so the result is checked
    // before it is narrowed.
    if (out > std::numeric_limits<uint32_t>::max())
    {
        throw ParseException(fmt::format("Layer {}: an output size of {} on {} {}", layerParam.name(), out, axis,
                                         CHECK_LOCATION().AsString()));
    }
    return static_cast<unsigned int>(out);
}

/// Kernel, stride, pad and dilation of a (de)convolution, after Caffe's fallbacks: kernel_h/kernel_w, stride_h/
/// stride_w and pad_h/pad_w first, else the repeated kernel_size, stride and pad (one value for both directions,
/// or height then width), else stride 1 and pad 0; dilation one value for both or height then width, else 1.
struct ConvolutionParams
{
    // The values of a layer after the fallbacks, already validated by ReadConvolutionParams. H and
    // W are kept apart throughout; they turn into Y and X, or top and left, only when a descriptor
    // is filled.
    unsigned int m_NumGroups = 1;
    unsigned int m_NumFilters = 0;
    unsigned int m_KernelH = 0;
    unsigned int m_KernelW = 0;
    unsigned int m_StrideH = 1;
    unsigned int m_StrideW = 1;
    unsigned int m_PadH = 0;
    unsigned int m_PadW = 0;
    unsigned int m_DilationH = 1;
    unsigned int m_DilationW = 1;
    bool m_BiasEnabled = true;
};

/// Value i of a repeated field of one or two values (the first when there is one); fallback when there is none.
unsigned int PerDirection(const google::protobuf::RepeatedField<uint32_t>& values, int i, unsigned int fallback)
{
    if (values.empty())
    {
        return fallback;
    }
    // With the values {3} both directions get 3; with {3, 5} index 0 (height) gets 3 and index 1
    // (width) gets 5. Entries after the second are not looked at.
    return values.size() >= 2 ? values.Get(i) : values.Get(0);
}

ConvolutionParams ReadConvolutionParams(const caffe::LayerParameter& layerParam)
{
    const caffe::ConvolutionParameter& p = layerParam.convolution_param();
    ConvolutionParams c;
    c.m_NumGroups = p.has_group() ? p.group() : 1;
    c.m_NumFilters = p.num_output();
    // A kernel size has no sensible default, unlike stride, pad and dilation. Giving kernel_h
    // alone isn't enough unless kernel_size can supply the width.
    if ((!p.has_kernel_h() || !p.has_kernel_w()) && p.kernel_size().empty())
    {
        throw ParseException(fmt::format("Layer {}: no kernel size (kernel_size, or kernel_h and kernel_w) {}",
                                         layerParam.name(), CHECK_LOCATION().AsString()));
    }
    // The fallback is decided for each direction by itself: kernel_h = 5 together with kernel_size
    // = 3 gives a window of 5 x 3. The last 0 can't be reached after the check above, because a
    // direction without its own field has at least one kernel_size.
    c.m_KernelH = p.has_kernel_h() ? p.kernel_h() : PerDirection(p.kernel_size(), 0, 0);
    c.m_KernelW = p.has_kernel_w() ? p.kernel_w() : PerDirection(p.kernel_size(), 1, 0);
    c.m_StrideH = p.has_stride_h() ? p.stride_h() : PerDirection(p.stride(), 0, 1);
    c.m_StrideW = p.has_stride_w() ? p.stride_w() : PerDirection(p.stride(), 1, 1);
    c.m_PadH = p.has_pad_h() ? p.pad_h() : PerDirection(p.pad(), 0, 0);
    c.m_PadW = p.has_pad_w() ? p.pad_w() : PerDirection(p.pad(), 1, 0);
    c.m_DilationH = PerDirection(p.dilation(), 0, 1);
    c.m_DilationW = PerDirection(p.dilation(), 1, 1);
    // A bias is expected unless the layer switches it off, so a layer that leaves bias_term out
    // must bring blob 1 as well.
    c.m_BiasEnabled = p.has_bias_term() ? p.bias_term() : true;

    // A num_output missing from the file reads as 0 and is caught here. The group count has to be
    // at least 1 because channels and filters are divided by it later. Pads aren't in the list,
    // since 0 is a normal value for them.
    RequireAtLeastOne(layerParam, "num_output", c.m_NumFilters);
    RequireAtLeastOne(layerParam, "group", c.m_NumGroups);
    RequireAtLeastOne(layerParam, "the kernel height", c.m_KernelH);
    RequireAtLeastOne(layerParam, "the kernel width", c.m_KernelW);
    RequireAtLeastOne(layerParam, "the stride on height", c.m_StrideH);
    RequireAtLeastOne(layerParam, "the stride on width", c.m_StrideW);
    RequireAtLeastOne(layerParam, "the dilation on height", c.m_DilationH);
    RequireAtLeastOne(layerParam, "the dilation on width", c.m_DilationW);
    return c;
}

/// No more groups than filters (checked before the input is looked at).
void CheckGroupsAgainstFilters(const caffe::LayerParameter& layerParam, const char* kind, const ConvolutionParams& c)
{
    // With 2 filters in 4 groups the filters per group would round down to 0.
    // ReadConvolutionParams has already ensured that both numbers are at least 1.
    if (c.m_NumFilters < c.m_NumGroups)
    {
        throw ParseException(fmt::format("Error parsing {}: {}. The 'group'={} parameter cannot be larger than the "
                                         "number of filters supplied ='{}'. {}",
                                         kind, layerParam.name(), c.m_NumGroups, c.m_NumFilters,
                                         CHECK_LOCATION().AsString()));
    }
}

/// Group counts that the splits can take: no more groups than channels, and input channels and filters both
/// divide into the groups.
void CheckGroupsAgainstChannels(const caffe::LayerParameter& layerParam, const char* kind, const ConvolutionParams& c,
                                unsigned int channels)
{
    // A single group always passes, whatever the channel count. The remainder test below would
    // refuse this case too; the separate test gives the clearer message.
    if (c.m_NumGroups >= 2 && channels < c.m_NumGroups)
    {
        throw ParseException(fmt::format("Error parsing {}: {}. The 'group'={} parameter cannot be larger than the "
                                         "channel of the input shape={} (in NCHW format). {}",
                                         kind, layerParam.name(), c.m_NumGroups, channels,
                                         CHECK_LOCATION().AsString()));
    }
    // 64 channels and 32 filters in 4 groups pass, giving 16 channels and 8 filters per group.
    // With 30 filters the division would drop 2 of them and the weights would no longer match the
    // blob, so that is refused.
    if (channels % c.m_NumGroups != 0 || c.m_NumFilters % c.m_NumGroups != 0)
    {
        throw ParseException(fmt::format(
            "Error parsing {}: {}. The input channels ({}) and the number of filters ({}) must both be divisible by "
            "'group'={}. {}",
            kind, layerParam.name(), channels, c.m_NumFilters, c.m_NumGroups, CHECK_LOCATION().AsString()));
    }
}

/// The window of a convolution in NCHW, for a Convolution2dDescriptor or a DepthwiseConvolution2dDescriptor.
/// Pads, strides, bias and layout, which every convolution descriptor (transposed ones too) takes alike.
template <typename Descriptor>
Descriptor MakeWindowDescriptor(const ConvolutionParams& c)
{
    // Caffe has one pad per direction and applies it on both sides, hence the equal pairs. Width
    // goes to X, left and right, height to Y, top and bottom; swapping them would go unnoticed
    // with square windows and break the others.
    Descriptor desc;
    desc.m_PadLeft = c.m_PadW;
    desc.m_PadRight = c.m_PadW;
    desc.m_PadTop = c.m_PadH;
    desc.m_PadBottom = c.m_PadH;
    desc.m_StrideX = c.m_StrideW;
    desc.m_StrideY = c.m_StrideH;
    desc.m_BiasEnabled = c.m_BiasEnabled;
    desc.m_DataLayout = DataLayout::NCHW;
    return desc;
}

// Adds the dilation for descriptors that have one. The transposed convolution uses
// MakeWindowDescriptor directly, and its handler refuses dilations other than 1.
template <typename Descriptor>
Descriptor MakeConvolutionDescriptor(const ConvolutionParams& c)
{
    Descriptor desc = MakeWindowDescriptor<Descriptor>(c);
    desc.m_DilationX = c.m_DilationW;
    desc.m_DilationY = c.m_DilationH;
    return desc;
}

/// Output size of a transposed convolution: stride (input - 1) + kernel - 2 pad, which must be at least 1.
unsigned int DeconvOutputSize(const caffe::LayerParameter& layerParam, uint64_t input, uint64_t kernel, uint64_t stride,
                              uint64_t pad, const char* axis)
{
    // An input of 4 with stride 2 and kernel 4 spreads over 2 * 3 + 4 = 10; a pad of 1 cuts off 2,
    // which leaves 8. It is the reverse of WindowOutputSize: a convolution with the same window
    // turns 8 back into (8 + 2 - 4) / 2 + 1 = 4.
    const uint64_t full = stride * (input - 1) + kernel; // each factor at most 2^32: no overflow
    // The first comparison has to come before the subtraction, which would wrap around in unsigned
    // arithmetic. An output of exactly 0, as with full = 2 and pad = 1, is refused too.
    if (2 * pad >= full || full - 2 * pad > std::numeric_limits<uint32_t>::max())
    {
        throw ParseException(fmt::format("Layer {}: padding {} on both sides leaves no output of the {} on {} {}",
                                         layerParam.name(), pad, full, axis, CHECK_LOCATION().AsString()));
    }
    return static_cast<unsigned int>(full - 2 * pad);
}

} // namespace

void ICaffeParser::CaffeParserImpl::AddLayerPerGroup(
    const caffe::LayerParameter& layerParam, unsigned int numGroups, const TensorShape& groupOutputShape,
    const std::function<IConnectableLayer*(unsigned int, const char*)>& makeGroup, const char* kind)
{
    // With one group there is nothing to split: the layer made by the callback carries the Caffe
    // layer's own name and is wired like any other layer. The shape of one group's output is then
    // the shape of the whole output.
    if (numGroups < 2)
    {
        ConnectAndRegister(layerParam, makeGroup(0, layerParam.name().c_str()),
                           TensorInfo(groupOutputShape, DataType::Float32));
        return;
    }
    IOutputSlot& input = GetNorviOutputSlotForCaffeTop(layerParam.bottom(0));
    const TensorShape inputShape = input.GetTensorInfo().GetShape();
    // Divides without a remainder only because the callers have run CheckGroupsAgainstChannels
    // before.
    const unsigned int groupChannels = inputShape[1] / numGroups;
    const TensorShape groupInputShape({inputShape[0], groupChannels, inputShape[2], inputShape[3]});

    // Both descriptors place the groups along dimension 1. With 6 input channels, 4 filters and 2
    // groups, the splitter's views start at channels 0 and 3 and are 3 channels wide, and the
    // group outputs start at channels 0 and 2 of the result. Batch, height and width are taken
    // whole by each view.
    ViewsDescriptor views(numGroups, 4);
    OriginsDescriptor origins(numGroups, 4);
    for (unsigned int g = 0; g < numGroups; ++g)
    {
        views.SetViewOriginCoord(g, 1, groupChannels * g);
        for (unsigned int d = 0; d < 4; ++d)
        {
            views.SetViewSize(g, d, groupInputShape[d]);
        }
        origins.SetViewOriginCoord(g, 1, groupOutputShape[1] * g);
    }

    // The splitter is named after the blob it splits. The Caffe layer's name goes to the concat,
    // the layer that yields the final result.
    const std::string splitterName = "splitter_" + layerParam.bottom(0);
    IConnectableLayer* const splitter = m_Network->AddSplitterLayer(views, splitterName.c_str());
    input.Connect(splitter->GetInputSlot(0));
    IConnectableLayer* const concat = m_Network->AddConcatLayer(origins, layerParam.name().c_str());
    if (concat == nullptr)
    {
        throw ParseException(fmt::format("Failed to create final concat layer for Split+{}+Concat. Layer={} "
                                         "#groups={} #filters={} {}",
                                         kind, layerParam.name(), numGroups, groupOutputShape[1] * numGroups,
                                         CHECK_LOCATION().AsString()));
    }
    // The callback is run once per group with g counting up, and its layer is in the network
    // before the next group starts. ParseDeconvLayer depends on this, as its callback fills one
    // shared buffer again for each group. The group layers are named after the Caffe layer with
    // the number added, such as "conv2_0" and "conv2_1".
    for (unsigned int g = 0; g < numGroups; ++g)
    {
        splitter->GetOutputSlot(g).SetTensorInfo(TensorInfo(groupInputShape, DataType::Float32));
        const std::string groupName = layerParam.name() + "_" + std::to_string(g);
        IConnectableLayer* const groupLayer = makeGroup(g, groupName.c_str());
        splitter->GetOutputSlot(g).Connect(groupLayer->GetInputSlot(0));
        groupLayer->GetOutputSlot(0).SetTensorInfo(TensorInfo(groupOutputShape, DataType::Float32));
        groupLayer->GetOutputSlot(0).Connect(concat->GetInputSlot(g));
    }

    TensorShape outputShape = groupOutputShape;
    // Only the channels grow in the result: two groups of 2 filters each give 4 channels. This is
    // the number of filters of the whole layer, since that was found divisible by the group count.
    outputShape[1] = groupOutputShape[1] * numGroups;
    concat->GetOutputSlot(0).SetTensorInfo(TensorInfo(outputShape, DataType::Float32));
    // The group layers and the splitter stay internal: later layers see only the concat's output
    // under the Caffe top.
    SetNorviOutputSlotForCaffeTop(layerParam.top(0), concat->GetOutputSlot(0));
}

// Handles the case of as many groups as input channels, where a filter reads a single channel. One
// depthwise layer then replaces a split, a convolution per channel and a concat; for 512 channels
// that would be 514 layers. The filter count may be a multiple of the channels.
void ICaffeParser::CaffeParserImpl::AddConvLayerWithDepthwiseConv(const caffe::LayerParameter& layerParam,
                                                                  const DepthwiseConvolution2dDescriptor& desc,
                                                                  unsigned int kernelW, unsigned int kernelH)
{
    const TensorShape inputShape = GetNorviOutputSlotForCaffeTop(layerParam.bottom(0)).GetTensorInfo().GetShape();
    const unsigned int numFilters = layerParam.convolution_param().num_output();

    // The descriptor is the source for stride, pad and dilation, so height must be paired with Y
    // and top, and width with X and left. The pads are equal on both sides, which is why one of
    // each pair is enough.
    const unsigned int outH = WindowOutputSize(layerParam, inputShape[2], kernelH, desc.m_StrideY, desc.m_PadTop,
                                               desc.m_DilationY, false, "height");
    const unsigned int outW = WindowOutputSize(layerParam, inputShape[3], kernelW, desc.m_StrideX, desc.m_PadLeft,
                                               desc.m_DilationX, false, "width");

    // Caffe stores [O, 1, kh, kw] (output channel o reads input channel o / (O / C)); the core takes
    // [1, kh, kw, O].
    const float* weightData = BlobData(layerParam, 0, CountOf(layerParam, {numFilters, kernelH, kernelW}));
    const TensorShape caffeShape({1, numFilters, kernelH, kernelW});
    // Entry i tells where dimension i of Caffe's layout goes: the filters move from place 1 to 3,
    // height from 2 to 1, width from 3 to 2. The weight of filter o at (y, x) thus moves from (o *
    // kh + y) * kw + x to (y * kw + x) * O + o. With 2 filters of 2 x 2, filter 1 at (0, 1) goes
    // from index 5 to 3.
    const PermutationVector toCore = {0, 3, 1, 2};
    const TensorShape coreShape = norviUtils::Permuted(caffeShape, toCore);
    // Allocated only after BlobData has confirmed that the file really holds this many values. The
    // buffer must outlive the Add call below, because the weights tensor just points to it.
    std::vector<float> permuted(caffeShape.GetNumElements());
    norviUtils::Permute(coreShape, toCore, weightData, permuted.data(), sizeof(float));
    const ConstTensor weights = MakeConstTensor(coreShape, permuted.data());

    Optional<ConstTensor> bias;
    // With the bias switched off blob 1 isn't looked at, and the core is given an empty Optional.
    if (desc.m_BiasEnabled)
    {
        bias = MakeConstTensor(TensorShape({numFilters}), BlobData(layerParam, 1, numFilters));
    }
    IConnectableLayer* const layer =
        m_Network->AddDepthwiseConvolution2dLayer(desc, weights, bias, layerParam.name().c_str());
    if (layer == nullptr)
    {
        throw ParseException(fmt::format("Failed to create depthwise convolution layer. Layer={} #filters={} {}",
                                         layerParam.name(), numFilters, CHECK_LOCATION().AsString()));
    }
    ConnectAndRegister(layerParam, layer,
                       TensorInfo(TensorShape({inputShape[0], numFilters, outH, outW}), DataType::Float32));
}

void ICaffeParser::CaffeParserImpl::ParseConvLayer(const caffe::LayerParameter& layerParam)
{
    ValidateNumInputsOutputs(layerParam, 1, 1);
    const ConvolutionParams c = ReadConvolutionParams(layerParam);
    // The order of checks matters: the parameters are validated first, then the filters against
    // the groups, then the input's rank, and only then the channels, which can't be read before
    // the rank is known.
    CheckGroupsAgainstFilters(layerParam, "Convolution", c);
    const TensorShape inputShape =
        Input4d(GetNorviOutputSlotForCaffeTop(layerParam.bottom(0)).GetTensorInfo(), layerParam, "Convolution");
    const unsigned int channels = inputShape[1];
    CheckGroupsAgainstChannels(layerParam, "Convolution", c, channels);

    // Groups equal to channels is the depthwise case. A layer with one channel and one group is
    // left to the ordinary convolution, which does the same there without moving any weights.
    if (c.m_NumGroups >= 2 && c.m_NumGroups == channels)
    {
        AddConvLayerWithDepthwiseConv(layerParam, MakeConvolutionDescriptor<DepthwiseConvolution2dDescriptor>(c),
                                      c.m_KernelW, c.m_KernelH);
        return;
    }
    // From here on there is either one group or several groups of at least 2 channels each. The
    // one descriptor serves all groups, since they differ only in their share of channels, weights
    // and bias.
    const Convolution2dDescriptor desc = MakeConvolutionDescriptor<Convolution2dDescriptor>(c);

    const unsigned int outH =
        WindowOutputSize(layerParam, inputShape[2], c.m_KernelH, c.m_StrideH, c.m_PadH, c.m_DilationH, false, "height");
    const unsigned int outW =
        WindowOutputSize(layerParam, inputShape[3], c.m_KernelW, c.m_StrideW, c.m_PadW, c.m_DilationW, false, "width");

    // Caffe's weights are [O, C / group, kh, kw]: group g's filters are the g-th run of O / group rows.
    const unsigned int groupFilters = c.m_NumFilters / c.m_NumGroups;
    const unsigned int groupChannels = channels / c.m_NumGroups;
    const TensorShape groupWeightShape({groupFilters, groupChannels, c.m_KernelH, c.m_KernelW});
    // The expected count is that of the whole layer: all filters, each reading only the channels
    // of its group. For 6 channels, 4 filters, 2 groups and a 3 x 3 kernel that is 4 * 3 * 9 = 108
    // values.
    const float* weightData =
        BlobData(layerParam, 0, CountOf(layerParam, {c.m_NumFilters, groupChannels, c.m_KernelH, c.m_KernelW}));
    const float* biasData = c.m_BiasEnabled ? BlobData(layerParam, 1, c.m_NumFilters) : nullptr;
    const uint64_t groupWeightCount = groupWeightShape.GetNumElements64();

    // Cuts one group's part out of the blobs by moving the pointers, without a copy. In the
    // example of 108 values a group has 2 * 3 * 9 = 54, so group 1 starts at weight 54 and at bias
    // 2. The captures by reference are fine because the callback is used only while
    // AddLayerPerGroup runs.
    auto makeGroup = [&](unsigned int g, const char* name) {
        Optional<ConstTensor> bias;
        if (c.m_BiasEnabled)
        {
            bias = MakeConstTensor(TensorShape({groupFilters}), biasData + g * groupFilters);
        }
        return m_Network->AddConvolution2dLayer(
            desc, MakeConstTensor(groupWeightShape, weightData + g * groupWeightCount), bias, name);
    };
    AddLayerPerGroup(layerParam, c.m_NumGroups, TensorShape({inputShape[0], groupFilters, outH, outW}), makeGroup,
                     "Convolution");
}

void ICaffeParser::CaffeParserImpl::ParseDeconvLayer(const caffe::LayerParameter& layerParam)
{
    ValidateNumInputsOutputs(layerParam, 1, 1);
    const ConvolutionParams c = ReadConvolutionParams(layerParam);
    // The transposed convolution is described without a dilation, so any other value would be
    // ignored and the result would be wrong without a message.
    if (c.m_DilationH != 1 || c.m_DilationW != 1)
    {
        throw ParseException(fmt::format("Dilated decnvolution is not supported. {}'s input has dilation {} {}. {}",
                                         layerParam.name(), c.m_DilationW, c.m_DilationH, CHECK_LOCATION().AsString()));
    }
    TransposeConvolution2dDescriptor desc = MakeWindowDescriptor<TransposeConvolution2dDescriptor>(c);
    // The descriptor carries no output shape. The size is worked out below with DeconvOutputSize
    // and set on the output slot.
    desc.m_OutputShapeEnabled = false;

    CheckGroupsAgainstFilters(layerParam, "Deconvolution", c);
    const TensorShape inputShape =
        Input4d(GetNorviOutputSlotForCaffeTop(layerParam.bottom(0)).GetTensorInfo(), layerParam, "Deconvolution");
    const unsigned int channels = inputShape[1];
    CheckGroupsAgainstChannels(layerParam, "Deconvolution", c, channels);

    const unsigned int outH = DeconvOutputSize(layerParam, inputShape[2], c.m_KernelH, c.m_StrideH, c.m_PadH, "height");
    const unsigned int outW = DeconvOutputSize(layerParam, inputShape[3], c.m_KernelW, c.m_StrideW, c.m_PadW, "width");

    // Caffe's weights are [C, O / group, kh, kw]: input channel i's row holds its contribution to each output
    // channel of its group. The core takes [O / group, C / group, kh, kw] per group, so each group's block is
    // transposed in its first two dimensions (the kernel itself is not flipped: both scatter the same way).
    const unsigned int groupFilters = c.m_NumFilters / c.m_NumGroups;
    const unsigned int groupChannels = channels / c.m_NumGroups;
    const uint64_t kernelArea = static_cast<uint64_t>(c.m_KernelH) * c.m_KernelW;
    // The order of the first two factors differs from an ordinary convolution: here the rows
    // belong to the input channels. The product still covers all groups.
    const float* weightData =
        BlobData(layerParam, 0, CountOf(layerParam, {channels, groupFilters, c.m_KernelH, c.m_KernelW}));
    const float* biasData = c.m_BiasEnabled ? BlobData(layerParam, 1, c.m_NumFilters) : nullptr;
    const TensorShape groupWeightShape({groupFilters, groupChannels, c.m_KernelH, c.m_KernelW});
    // Holds the weights of one group. Its size is a part of the count that was just confirmed, so
    // it is bounded by what the file contains.
    std::vector<float> groupWeights(groupWeightShape.GetNumElements());

    auto makeGroup = [&](unsigned int g, const char* name) {
        for (uint64_t o = 0; o < groupFilters; ++o)
        {
            for (uint64_t i = 0; i < groupChannels; ++i)
            {
                // Source blocks are ordered by input channel and then by output, target blocks by
                // output and then by input channel. With 2 groups of 2 channels and 2 filters,
                // group 1, input 0, output 1 is read from block (2 + 0) * 2 + 1 = 5 and written to
                // block 1 * 2 + 0 = 2. A block is one whole kernel, copied in its original order.
                const float* source = weightData + ((g * groupChannels + i) * groupFilters + o) * kernelArea;
                std::copy(source, source + kernelArea,
                          groupWeights.begin() + static_cast<std::ptrdiff_t>((o * groupChannels + i) * kernelArea));
            }
        }
        Optional<ConstTensor> bias;
        if (c.m_BiasEnabled)
        {
            // The bias needs no reordering: it has one value per output channel, and the groups
            // follow one another.
            bias = MakeConstTensor(TensorShape({groupFilters}), biasData + g * groupFilters);
        }
        // The core copies the constants during the call, so the buffer serves every group in turn.
        return m_Network->AddTransposeConvolution2dLayer(desc, MakeConstTensor(groupWeightShape, groupWeights.data()),
                                                         bias, name);
    };
    AddLayerPerGroup(layerParam, c.m_NumGroups, TensorShape({inputShape[0], groupFilters, outH, outW}), makeGroup,
                     "Deconvolution");
}

void ICaffeParser::CaffeParserImpl::ParsePoolingLayer(const caffe::LayerParameter& layerParam)
{
    ValidateNumInputsOutputs(layerParam, 1, 1);
    const caffe::PoolingParameter& param = layerParam.pooling_param();
    const TensorShape inputShape =
        Input4d(GetNorviOutputSlotForCaffeTop(layerParam.bottom(0)).GetTensorInfo(), layerParam, "Pooling");

    // Global pooling covers the whole image; otherwise a kernel must be given. A stride that is not given is
    // Caffe's default, 1.
    const bool global = param.global_pooling();
    // A direction counts as given through its own field or through kernel_size, which is a single
    // value here and not a repeated one as in the convolution.
    const bool hasKernelH = param.has_kernel_h() || param.has_kernel_size();
    const bool hasKernelW = param.has_kernel_w() || param.has_kernel_size();
    if (!global && (!hasKernelH || !hasKernelW))
    {
        throw ParseException(fmt::format("Layer {}: no kernel size (kernel_size, or kernel_h and kernel_w) and no "
                                         "global_pooling {}",
                                         layerParam.name(), CHECK_LOCATION().AsString()));
    }
    unsigned int kernelH = param.has_kernel_h() ? param.kernel_h() : param.kernel_size();
    unsigned int kernelW = param.has_kernel_w() ? param.kernel_w() : param.kernel_size();
    if (global && (!hasKernelH || !hasKernelW))
    {
        // The window becomes the image: on an input of 7 x 7 the kernel is 7 x 7, which with
        // stride 1 and no pad gives an output of 1 x 1.
        kernelH = inputShape[2];
        kernelW = inputShape[3];
    }
    // Falls back per direction, so stride_h may be given alone and the width then takes the common
    // value. The pads follow the same pattern.
    const unsigned int strideH = param.has_stride_h() ? param.stride_h() : param.stride();
    const unsigned int strideW = param.has_stride_w() ? param.stride_w() : param.stride();
    const unsigned int padH = param.has_pad_h() ? param.pad_h() : param.pad();
    const unsigned int padW = param.has_pad_w() ? param.pad_w() : param.pad();
    RequireAtLeastOne(layerParam, "the kernel height", kernelH);
    RequireAtLeastOne(layerParam, "the kernel width", kernelW);
    RequireAtLeastOne(layerParam, "the stride on height", strideH);
    RequireAtLeastOne(layerParam, "the stride on width", strideW);
    if (padH >= kernelH || padW >= kernelW)
    {
        // Caffe's own rule: a window never lies wholly in the padding.
        throw ParseException(fmt::format("Layer {}: the pad ({}, {}) must be smaller than the kernel ({}, {}) {}",
                                         layerParam.name(), padH, padW, kernelH, kernelW, CHECK_LOCATION().AsString()));
    }

    Pooling2dDescriptor desc;
    // The method must be written in the model; a layer that leaves it out is refused instead of
    // getting a default.
    if (!param.has_pool())
    {
        throw ParseException(
            fmt::format("No Pooling Method Defined for {} {}", layerParam.name(), CHECK_LOCATION().AsString()));
    }
    switch (param.pool())
    {
        case caffe::PoolingParameter_PoolMethod_MAX:
            desc.m_PoolType = PoolingAlgorithm::Max;
            break;
        case caffe::PoolingParameter_PoolMethod_AVE:
            desc.m_PoolType = PoolingAlgorithm::Average;
            break;
        case caffe::PoolingParameter_PoolMethod_STOCHASTIC:
            throw ParseException(fmt::format("Pooling Layer: Stochastic Pooling Not Supported. Layer={} {}",
                                             layerParam.name(), CHECK_LOCATION().AsString()));
        default:
            throw ParseException(fmt::format("Pooling Layer: unknown pooling method: {} for layer: {} {}",
                                             static_cast<int>(param.pool()), layerParam.name(),
                                             CHECK_LOCATION().AsString()));
    }

    // Caffe rounds the output size up, then drops a last window that would start in the padding
    // ((pooled - 1) * stride >= H + pad). With pad < kernel that is exactly rounding down, so the core gets
    // Ceiling or Floor as the clip asks, and the window averages count what Caffe counts.
    auto pooledSize = [&](unsigned int input, unsigned int kernel, unsigned int stride, unsigned int pad,
                          const char* axis, bool& clipped) {
        // Input 5, kernel 2, stride 2, pad 1: the span is 5, rounded up that gives 4 windows. The
        // last would start at 3 * 2 = 6, and the image with its left pad ends at 5 + 1 = 6, so it
        // is dropped and 3 remain, the same as rounding down. Input 6, kernel 3, stride 2 and no
        // pad gives 3 windows, the last starting at 4, and none is dropped.
        const unsigned int ceiled = WindowOutputSize(layerParam, input, kernel, stride, pad, 1, true, axis);
        clipped = static_cast<uint64_t>(ceiled - 1) * stride >= static_cast<uint64_t>(input) + pad;
        return clipped ? ceiled - 1 : ceiled;
    };
    bool clippedH = false;
    bool clippedW = false;
    const unsigned int outH = pooledSize(inputShape[2], kernelH, strideH, padH, "height", clippedH);
    const unsigned int outW = pooledSize(inputShape[3], kernelW, strideW, padW, "width", clippedW);
    // The rounded-down sizes are needed only for comparison. A descriptor has one rounding for
    // both directions, so once either is clipped, both must equal their rounded-down size. An
    // unclipped direction still passes when the stride divides its span evenly, because both
    // roundings agree then.
    const unsigned int floorH = WindowOutputSize(layerParam, inputShape[2], kernelH, strideH, padH, 1, false, "height");
    const unsigned int floorW = WindowOutputSize(layerParam, inputShape[3], kernelW, strideW, padW, 1, false, "width");
    if ((clippedH || clippedW) && (outH != floorH || outW != floorW))
    {
        // One direction clipped and the other not rounded alike: no single rounding of the core gives it.
        throw ParseException(fmt::format("Layer {}: an output of {}x{} that no rounding of the core's pooling gives {}",
                                         layerParam.name(), outH, outW, CHECK_LOCATION().AsString()));
    }

    desc.m_PadLeft = padW;
    desc.m_PadRight = padW;
    desc.m_PadTop = padH;
    desc.m_PadBottom = padH;
    desc.m_PoolWidth = kernelW;
    desc.m_PoolHeight = kernelH;
    desc.m_StrideX = strideW;
    desc.m_StrideY = strideH;
    // Must agree with outH and outW, which are what the output slot is told. Without a clip both
    // sizes are the rounded-up ones; with a clip the check above has made sure that rounding down
    // gives both.
    desc.m_OutputShapeRounding = clippedH || clippedW ? OutputShapeRounding::Floor : OutputShapeRounding::Ceiling;
    desc.m_PaddingMethod = PaddingMethod::IgnoreValue;
    desc.m_DataLayout = DataLayout::NCHW;

    IConnectableLayer* const poolingLayer = m_Network->AddPooling2dLayer(desc, layerParam.name().c_str());
    ConnectAndRegister(layerParam, poolingLayer,
                       TensorInfo(TensorShape({inputShape[0], inputShape[1], outH, outW}), DataType::Float32));
}

void ICaffeParser::CaffeParserImpl::ParseLRNLayer(const caffe::LayerParameter& layerParam)
{
    ValidateNumInputsOutputs(layerParam, 1, 1);
    const caffe::LRNParameter& param = layerParam.lrn_param();
    const TensorInfo inputInfo = GetNorviOutputSlotForCaffeTop(layerParam.bottom(0)).GetTensorInfo();
    // Called for its check alone; the shape it returns isn't needed, as the output has the input's
    // description.
    Input4d(inputInfo, layerParam, "LRN");

    NormalizationDescriptor desc;
    bool withinChannel = false;
    // A layer without a region is normalized across channels, so only WITHIN_CHANNEL changes
    // anything. A value that is neither is refused.
    if (param.has_norm_region())
    {
        switch (param.norm_region())
        {
            case caffe::LRNParameter_NormRegion_ACROSS_CHANNELS:
                break;
            case caffe::LRNParameter_NormRegion_WITHIN_CHANNEL:
                withinChannel = true;
                break;
            default:
                throw ParseException(fmt::format("Unknown region {} for LRN layer {} {}",
                                                 static_cast<int>(param.norm_region()), layerParam.name(),
                                                 CHECK_LOCATION().AsString()));
        }
    }
    desc.m_ChannelType = withinChannel ? NormalizationAlgorithmChannel::Within : NormalizationAlgorithmChannel::Across;
    desc.m_MethodType = NormalizationAlgorithmMethod::LocalBrightness;

    // Size, alpha and beta must be written in the model, and a missing one is refused instead of
    // taking a default. k is the exception: it falls back to 1 below.
    if (!param.has_local_size())
    {
        throw ParseException(
            fmt::format("local_size not defined for LRN layer {} {}", layerParam.name(), CHECK_LOCATION().AsString()));
    }
    const unsigned int localSize = param.local_size();
    // This refuses a size of 0 as well, so the division of alpha by the window's size below never
    // divides by zero.
    if (localSize % 2 == 0)
    {
        // Caffe's own rule: the window is centred, local_size / 2 on each side.
        throw ParseException(fmt::format("LRN layer {}: local_size {} must be odd {}", layerParam.name(), localSize,
                                         CHECK_LOCATION().AsString()));
    }
    desc.m_NormSize = localSize;
    if (!param.has_alpha())
    {
        throw ParseException(
            fmt::format("Alpha not defined for LRN layer {} {}", layerParam.name(), CHECK_LOCATION().AsString()));
    }
    // Caffe scales the sum of squares by alpha over the window's size: local_size values across channels,
    // local_size x local_size within a channel. Within a channel it adds 1, not k.
    const float windowSize =
        withinChannel ? static_cast<float>(localSize) * static_cast<float>(localSize) : static_cast<float>(localSize);
    // With alpha 0.0001 and a local_size of 5 the core gets 0.0001 / 5 = 0.00002 across channels
    // and 0.0001 / 25 = 0.000004 within a channel.
    desc.m_Alpha = param.alpha() / windowSize;
    if (!param.has_beta())
    {
        throw ParseException(
            fmt::format("Beta not defined for LRN layer {} {}", layerParam.name(), CHECK_LOCATION().AsString()));
    }
    desc.m_Beta = param.beta();
    // A k written in the model is used across channels only; within a channel it is passed over in
    // favour of 1.
    desc.m_K = withinChannel || !param.has_k() ? 1.0f : param.k();
    desc.m_DataLayout = DataLayout::NCHW;

    IConnectableLayer* const normLayer = m_Network->AddNormalizationLayer(desc, layerParam.name().c_str());
    ConnectAndRegister(layerParam, normLayer, inputInfo);
}

void ICaffeParser::CaffeParserImpl::ParseInnerProductLayer(const caffe::LayerParameter& layerParam)
{
    ValidateNumInputsOutputs(layerParam, 1, 1);
    const caffe::InnerProductParameter& param = layerParam.inner_product_param();
    const TensorInfo inputInfo = GetNorviOutputSlotForCaffeTop(layerParam.bottom(0)).GetTensorInfo();
    const unsigned int numOutput = param.num_output();
    RequireAtLeastOne(layerParam, "num_output", numOutput);
    const int rank = static_cast<int>(inputInfo.GetNumDimensions());
    // An axis of -1 on a 2-dimensional input and -3 on a 4-dimensional one both resolve to 1. An
    // input of one dimension is refused whatever its axis, since dimension 0 is needed as the
    // batch.
    if (rank < 2 || (param.axis() < 0 ? param.axis() + rank : param.axis()) != 1)
    {
        throw ParseException(fmt::format("InnerProduct layer {}: only axis 1 of an input of 2 or more dimensions is "
                                         "supported, the layer asks for axis {} of {} {}",
                                         layerParam.name(), param.axis(), rank, CHECK_LOCATION().AsString()));
    }
    // The dimensions after the batch are flattened into one sample: an input of [N, 512, 7, 7] has
    // 512 * 7 * 7 = 25088 values per sample. The product is kept in 64 bits and compared before it
    // is narrowed to the 32 bits of a tensor dimension.
    uint64_t inputSize = 1;
    for (int i = 1; i < rank; ++i)
    {
        inputSize *= inputInfo.GetShape()[static_cast<unsigned int>(i)]; // a described shape: fits 64 bits
    }
    if (inputSize > std::numeric_limits<uint32_t>::max())
    {
        throw ParseException(fmt::format("InnerProduct layer {}: {} inputs per sample {}", layerParam.name(), inputSize,
                                         CHECK_LOCATION().AsString()));
    }

    // Caffe stores the weights [N, K] (N outputs, K inputs), or [K, N] when transpose is true; the core's flag
    // says whether they are [outputs, inputs].
    const bool caffeTransposed = param.transpose();
    FullyConnectedDescriptor desc;
    desc.m_BiasEnabled = true;
    // The two flags have opposite meanings, hence the negation. Data and shape are passed on as
    // stored and only described differently: for 25088 inputs and 4096 outputs the weights are
    // [4096, 25088] with the flag set, or [25088, 4096] without it.
    desc.m_TransposeWeightMatrix = !caffeTransposed;
    desc.m_ConstantWeights = true;
    const unsigned int k = static_cast<unsigned int>(inputSize);
    const TensorShape weightShape = caffeTransposed ? TensorShape({k, numOutput}) : TensorShape({numOutput, k});

    // The count is the same for both layouts, so a wrong transpose setting can't be noticed here.
    // The last argument makes a missing blob's message also say how many blobs the layer has.
    const ConstTensor weights =
        MakeConstTensor(weightShape, BlobData(layerParam, 0, CountOf(layerParam, {numOutput, k}), true));
    // A bias blob is required for this layer: the descriptor enables the bias, and BlobData
    // refuses a layer that has no blob 1.
    const ConstTensor bias = MakeConstTensor(TensorShape({numOutput}), BlobData(layerParam, 1, numOutput, true));
    IConnectableLayer* const fcLayer =
        m_Network->AddFullyConnectedLayer(desc, weights, Optional<ConstTensor>(bias), layerParam.name().c_str());
    ConnectAndRegister(layerParam, fcLayer,
                       TensorInfo(TensorShape({inputInfo.GetShape()[0], numOutput}), DataType::Float32));
}

void ICaffeParser::CaffeParserImpl::ParseEltwiseLayer(const caffe::LayerParameter& layerParam)
{
    ValidateNumInputsOutputs(layerParam, 2, 1);
    IOutputSlot& input0 = GetNorviOutputSlotForCaffeTop(layerParam.bottom(0));
    IOutputSlot& input1 = GetNorviOutputSlotForCaffeTop(layerParam.bottom(1));
    const caffe::EltwiseParameter& param = layerParam.eltwise_param();
    // A layer that doesn't name an operation is a sum.
    const caffe::EltwiseParameter_EltwiseOp operation =
        param.has_operation() ? param.operation() : caffe::EltwiseParameter_EltwiseOp_SUM;

    IConnectableLayer* newLayer = nullptr;
    // Sorts out unsupported operations, such as the maximum, before anything is added to the
    // network. The layer itself is made only after the coefficients and shapes have passed too.
    switch (operation)
    {
        case caffe::EltwiseParameter_EltwiseOp_SUM:
        case caffe::EltwiseParameter_EltwiseOp_PROD:
            break;
        default:
            throw ParseException(fmt::format("Unsupported operation {} in Eltwise layer {} {}",
                                             static_cast<int>(operation), layerParam.name(),
                                             CHECK_LOCATION().AsString()));
    }
    // A weighted sum would need scaling layers; coefficients of 1 are the plain sum.
    for (float coefficient : param.coeff())
    {
        if (coefficient != 1.0f)
        {
            throw ParseException(fmt::format("Eltwise layer {}: coefficient {} is not supported, only 1 {}",
                                             layerParam.name(), coefficient, CHECK_LOCATION().AsString()));
        }
    }
    // Caffe adds and multiplies blobs of one shape; the core would broadcast others.
    if (input0.GetTensorInfo().GetShape() != input1.GetTensorInfo().GetShape())
    {
        throw ParseException(fmt::format("Eltwise layer {}: its bottoms have different shapes {}", layerParam.name(),
                                         CHECK_LOCATION().AsString()));
    }
    newLayer = operation == caffe::EltwiseParameter_EltwiseOp_PROD
                   ? m_Network->AddMultiplicationLayer(layerParam.name().c_str())
                   : m_Network->AddAdditionLayer(layerParam.name().c_str());
    // The second input is connected by hand, because ConnectAndRegister handles only bottom 0 and
    // input slot 0. The shapes are equal, so the first input's description fits the output.
    input1.Connect(newLayer->GetInputSlot(1));
    ConnectAndRegister(layerParam, newLayer, input0.GetTensorInfo());
}

void ICaffeParser::CaffeParserImpl::ParseConcatLayer(const caffe::LayerParameter& layerParam)
{
    const unsigned int numInputs = static_cast<unsigned int>(layerParam.bottom_size());
    if (numInputs < 1 || layerParam.top_size() != 1)
    {
        throw ParseException(
            fmt::format("Concat layer {} needs at least 1 bottom and exactly 1 top, it has {} and {} {}",
                        layerParam.name(), numInputs, layerParam.top_size(), CHECK_LOCATION().AsString()));
    }
    const caffe::ConcatParameter& param = layerParam.concat_param();
    // Two fields can name the axis. The newer axis wins when it is present; otherwise the older
    // concat_dim is used, with its default when that is absent too. A value of -3 means axis 1 of
    // the 4 dimensions, which the loop below enforces for the inputs.
    const int axis = param.has_axis() ? param.axis() : static_cast<int>(param.concat_dim());
    if ((axis < 0 ? axis + 4 : axis) != 1)
    {
        throw ParseException(fmt::format("Concat layer {}: only axis 1 is supported, the layer asks for axis {} {}",
                                         layerParam.name(), axis, CHECK_LOCATION().AsString()));
    }

    // One view per bottom, placed along the channels. Bottoms with 64, 128 and 32 channels start
    // at 0, 64 and 192, and the output has 224.
    OriginsDescriptor concatDescriptor(numInputs, 4);
    uint64_t channels = 0;
    std::vector<IOutputSlot*> inputs;
    TensorShape outputShape;
    for (unsigned int viewIndex = 0; viewIndex < numInputs; ++viewIndex)
    {
        IOutputSlot& input = GetNorviOutputSlotForCaffeTop(layerParam.bottom(static_cast<int>(viewIndex)));
        const TensorShape& shape = input.GetTensorInfo().GetShape();
        if (shape.GetNumDimensions() != 4)
        {
            throw ParseException(fmt::format("The number of dimensions for input tensors of the concatenation op "
                                             "should be 4. Inputs of {} has {} dimensions. {}",
                                             layerParam.name(), shape.GetNumDimensions(), CHECK_LOCATION().AsString()));
        }
        // outputShape holds the previous bottom at this point. As that one has passed the same
        // comparison, being equal to it means being equal to the first in batch, height and width.
        // For the first bottom there is nothing to compare yet.
        if (viewIndex > 0 && (shape[0] != outputShape[0] || shape[2] != outputShape[2] || shape[3] != outputShape[3]))
        {
            throw ParseException(fmt::format("Concat layer {}: bottom {} differs from the first in batch, height or "
                                             "width {}",
                                             layerParam.name(), viewIndex, CHECK_LOCATION().AsString()));
        }
        // The start is the sum of the channels before this bottom. The cast loses nothing, because
        // the sum was checked against 32 bits at the end of the previous round.
        concatDescriptor.SetViewOriginCoord(viewIndex, 1, static_cast<uint32_t>(channels));
        channels += shape[1];
        if (channels > std::numeric_limits<uint32_t>::max())
        {
            throw ParseException(fmt::format("Concat layer {}: {} channels {}", layerParam.name(), channels,
                                             CHECK_LOCATION().AsString()));
        }
        outputShape = shape;
        inputs.push_back(&input);
    }
    // Up to here the shape has the channels of the last bottom; only now does it describe the
    // whole result.
    outputShape[1] = static_cast<unsigned int>(channels);

    IConnectableLayer* const concatLayer = m_Network->AddConcatLayer(concatDescriptor, layerParam.name().c_str());
    // Starts at 1 because ConnectAndRegister connects bottom 0 to input slot 0. The slot index has
    // to equal the view index used above, or the inputs would land at another one's channels.
    for (unsigned int i = 1; i < numInputs; ++i)
    {
        inputs[i]->Connect(concatLayer->GetInputSlot(i));
    }
    ConnectAndRegister(layerParam, concatLayer, TensorInfo(outputShape, DataType::Float32));
}

namespace
{

/// The channel count (dimension 1) of a layer's input, for the per-channel blobs.
unsigned int ChannelsOf(const TensorInfo& inputInfo, const caffe::LayerParameter& layerParam)
{
    // Two dimensions are enough: a [N, C] input, such as the output of an InnerProduct layer, has
    // channels too.
    if (inputInfo.GetNumDimensions() < 2)
    {
        throw ParseException(fmt::format("Layer {}: its input of {} dimensions has no channels {}", layerParam.name(),
                                         inputInfo.GetNumDimensions(), CHECK_LOCATION().AsString()));
    }
    return inputInfo.GetShape()[1];
}

} // namespace

void ICaffeParser::CaffeParserImpl::ParseBatchNormLayer(const caffe::LayerParameter& layerParam)
{
    ValidateNumInputsOutputs(layerParam, 1, 1);
    const caffe::BatchNormParameter& param = layerParam.batch_norm_param();
    const TensorInfo inputInfo = GetNorviOutputSlotForCaffeTop(layerParam.bottom(0)).GetTensorInfo();
    // Only an explicit false is refused. A layer that doesn't mention the parameter is taken as
    // one that uses its stored statistics, which is what inference needs.
    if (param.has_use_global_stats() && !param.use_global_stats())
    {
        throw ParseException(fmt::format("Error parsing Batch Norm layer '{}': Parameter 'use_global_stats' is set to "
                                         "false, which is unsupported (value used for training). {}",
                                         layerParam.name(), CHECK_LOCATION().AsString()));
    }

    BatchNormalizationDescriptor desc;
    desc.m_Eps = param.eps();
    desc.m_DataLayout = DataLayout::NCHW;
    const unsigned int channels = ChannelsOf(inputInfo, layerParam);

    // The layer must have three blobs: mean and variance with one value per channel, and the
    // factor with exactly one. The channel count comes from the input's shape, so the blobs are
    // checked against the graph and not against themselves.
    const float* meanData = BlobData(layerParam, 0, channels);
    const float* varianceData = BlobData(layerParam, 1, channels);
    // Blob 2 holds Caffe's one moving-average factor; the stored statistics are sums scaled by it.
    const float factor = *BlobData(layerParam, 2, 1);
    // With a factor of 4 a stored mean of 2 becomes 0.5. A factor of 0 would divide by zero; the
    // statistics are then taken as they are.
    const float scale = factor != 0.0f ? 1.0f / factor : 1.0f;
    // Copied because the message is const here and the scaled values need a place of their own.
    // The vectors live until the Add call has returned.
    std::vector<float> mean(meanData, meanData + channels);
    std::vector<float> variance(varianceData, varianceData + channels);
    for (unsigned int i = 0; i < channels; ++i)
    {
        mean[i] *= scale;
        variance[i] *= scale;
    }
    // A beta of 0 and a gamma of 1 leave the normalized values unchanged. In Caffe the learned
    // scale and offset are in a separate Scale layer, which ParseScaleLayer handles.
    const std::vector<float> beta(channels, 0.0f);
    const std::vector<float> gamma(channels, 1.0f);
    const TensorShape shape({channels});
    IConnectableLayer* const bnLayer = m_Network->AddBatchNormalizationLayer(
        desc, MakeConstTensor(shape, mean.data()), MakeConstTensor(shape, variance.data()),
        MakeConstTensor(shape, beta.data()), MakeConstTensor(shape, gamma.data()), layerParam.name().c_str());
    ConnectAndRegister(layerParam, bnLayer, inputInfo);
}

void ICaffeParser::CaffeParserImpl::ParseScaleLayer(const caffe::LayerParameter& layerParam)
{
    ValidateNumInputsOutputs(layerParam, 1, 1);
    const caffe::ScaleParameter& param = layerParam.scale_param();
    const TensorInfo inputInfo = GetNorviOutputSlotForCaffeTop(layerParam.bottom(0)).GetTensorInfo();
    // Compared as written: an axis counted from the end is refused here even where it would lead
    // to dimension 1.
    if (param.axis() != 1)
    {
        throw ParseException(fmt::format("Loading Scale Layer: Only axis 1 is supported currently. Layer={} Axis={} {}",
                                         layerParam.name(), param.axis(), CHECK_LOCATION().AsString()));
    }

    // y = gamma * x + beta per channel: a batch normalization with mean 0 and variance 1.
    BatchNormalizationDescriptor desc;
    // The core's formula is gamma * (x - mean) / sqrt(variance + eps) + beta. With variance 1 it
    // is exactly gamma * x + beta only if eps is 0. For gamma 2, beta 3 and x 5 the result is 13.
    desc.m_Eps = 0.0f;
    desc.m_DataLayout = DataLayout::NCHW;
    const unsigned int channels = ChannelsOf(inputInfo, layerParam);
    // The blobs are checked first: the channel count sizes the vectors below only once a blob holds that many.
    const float* gamma = BlobData(layerParam, 0, channels);
    // A null pointer stands for "no bias" and is replaced by zeros below, since the normalization
    // takes a beta in any case.
    const float* biasData = param.bias_term() ? BlobData(layerParam, 1, channels) : nullptr;
    const std::vector<float> mean(channels, 0.0f);
    const std::vector<float> variance(channels, 1.0f);
    const std::vector<float> zeros(channels, 0.0f);
    const float* beta = biasData != nullptr ? biasData : zeros.data();
    const TensorShape shape({channels});
    IConnectableLayer* const scaleLayer = m_Network->AddBatchNormalizationLayer(
        desc, MakeConstTensor(shape, mean.data()), MakeConstTensor(shape, variance.data()),
        MakeConstTensor(shape, beta), MakeConstTensor(shape, gamma), layerParam.name().c_str());
    ConnectAndRegister(layerParam, scaleLayer, inputInfo);
}

void ICaffeParser::CaffeParserImpl::ParseArgmaxLayer(const caffe::LayerParameter& layerParam)
{
    ValidateNumInputsOutputs(layerParam, 1, 1);
    const caffe::ArgMaxParameter& param = layerParam.argmax_param();
    const TensorInfo inputInfo = GetNorviOutputSlotForCaffeTop(layerParam.bottom(0)).GetTensorInfo();
    // Only an explicit other value is refused. A single index per position and the index itself,
    // not the maximum, are what the core's layer is set up to deliver here.
    if (param.has_top_k() && param.top_k() != 1)
    {
        throw ParseException(fmt::format("ArgMaxLayer: Only support top_k equals to 1. Layer={} {}", layerParam.name(),
                                         CHECK_LOCATION().AsString()));
    }
    if (param.has_out_max_val() && param.out_max_val())
    {
        throw ParseException(fmt::format("ArgMaxLayer: Does not support out_max_val. Layer={} {}", layerParam.name(),
                                         CHECK_LOCATION().AsString()));
    }
    const int numDims = static_cast<int>(inputInfo.GetNumDimensions());
    // Keeps apart "no axis" and "axis 1". Both use axis 1 in the core, but without an axis the
    // input is flattened first, so has_axis is asked again further down.
    int axis = param.has_axis() ? param.axis() : 1;
    if (axis < 0)
    {
        // On 4 dimensions -1 becomes 3. A value such as -5 is still negative afterwards and is
        // refused by the range check that follows.
        axis += numDims;
    }
    // The output drops the axis, so an input of one dimension would leave none.
    if (axis < 0 || axis >= numDims || numDims < 2)
    {
        throw ParseException(fmt::format("ArgMaxLayer: Invalid axis value which outside range of input dims. {}'s "
                                         "input has input dim_size {}, requested axis: {}. {}",
                                         layerParam.name(), numDims, axis, CHECK_LOCATION().AsString()));
    }

    // Without an axis Caffe takes the arg max over everything but the batch dimension: the flat index into
    // C x H x W. Where the dimensions after the channels are not all 1 the input is viewed as [N, C*H*W, 1, ...]
    // first, so the index is the flat one and the output keeps the shape of a [N, C, 1, 1] input's.
    IOutputSlot* input = &GetNorviOutputSlotForCaffeTop(layerParam.bottom(0));
    TensorShape argInputShape = inputInfo.GetShape();
    const std::vector<unsigned int> dims = argInputShape.AsVector();
    uint64_t perSample = 0;
    // The product starts behind the batch. For [2, 3, 4, 4] it is 48, which differs from 3, so the
    // input is flattened to [2, 48, 1, 1]. For [2, 1000, 1, 1] it equals the channels and no
    // reshape is added. A layer with an explicit axis skips all of this.
    if (!param.has_axis() && (!CheckedProduct(dims.begin() + 1, dims.end(), perSample) || perSample != dims[1]))
    {
        if (perSample == 0 || perSample > std::numeric_limits<uint32_t>::max())
        {
            throw ParseException(fmt::format("ArgMaxLayer: {} has too many values per sample to index {}",
                                             layerParam.name(), CHECK_LOCATION().AsString()));
        }
        // Keeps the rank, with ones in the remaining places, so that the loop over the output
        // dimensions below works the same with and without the reshape.
        std::vector<unsigned int> flatDims(static_cast<size_t>(numDims), 1u);
        flatDims[0] = argInputShape[0];
        flatDims[1] = static_cast<unsigned int>(perSample);
        argInputShape = TensorShape(flatDims);
        // An internal layer with "_flat" added to its name. Its slot isn't registered under a top,
        // as no Caffe blob corresponds to it; input is redirected to it instead.
        IConnectableLayer* const flatten =
            m_Network->AddReshapeLayer(ReshapeDescriptor(argInputShape), (layerParam.name() + "_flat").c_str());
        input->Connect(flatten->GetInputSlot(0));
        flatten->GetOutputSlot(0).SetTensorInfo(TensorInfo(argInputShape, DataType::Float32));
        input = &flatten->GetOutputSlot(0);
    }

    ArgMinMaxDescriptor desc;
    desc.m_ArgMinMaxFunction = ArgMinMaxFunction::Max;
    desc.m_Axis = axis;
    desc.m_OutputType = DataType::Signed32;
    std::vector<unsigned int> outputDims;
    for (int i = 0; i < numDims; ++i)
    {
        // The dimension searched over disappears: [2, 48, 1, 1] over axis 1 gives [2, 1, 1]. The
        // other sizes come from argInputShape, which is the flattened shape where there was a
        // reshape.
        if (i != axis)
        {
            outputDims.push_back(argInputShape[static_cast<unsigned int>(i)]);
        }
    }
    IConnectableLayer* const argmaxLayer = m_Network->AddArgMinMaxLayer(desc, layerParam.name().c_str());
    // Wired by hand and not through ConnectAndRegister, which would connect to the bottom itself
    // and so bypass the reshape.
    input->Connect(argmaxLayer->GetInputSlot(0));
    // The result holds indices, so it is Signed32 here and in the descriptor, unlike the Float32
    // outputs of the other handlers. A caller reading this output needs a container of ints.
    argmaxLayer->GetOutputSlot(0).SetTensorInfo(TensorInfo(TensorShape(outputDims), DataType::Signed32));
    SetNorviOutputSlotForCaffeTop(layerParam.top(0), argmaxLayer->GetOutputSlot(0));
}

} // namespace norviCaffeParser
