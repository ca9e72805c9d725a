//
// Parsing protobuf messages of the front ends that read them (ONNX, TensorFlow, Caffe), in one way.
//
#pragma once

#include <string>

namespace google
{
namespace protobuf
{
class Message;
} // namespace protobuf
} // namespace google

namespace norviUtils
{

/// Nesting deeper than this (graphs inside attributes, attribute lists of tensors, ...) is refused while
/// parsing: a few bytes of a hostile file could otherwise recurse the parser off the stack.
constexpr int ProtobufRecursionLimit = 100;

/// Parses a message from its text form. Protobuf's parse errors stay off the console: a failed parse is
/// reported by the caller's exception alone. False when the text does not parse.
bool ParseProtobufText(const std::string& text, google::protobuf::Message& message);

/// Parses a message from its binary form, of at most 2 GiB - 1 bytes (what one message can be). False when
/// the bytes are more than that or do not parse.
bool ParseProtobufBinary(const std::string& bytes, google::protobuf::Message& message);

} // namespace norviUtils
