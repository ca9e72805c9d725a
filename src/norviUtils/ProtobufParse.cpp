/*
 * Parses protobuf messages from text or from bytes already in memory, applying the same nesting
 * limit to both forms. A failure comes back as false, without a reason.
 */
#include "ProtobufParse.hpp"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/tokenizer.h>
#include <google/protobuf/message.h>
#include <google/protobuf/text_format.h>

#include <climits>
#include <cstdint>

namespace norviUtils
{

namespace
{

// TextFormat logs parse errors itself unless a collector is registered; these empty overrides
// discard them instead.
class SilentErrorCollector : public google::protobuf::io::ErrorCollector
{
public:
    void AddError(int, google::protobuf::io::ColumnNumber, const std::string&) override {}
    void AddWarning(int, google::protobuf::io::ColumnNumber, const std::string&) override {}
};

} // namespace

bool ParseProtobufText(const std::string& text, google::protobuf::Message& message)
{
    // Declared before the parser, which holds a pointer to it, so that it is destroyed after the
    // parser.
    SilentErrorCollector errors;
    google::protobuf::TextFormat::Parser parser;
    parser.RecordErrorsTo(&errors);
    parser.SetRecursionLimit(ProtobufRecursionLimit);
    return parser.ParseFromString(text, &message);
}

bool ParseProtobufBinary(const std::string& bytes, google::protobuf::Message& message)
{
    // The stream takes its length as an int, so a larger size must be refused before the cast.
    if (bytes.size() > static_cast<size_t>(INT_MAX))
    {
        return false;
    }
    google::protobuf::io::CodedInputStream codedStream(reinterpret_cast<const uint8_t*>(bytes.data()),
                                                       static_cast<int>(bytes.size()));
    codedStream.SetTotalBytesLimit(INT_MAX);
    codedStream.SetRecursionLimit(ProtobufRecursionLimit);
    return message.ParseFromCodedStream(&codedStream);
}

} // namespace norviUtils
