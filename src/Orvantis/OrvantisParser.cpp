//
// The loaders of the five front ends. Each one:
//   - creates its front end and lets it live for this one load only;
//   - builds the network (TensorFlow and Caffe from the input shapes and for the named outputs; TensorFlow
//     Lite and the own format from binary files only; ONNX from a binary or text file);
//   - asks for the binding of every requested input and then every requested output, in the caller's order;
//   - lets every exception through: the facade turns them into status codes.
// The own-format loader checks that the path exists first, so that a missing file is told apart from a
// damaged one.
//
#include "OrvantisParser.hpp"

#include <norvi/Exceptions.hpp>

#include <norviCaffeParser/ICaffeParser.hpp>
#include <norviDeserializer/IDeserializer.hpp>
#include <norviOnnxParser/IOnnxParser.hpp>
#include <norviTfLiteParser/ITfLiteParser.hpp>
#include <norviTfParser/ITfParser.hpp>
#include <norviUtils/ModelFile.hpp>

#include <boost/filesystem.hpp>
#include <boost/format.hpp>
#include <boost/numeric/conversion/cast.hpp>

#include <map>
#include <sstream>

namespace velkar
{

namespace
{

norvi::INetworkPtr EmptyNetwork()
{
    return norvi::INetworkPtr(nullptr, [](norvi::INetwork*) {});
}

template <typename TParser>
void AppendBindings(const TParser& parser, const ParserParams& params,
                    std::vector<norvi::BindingPointInfo>& inputBindings,
                    std::vector<norvi::BindingPointInfo>& outputBindings)
{
    for (const std::string& name : params.m_InputNames)
    {
        inputBindings.push_back(parser.GetNetworkInputBindingInfo(name));
    }
    for (const std::string& name : params.m_OutputNames)
    {
        outputBindings.push_back(parser.GetNetworkOutputBindingInfo(name));
    }
}

// TensorFlow and Caffe build the network for the named outputs from the given input shapes.
template <typename TParser>
norvi::INetworkPtr ParseWithInputShapes(const ParserParams& params,
                                        std::vector<norvi::BindingPointInfo>& inputBindings,
                                        std::vector<norvi::BindingPointInfo>& outputBindings)
{
    auto parser = TParser::Create();

    std::map<std::string, norvi::TensorShape> inputShapes;
    if (!params.m_InputShapes.empty())
    {
        const size_t numInputNames = params.m_InputNames.size();
        if (params.m_InputShapes.size() < numInputNames)
        {
            throw Exception(boost::str(boost::format("Not every input has its tensor shape specified: "
                                                     "expected=%1%, got=%2%") %
                                       numInputNames % params.m_InputShapes.size()));
        }
        for (size_t i = 0; i < numInputNames; ++i)
        {
            inputShapes[params.m_InputNames[i]] = params.m_InputShapes[i];
        }
    }

    const std::vector<std::string> requestedOutputs = params.m_OutputNames;
    norvi::INetworkPtr network = EmptyNetwork();
    if (params.m_IsModelBinary)
    {
        network = parser->CreateNetworkFromBinaryFile(params.m_ModelPath.c_str(), inputShapes, requestedOutputs);
    }
    else
    {
        network = parser->CreateNetworkFromTextFile(params.m_ModelPath.c_str(), inputShapes, requestedOutputs);
    }

    AppendBindings(*parser, params, inputBindings, outputBindings);
    return network;
}

} // namespace

template <>
norvi::INetworkPtr ParserNetworkImpl<norviTfParser::ITfParser>::Parser(
    const ParserParams& params, std::vector<norvi::BindingPointInfo>& inputBindings,
    std::vector<norvi::BindingPointInfo>& outputBindings)
{
    return ParseWithInputShapes<norviTfParser::ITfParser>(params, inputBindings, outputBindings);
}

template <>
norvi::INetworkPtr ParserNetworkImpl<norviCaffeParser::ICaffeParser>::Parser(
    const ParserParams& params, std::vector<norvi::BindingPointInfo>& inputBindings,
    std::vector<norvi::BindingPointInfo>& outputBindings)
{
    return ParseWithInputShapes<norviCaffeParser::ICaffeParser>(params, inputBindings, outputBindings);
}

template <>
norvi::INetworkPtr ParserNetworkImpl<norviTfLiteParser::ITfLiteParser>::Parser(
    const ParserParams& params, std::vector<norvi::BindingPointInfo>& inputBindings,
    std::vector<norvi::BindingPointInfo>& outputBindings)
{
    if (!params.m_IsModelBinary)
    {
        throw ParseException("modelformat must be ModelFormat::Binary when frontend is FrontendId::TFlite");
    }

    norviTfLiteParser::ITfLiteParser::TfLiteParserOptions options;
    options.m_UseStandInForUnsupported = params.m_UseStandInForUnsupported;
    options.m_InferShapesAndValidate = false;
    auto parser = norviTfLiteParser::ITfLiteParser::Create(
        norvi::Optional<norviTfLiteParser::ITfLiteParser::TfLiteParserOptions>(options));

    norvi::INetworkPtr network = EmptyNetwork();
    network = parser->CreateNetworkFromBinaryFile(params.m_ModelPath.c_str());

    for (const std::string& name : params.m_InputNames)
    {
        inputBindings.push_back(parser->GetNetworkInputBindingInfo(params.m_SubgraphId, name));
    }
    for (const std::string& name : params.m_OutputNames)
    {
        outputBindings.push_back(parser->GetNetworkOutputBindingInfo(params.m_SubgraphId, name));
    }
    return network;
}

template <>
norvi::INetworkPtr ParserNetworkImpl<norviDeserializer::IDeserializer>::Parser(
    const ParserParams& params, std::vector<norvi::BindingPointInfo>& inputBindings,
    std::vector<norvi::BindingPointInfo>& outputBindings)
{
    if (!params.m_IsModelBinary)
    {
        throw ParseException("modelformat must be ModelFormat::Binary when frontend is FrontendId::OrvantisIR");
    }

    auto parser = norviDeserializer::IDeserializer::Create();

    boost::system::error_code errorCode(0, boost::system::system_category());
    const boost::filesystem::file_status status = boost::filesystem::status(params.m_ModelPath, errorCode);
    if (status.type() == boost::filesystem::status_error || status.type() == boost::filesystem::file_not_found)
    {
        std::stringstream errorCodeText;
        errorCodeText << errorCode.category().name() << ":" << errorCode.value();
        throw FileNotFoundException(boost::str(boost::format("Cannot find the file (%1%) errorCode: %2% %3%") %
                                               params.m_ModelPath % errorCodeText.str() %
                                               CHECK_LOCATION().AsString()));
    }

    // A file that cannot be read (a directory, a FIFO, a device, no permission, an I/O error) reaches the
    // reader as no bytes, which it refuses; one above the 2 GiB a flatbuffer can address is refused by its
    // size, before it is read.
    std::vector<uint8_t> content;
    norviUtils::ModelFile file(params.m_ModelPath, norviUtils::MaxModelFileBytes);
    if (!file.ReadRest(content) && file.GetFault() == norviUtils::ModelFileFault::TooLarge)
    {
        throw ParseException(
            boost::str(boost::format("Buffer doesn't conform to the expected Norvi flatbuffers format. size:%1% "
                                     "(%2%: %3%) %4%") %
                       file.GetSize() % params.m_ModelPath % file.GetFaultText() % CHECK_LOCATION().AsString()));
    }
    norvi::INetworkPtr network = parser->CreateNetworkFromBinary(content);

    const unsigned int layerIndex = boost::numeric_cast<unsigned int>(params.m_SubgraphId);
    for (const std::string& name : params.m_InputNames)
    {
        const norviDeserializer::BindingPointInfo binding = parser->GetNetworkInputBindingInfo(layerIndex, name);
        inputBindings.emplace_back(binding.m_BindingId, binding.m_TensorInfo);
    }
    for (const std::string& name : params.m_OutputNames)
    {
        const norviDeserializer::BindingPointInfo binding = parser->GetNetworkOutputBindingInfo(layerIndex, name);
        outputBindings.emplace_back(binding.m_BindingId, binding.m_TensorInfo);
    }
    return network;
}

template <>
norvi::INetworkPtr ParserNetworkImpl<norviOnnxParser::IOnnxParser>::Parser(
    const ParserParams& params, std::vector<norvi::BindingPointInfo>& inputBindings,
    std::vector<norvi::BindingPointInfo>& outputBindings)
{
    auto parser = norviOnnxParser::IOnnxParser::Create();

    norvi::INetworkPtr network = EmptyNetwork();
    if (params.m_IsModelBinary)
    {
        network = parser->CreateNetworkFromBinaryFile(params.m_ModelPath.c_str());
    }
    else
    {
        network = parser->CreateNetworkFromTextFile(params.m_ModelPath.c_str());
    }

    AppendBindings(*parser, params, inputBindings, outputBindings);
    return network;
}

} // namespace velkar
