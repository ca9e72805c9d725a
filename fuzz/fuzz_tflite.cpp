//
// Feeds arbitrary bytes to the TensorFlow Lite front end. Only exceptions of the family may come out: anything
// else, a crash or a sanitizer report is a finding. Seeds: the test builder's models, written by
// tflite_write_models <directory> from the normal build (tests/tflite).
//
#include <norviTfLiteParser/ITfLiteParser.hpp>

#include <norvi/Exceptions.hpp>
#include <norvi/Logging.hpp>

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool quiet = [] {
        norvi::SimpleLogger<norvi::LogSeverity::Error>::Get().Enable(false);
        return true;
    }();
    (void)quiet;
    norviTfLiteParser::ITfLiteParser::TfLiteParserOptions options;
    options.m_UseStandInForUnsupported = true;
    static norviTfLiteParser::ITfLiteParserPtr parser = norviTfLiteParser::ITfLiteParser::Create(options);
    // A vector gives the buffer the allocator's alignment, as a file read into memory has.
    const std::vector<uint8_t> bytes(data, data + size);
    try
    {
        parser->CreateNetworkFromBinary(bytes);
    }
    catch (const Exception&)
    {
    }
    return 0;
}
