//
// The record-by-record reader of binary caffemodel files. Messages of this path carry no location text.
//
// Every length read from the file is checked against what is left of the file and of the enclosing record before
// anything is allocated or skipped, every read is checked to be complete, and the scan always goes on at the end
// of the value it has just read, so no file can make it loop, read outside itself or allocate more than it holds.
//
#include "RecordByRecordCaffeParser.hpp"

#include <norviUtils/GraphTopologicalSort.hpp>
#include <norviUtils/ModelFile.hpp>

#include <norvi/Exceptions.hpp>

#include <algorithm>
#include <climits>
#include <cstring>
#include <limits>

using namespace norvi;

namespace norviCaffeParser
{

const std::string LayerParameterInfo::INPUT = "Input";

namespace
{

// Field numbers of caffe.proto that the scan depends on.
constexpr uint32_t NetNameField = 1;
constexpr uint32_t NetInputField = 3;
constexpr uint32_t NetInputDimField = 4;
constexpr uint32_t NetInputShapeField = 8;
constexpr uint32_t NetLayerField = 100;
constexpr uint32_t LayerNameField = 1;
constexpr uint32_t LayerTypeField = 2;
constexpr uint32_t LayerBottomField = 3;
constexpr uint32_t LayerTopField = 4;

// Wire types of the protobuf encoding; 3 and 4 are the old group markers, 6 and 7 are unused.
constexpr uint32_t WireVarint = 0;
constexpr uint32_t WireFixed64 = 1;
constexpr uint32_t WireLengthDelimited = 2;
constexpr uint32_t WireFixed32 = 5;

// A varint holds at most 64 bits, in at most 10 bytes (a negative int32 is written sign-extended, in 10).
constexpr unsigned int MaxVarintBytes = 10;

[[noreturn]] void FailSeekAhead()
{
    throw ParseException("failed to seek ahead in binary caffe file");
}

/// Reads bytes of the file through a window, so that the scan of tags and small fields costs few system calls.
class WireReader
{
public:
    explicit WireReader(norviUtils::ModelFile& file)
        : m_File(file), m_Window(static_cast<size_t>(std::min<uint64_t>(file.GetSize(), WindowBytes)))
    {}

    /// The byte at pos, which the caller has checked to lie inside the file.
    uint8_t ByteAt(uint64_t pos)
    {
        if (pos < m_WindowStart || pos - m_WindowStart >= m_WindowSize)
        {
            const uint64_t left = m_File.GetSize() - pos;
            m_WindowSize = static_cast<size_t>(std::min<uint64_t>(left, m_Window.size()));
            m_WindowStart = pos;
            if (m_WindowSize == 0 || !ReadAt(pos, m_Window.data(), m_WindowSize))
            {
                m_WindowSize = 0;
                FailRead(pos, 1);
            }
        }
        return m_Window[pos - m_WindowStart];
    }

    /// The size bytes at pos; the caller has checked that they lie inside the file.
    void Read(uint64_t pos, uint64_t size, std::vector<char>& bytes)
    {
        bytes.resize(static_cast<size_t>(size));
        if (!ReadAt(pos, bytes.data(), bytes.size()))
        {
            FailRead(pos, size);
        }
    }

    std::string ReadString(uint64_t pos, uint64_t size)
    {
        std::vector<char> bytes;
        Read(pos, size, bytes);
        return std::string(bytes.begin(), bytes.end());
    }

private:
    /// Exactly size bytes at pos, every read position taken from the record's place, never from where an earlier
    /// read left off.
    bool ReadAt(uint64_t pos, void* buffer, size_t size)
    {
        return m_File.Seek(pos) && m_File.Read(buffer, size) == size;
    }

    [[noreturn]] static void FailRead(uint64_t pos, uint64_t size)
    {
        throw ParseException("failed to read " + std::to_string(size) + " bytes at offset " + std::to_string(pos) +
                             " of binary caffe file");
    }

    uint64_t m_WindowStart = 0;
    size_t m_WindowSize = 0;
    static constexpr uint64_t WindowBytes = 1 << 16;

    norviUtils::ModelFile& m_File;
    std::vector<uint8_t> m_Window;
};

/// A varint from [pos, end) as protobuf defines it: 7 bits per byte, low bits first, up to 10 bytes.
template <typename ByteSource>
uint64_t DecodeVarint(ByteSource&& byteAt, uint64_t& pos, uint64_t end)
{
    uint64_t value = 0;
    for (unsigned int k = 0; k < MaxVarintBytes; ++k)
    {
        if (pos >= end)
        {
            throw ParseException("ReadBase128 reached the end of the data inside an integer representation");
        }
        const uint8_t byte = byteAt(pos++);
        value |= static_cast<uint64_t>(byte & 0x7F) << (7 * k);
        if ((byte & 0x80) == 0)
        {
            return value;
        }
    }
    throw ParseException("ReadBase128 exceeded the maximum number of bytes expected for an integer representation");
}

/// The tag at pos, as at most two bytes (field numbers below 2048 cover both messages); false at end.
bool ReadTag(WireReader& reader, uint64_t& pos, uint64_t end, uint32_t& fieldNumber, uint32_t& wireType)
{
    if (pos >= end)
    {
        return false;
    }
    const uint8_t first = reader.ByteAt(pos++);
    wireType = first & 0x7;
    fieldNumber = (first >> 3) & 0xF;
    if ((first & 0x80) != 0)
    {
        if (pos >= end)
        {
            throw ParseException("a field tag runs past the end of its data in binary caffe file");
        }
        const uint8_t second = reader.ByteAt(pos++);
        if ((second & 0x80) != 0)
        {
            throw ParseException("a field tag of more than two bytes in binary caffe file (field number 2048 or "
                                 "more, which caffe.proto does not have)");
        }
        fieldNumber += 16u * second;
    }
    // Field number 0 is reserved by the wire format: such a tag is damage (a file of zero bytes reads as an
    // endless run of them), never a field to skip.
    if (fieldNumber == 0)
    {
        throw ParseException("a field tag with the reserved field number 0 in binary caffe file");
    }
    return true;
}

uint64_t ReadVarint(WireReader& reader, uint64_t& pos, uint64_t end)
{
    return DecodeVarint(
        [&reader](uint64_t at) {
            return reader.ByteAt(at);
        },
        pos, end);
}

/// The length of a length-delimited value at pos; it must fit in what is left before end.
uint64_t ReadLength(WireReader& reader, uint64_t& pos, uint64_t end)
{
    // Lengths are non-negative int32 values. A negative one is written sign-extended in 10 bytes; anything
    // else above 2147483647 protobuf refuses too.
    const uint64_t raw = ReadVarint(reader, pos, end);
    if (static_cast<int64_t>(raw) < 0)
    {
        throw ParseException("error when determining buffer size, negative value [" +
                             std::to_string(static_cast<int64_t>(raw)) + "]");
    }
    if (raw > static_cast<uint64_t>(INT32_MAX))
    {
        throw ParseException("error when determining buffer size, value [" + std::to_string(raw) +
                             "] is larger than 2147483647");
    }
    const uint64_t length = raw;
    if (length > end - pos)
    {
        FailSeekAhead();
    }
    return length;
}

void SkipBytes(uint64_t& pos, uint64_t count, uint64_t end)
{
    if (count > end - pos)
    {
        FailSeekAhead();
    }
    pos += count;
}

/// Skips a fixed-size value, or refuses a group marker or an unused wire type. False for other wire types.
bool SkipFixedOrRefuse(uint32_t wireType, uint64_t& pos, uint64_t end)
{
    switch (wireType)
    {
        case WireFixed64:
            SkipBytes(pos, 8, end);
            return true;
        case WireFixed32:
            SkipBytes(pos, 4, end);
            return true;
        case WireVarint:
        case WireLengthDelimited:
            return false;
        default:
            throw ParseException("Encounted an unknown field type");
    }
}

/// Walks the fields of [pos, end): fixed-size values are skipped, group markers and unused wire types refused.
/// onVarint(fieldNumber, value) takes a varint, onValue(fieldNumber, start, length) a length-delimited value.
template <typename OnVarint, typename OnValue>
void ForEachField(WireReader& reader, uint64_t pos, uint64_t end, OnVarint onVarint, OnValue onValue)
{
    uint32_t fieldNumber = 0;
    uint32_t wireType = 0;
    while (ReadTag(reader, pos, end, fieldNumber, wireType))
    {
        if (SkipFixedOrRefuse(wireType, pos, end))
        {
            continue;
        }
        if (wireType == WireVarint)
        {
            onVarint(fieldNumber, ReadVarint(reader, pos, end));
            continue;
        }
        const uint64_t length = ReadLength(reader, pos, end);
        onValue(fieldNumber, pos, length);
        pos += length;
    }
}

/// The summary of the layer record whose value is [start, start + size).
LayerParameterInfo ScanLayerRecord(WireReader& reader, uint64_t start, uint64_t size)
{
    LayerParameterInfo info;
    info.m_Position = static_cast<int64_t>(start);
    info.m_Size = static_cast<int64_t>(size);
    ForEachField(
        reader, start, start + size, [](uint32_t, uint64_t) {},
        [&](uint32_t fieldNumber, uint64_t pos, uint64_t length) {
            switch (fieldNumber)
            {
                case LayerNameField:
                    info.m_Name = reader.ReadString(pos, length);
                    break;
                case LayerTypeField:
                    info.m_Type = reader.ReadString(pos, length);
                    break;
                case LayerBottomField:
                    info.m_Bottoms.push_back(reader.ReadString(pos, length));
                    break;
                case LayerTopField:
                    info.m_Tops.push_back(reader.ReadString(pos, length));
                    break;
                default:
                    break; // weight blobs and parameters: skipped, read only when the layer is parsed
            }
        });
    return info;
}

/// The net-level fields and the summaries of the layer records, in file order.
void ScanNet(norviUtils::ModelFile& file, NetParameterInfo& netInfo, std::vector<LayerParameterInfo>& layerInfos)
{
    WireReader reader(file);
    const auto onVarint = [&netInfo](uint32_t fieldNumber, uint64_t value) {
        if (fieldNumber == NetInputDimField)
        {
            // An int32 field keeps the low 32 bits of its varint.
            netInfo.m_InputDims.push_back(static_cast<int32_t>(static_cast<uint32_t>(value)));
        }
    };
    const auto onValue = [&](uint32_t fieldNumber, uint64_t start, uint64_t length) {
        switch (fieldNumber)
        {
            case NetNameField:
                netInfo.m_Name = reader.ReadString(start, length);
                break;
            case NetInputField:
                netInfo.m_Inputs.push_back(reader.ReadString(start, length));
                break;
            case NetInputDimField:
            {
                // The packed form: a run of varints that must end exactly at the end of the value.
                std::vector<char> bytes;
                reader.Read(start, length, bytes);
                uint64_t at = 0;
                while (at < bytes.size())
                {
                    const uint64_t value = DecodeVarint(
                        [&bytes](uint64_t i) {
                            return static_cast<uint8_t>(bytes[static_cast<size_t>(i)]);
                        },
                        at, bytes.size());
                    netInfo.m_InputDims.push_back(static_cast<int32_t>(static_cast<uint32_t>(value)));
                }
                break;
            }
            case NetInputShapeField:
            {
                std::vector<char> bytes;
                reader.Read(start, length, bytes);
                caffe::BlobShape shape;
                if (!shape.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())))
                {
                    throw ParseException("Failed to parse input shape");
                }
                netInfo.m_InputBlobShapes.push_back(shape);
                break;
            }
            case NetLayerField:
            {
                LayerParameterInfo info = ScanLayerRecord(reader, start, length);
                // A layer that writes no top is never reached from an output; it is not kept.
                if (!info.m_Tops.empty())
                {
                    layerInfos.push_back(std::move(info));
                }
                break;
            }
            default:
                break; // among them the legacy V1 layers (field 2): skipped
        }
    };
    ForEachField(reader, 0, file.GetSize(), onVarint, onValue);
}

/// Access to the summaries for the in-place resolution, with this path's messages.
struct SummaryTraits
{
    static const std::vector<std::string>& Tops(const LayerParameterInfo& layer) { return layer.m_Tops; }
    static const std::vector<std::string>& Bottoms(const LayerParameterInfo& layer) { return layer.m_Bottoms; }
    static const std::string& Name(const LayerParameterInfo& layer) { return layer.m_Name; }
    static void SetTop0(LayerParameterInfo& layer, const std::string& top)
    {
        layer.m_Tops[0] = top;
        layer.m_TopRewritten = true;
    }
    static void SetBottom0(LayerParameterInfo& layer, const std::string& bottom)
    {
        layer.m_Bottoms[0] = bottom;
        layer.m_BottomRewritten = true;
    }
    [[noreturn]] static void FailTopCount(const LayerParameterInfo& layer)
    {
        throw ParseException("Node '" + layer.m_Name + "' is an in-place layer but doesn't have exactly one top.");
    }
    [[noreturn]] static void FailBottom(const LayerParameterInfo& layer, const std::string&)
    {
        throw ParseException("Node '" + layer.m_Name +
                             "' is an in-place layer but  doesn't have exactly one bottom, or it doesn't match its "
                             "top.");
    }
};

} // namespace

RecordByRecordCaffeParser::RecordByRecordCaffeParser() = default;

INetworkPtr
RecordByRecordCaffeParser::CreateNetworkFromBinaryFile(const char* graphFile,
                                                       const std::map<std::string, TensorShape>& inputShapes,
                                                       const std::vector<std::string>& requestedOutputs)
{
    StartBuild(inputShapes);
    m_LayerInfosByTop.clear();
    m_RequestedOutputs.clear();
    if (requestedOutputs.empty())
    {
        throw ParseException("requestedOutputs must have at least one entry");
    }
    m_RequestedOutputs = requestedOutputs;

    // The file is closed when this returns or unwinds. Records are read one at a time, so the file may be of
    // any size; each record is at most 2 GiB - 1 bytes, as a protobuf message is.
    norviUtils::ModelFile file(graphFile != nullptr ? graphFile : "", std::numeric_limits<uint64_t>::max());
    if (!file.IsGood())
    {
        if (file.GetFault() == norviUtils::ModelFileFault::CannotOpen ||
            file.GetFault() == norviUtils::ModelFileFault::NotRegularFile)
        {
            throw FileNotFoundException(std::string("Failed to open graph file '") +
                                        (graphFile != nullptr ? graphFile : "(null)") + "'");
        }
        throw ParseException("failed to read binary caffe file: " + file.GetFaultText());
    }

    try
    {
        NetParameterInfo netInfo;
        std::vector<LayerParameterInfo> layerInfos;
        ScanNet(file, netInfo, layerInfos);

        std::vector<const LayerParameterInfo*> sortedNodes;
        ProcessLayers(netInfo, layerInfos, m_RequestedOutputs, sortedNodes);
        INetworkPtr network = LoadLayers(file, sortedNodes, netInfo);
        m_LayerInfosByTop.clear();
        m_RequestedOutputs.clear();
        return network;
    }
    catch (...)
    {
        // The per-load maps point into this call's summaries and network: none may outlive it.
        Cleanup();
        m_LayerInfosByTop.clear();
        m_RequestedOutputs.clear();
        throw;
    }
}

void RecordByRecordCaffeParser::ProcessLayers(const NetParameterInfo& netParameterInfo,
                                              std::vector<LayerParameterInfo>& layerInfo,
                                              const std::vector<std::string>& requestedOutputs,
                                              std::vector<const LayerParameterInfo*>& sortedNodes)
{
    // The legacy form: the net's first input becomes an Input layer shaped by input_dim, placed before every
    // layer (layers working in place on it form a chain that starts at the input).
    if (!netParameterInfo.m_Inputs.empty())
    {
        LayerParameterInfo implicitInputLayer;
        implicitInputLayer.m_Name = netParameterInfo.m_Inputs[0];
        implicitInputLayer.m_Type = LayerParameterInfo::INPUT;
        implicitInputLayer.m_Tops.push_back(netParameterInfo.m_Inputs[0]);
        layerInfo.insert(layerInfo.begin(), implicitInputLayer);
    }

    std::vector<LayerParameterInfo*> layers;
    for (LayerParameterInfo& info : layerInfo)
    {
        layers.push_back(&info);
    }
    ResolveInPlaceChains<LayerParameterInfo, SummaryTraits>(layers);

    for (const LayerParameterInfo& info : layerInfo)
    {
        for (const std::string& top : info.m_Tops)
        {
            m_LayerInfosByTop[top] = &info;
        }
    }

    std::vector<const LayerParameterInfo*> targetLayers;
    for (const std::string& requestedOutputName : requestedOutputs)
    {
        auto it = m_LayerInfosByTop.find(requestedOutputName);
        if (it == m_LayerInfosByTop.end())
        {
            throw ParseException("Couldn't find requested output layer '" + requestedOutputName + "' in graph");
        }
        targetLayers.push_back(it->second);
    }

    if (!norviUtils::GraphTopologicalSort<const LayerParameterInfo*>(
            targetLayers,
            [this](const LayerParameterInfo* node) {
                return GetInputs(*node);
            },
            sortedNodes))
    {
        throw ParseException("Cycle detected in graph");
    }
}

std::vector<const LayerParameterInfo*> RecordByRecordCaffeParser::GetInputs(const LayerParameterInfo& layerParam)
{
    std::vector<const LayerParameterInfo*> ret;
    ret.reserve(layerParam.m_Bottoms.size());
    for (const std::string& inputName : layerParam.m_Bottoms)
    {
        auto inputIt = m_LayerInfosByTop.find(inputName);
        if (inputIt == m_LayerInfosByTop.end())
        {
            throw ParseException("Can't find Caffe layer with top called '" + inputName +
                                 "', which is listed as an input of '" + layerParam.m_Name + "'");
        }
        ret.push_back(inputIt->second);
    }
    return ret;
}

INetworkPtr RecordByRecordCaffeParser::LoadLayers(norviUtils::ModelFile& file,
                                                  const std::vector<const LayerParameterInfo*>& sortedNodes,
                                                  const NetParameterInfo& netParameterInfo)
{
    WireReader reader(file);
    std::vector<char> bytes;
    for (const LayerParameterInfo* info : sortedNodes)
    {
        caffe::LayerParameter layer;
        if (info->isImplicitInputLayer())
        {
            layer.set_type(LayerParameterInfo::INPUT);
            layer.set_name(netParameterInfo.m_Inputs[0]);
            layer.add_top(netParameterInfo.m_Inputs[0]);
            caffe::BlobShape* shape = layer.mutable_input_param()->add_shape();
            for (int32_t dim : netParameterInfo.m_InputDims)
            {
                shape->add_dim(dim);
            }
        }
        else
        {
            // The scan kept only records that lie inside the file and are at most 2147483647 bytes long.
            reader.Read(static_cast<uint64_t>(info->m_Position), static_cast<uint64_t>(info->m_Size), bytes);
            if (!layer.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())))
            {
                throw ParseException("Failed to parse layer [" + info->m_Name + "]");
            }
            bytes.clear();
            bytes.shrink_to_fit();
        }

        // The message repeats the record's tops and bottoms, so the summary's rewritten names fit it.
        if (info->m_TopRewritten && layer.top_size() > 0)
        {
            layer.set_top(0, info->m_Tops[0]);
        }
        if (info->m_BottomRewritten && layer.bottom_size() > 0)
        {
            layer.set_bottom(0, info->m_Bottoms[0]);
        }
        ParseLayer(layer, false);
    }

    AddOutputLayers(m_RequestedOutputs);
    Cleanup();
    return std::move(m_Network);
}

} // namespace norviCaffeParser
