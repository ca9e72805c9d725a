//
// The record-by-record reader of binary caffemodel files: the same network as parsing the whole message, and
// damaged wire data refused with ParseException, without hanging or allocating what the file does not hold.
//
#include "CaffeTestHelpers.hpp"

#include <norviCaffeParser/CaffeParser.hpp>

#include <gtest/gtest.h>

using namespace caffetest;
using norviCaffeParser::ICaffeParser;

namespace
{

// Hand-made wire data, for what the generated classes never write.
std::string Varint(uint64_t value)
{
    // Encodes seven bits per byte, lowest group first, with the high bit saying that another byte
    // follows. 300 gives low 0x2C with 2 left over, so the bytes are AC 02. The do-while makes 0
    // come out as one zero byte rather than none.
    std::string bytes;
    do
    {
        // The low bits are taken before the shift, while the continuation bit below depends on
        // what is left after it.
        const uint8_t low = value & 0x7F;
        value >>= 7;
        bytes.push_back(static_cast<char>(low | (value != 0 ? 0x80 : 0)));
    } while (value != 0);
    return bytes;
}

// The wire type sits in the low three bits and must stay below 8, or it would run into the field
// number. Tag(100, 2) is 802, which Varint writes as A2 06.
std::string Tag(uint32_t field, uint32_t wireType)
{
    return Varint((static_cast<uint64_t>(field) << 3) | wireType);
}

// The length written here matches the value. Cases that need a false length put Tag and Varint
// together by hand instead.
std::string LengthDelimited(uint32_t field, const std::string& value)
{
    return Tag(field, 2) + Varint(value.size()) + value;
}

// A layer record (field 100 of NetParameter) around the given LayerParameter bytes.
std::string LayerRecord(const std::string& layerBytes)
{
    return LengthDelimited(100, layerBytes);
}

// input "data" 1x3x2x2, without input_dim: each test adds it in its own encoding.
constexpr const char* NetWithoutDims = R"(
input: "data"
layer { name: "relu" type: "ReLU" bottom: "data" top: "data" }
layer { name: "prob" type: "Softmax" bottom: "data" top: "prob" }
)";

// The generated class writes fields in number order, so input_dim (4) comes before the layers
// (100) and the last bytes belong to the "prob" layer. The truncation case in DamagedWireData
// relies on that.
std::string UnpackedDims()
{
    caffe::NetParameter net = NetFromText(NetWithoutDims);
    for (int d : {1, 3, 2, 2})
    {
        net.add_input_dim(d);
    }
    return net.SerializeAsString();
}

// All four sizes share one record, 22 04 01 03 02 02. It is appended after the layers, so the
// reader also has to cope with dimensions that arrive last.
std::string PackedDims()
{
    std::string packed;
    for (int d : {1, 3, 2, 2})
    {
        packed += Varint(static_cast<uint64_t>(d));
    }
    return NetFromText(NetWithoutDims).SerializeAsString() + LengthDelimited(4, packed);
}

// The scratch file is removed on return, so callers examine the network when its file no longer
// exists.
norvi::INetworkPtr FromRecords(const std::string& bytes, const std::vector<std::string>& outputs)
{
    const ScratchFile file(bytes);
    return ICaffeParser::Create()->CreateNetworkFromBinaryFile(file.Path(), {}, outputs);
}

// MessageOf already fails the test when nothing, or another exception type, is thrown. The empty
// string it then returns needs no check of its own.
std::string RecordReaderRefusal(const std::string& bytes, const std::vector<std::string>& outputs = {"prob"})
{
    return MessageOf<ParseException>([&] {
        FromRecords(bytes, outputs);
    });
}

} // namespace

TEST(CaffeRecordReader, GivesTheNetworkOfTheWholeMessage)
{
    // The expectation is built from text, so it doesn't depend on either reader of binary files.
    const std::string expected = Saved(*ICaffeParser::Create()->CreateNetworkFromString(
        (std::string(NetWithoutDims) + "input_dim: 1 input_dim: 3 input_dim: 2 input_dim: 2").c_str(), {},
        {"prob", "data"}));
    struct Case
    {
        const char* m_What;
        std::string m_Bytes;
    };
    // Payload sizes fit their wire types: eight bytes after type 1, four after type 5, a length
    // prefix before "xyz". A skip of the wrong size would make the reader take payload for a tag.
    const Case cases[] = {
        {"one varint per input_dim", UnpackedDims()},
        {"input_dim packed", PackedDims()},
        // Fields of every wire type at the top level and in a layer are skipped, not misread.
        {"unknown fields of every wire type", UnpackedDims() + Tag(7, 0) + Varint(1) + Tag(50, 1) + "12345678" +
                                                  Tag(51, 5) + "1234" + LengthDelimited(52, "xyz")},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.m_What);
        EXPECT_EQ(Saved(*FromRecords(c.m_Bytes, {"prob", "data"})), expected);
        // FromRecords has removed its own file by now, so the second parser needs a new one.
        const ScratchFile file(c.m_Bytes);
        norviCaffeParser::CaffeParser wholeMessage;
        EXPECT_EQ(Saved(*wholeMessage.CreateNetworkFromBinaryFile(file.Path(), {}, {"prob", "data"})), expected);
    }
}

TEST(CaffeRecordReader, BlobsOfUnreachedLayersAreNeverRead)
{
    // The unreached layer's blob bytes are no valid message: parsing the whole file fails, the record reader
    // never looks at them.
    caffe::LayerParameter unreached;
    unreached.set_name("big");
    unreached.set_type("NoSuchType");
    unreached.add_bottom("data");
    unreached.add_top("big");
    // The length of 64 is true, so the record can be stepped over as a whole. Only its contents
    // are broken: a run of 0xFF bytes never ends a varint.
    const std::string damagedBlob = LengthDelimited(7, std::string(64, '\xff'));
    const std::string bytes = UnpackedDims() + LayerRecord(unreached.SerializeAsString() + damagedBlob);

    // NetworkView files the output under "out:prob", so it counts separately from the layer
    // "prob".
    EXPECT_EQ(NetworkView(*FromRecords(bytes, {"prob"})).Size(), 4u); // data, relu, prob, the output
    const ScratchFile file(bytes);
    norviCaffeParser::CaffeParser wholeMessage;
    // The text is not compared, because MessageOf itself reports a failure if the whole-message
    // parser accepts the file.
    MessageOf<ParseException>([&] {
        wholeMessage.CreateNetworkFromBinaryFile(file.Path(), {}, {"prob"});
    });

    // Reached, the same record is parsed and refused.
    const std::string message = RecordReaderRefusal(bytes, {"big"});
    EXPECT_EQ(message, "Failed to parse layer [big]");
}

TEST(CaffeRecordReader, NegativeInputDimIsReadAsProtobufDefinesIt)
{
    // -1 as an int32 varint takes 10 bytes; it must come out as -1 (and be refused as a size), not as garbage.
    caffe::NetParameter net = NetFromText(NetWithoutDims);
    // A valid first dimension puts the negative one at index 1, the index the expected message
    // names.
    net.add_input_dim(1);
    net.add_input_dim(-1);
    const std::string message = RecordReaderRefusal(net.SerializeAsString());
    EXPECT_TRUE(Contains(message, "Blob shape dimension 1 is -1")) << message;
}

TEST(CaffeRecordReader, DamagedWireData)
{
    // Most cases append damage to this intact model, so the refusal comes from the added bytes and
    // not from the network.
    const std::string model = UnpackedDims();
    caffe::LayerParameter layer;
    layer.set_name("l");
    layer.set_type("ReLU");
    const std::string layerBytes = layer.SerializeAsString();
    struct Case
    {
        const char* m_What;
        std::string m_Bytes;
        const char* m_Message;
    };
    // Several values sit right at a limit. 1 << 31 is 2147483648, one above the largest int. A
    // 64-bit varint needs at most 10 bytes, so the eleventh is too many. 80 80 01 decodes to
    // 16384, field 2048, the first field number whose tag takes three bytes. The lone A2 is the
    // first half of a layer tag.
    const Case cases[] = {
        {"only legacy V1 layers", LengthDelimited(2, "\x0a\x04prob"),
         "Couldn't find requested output layer 'prob' in graph"},
        {"a varint cut off by the end of the file", model + Tag(4, 0) + "\x80\x80", "ReadBase128"},
        {"a varint of 11 bytes", model + Tag(4, 0) + std::string(10, '\x80') + "\x01", "ReadBase128 exceeded"},
        {"a length cut off by the end of the file", model + Tag(100, 2) + "\xff", "ReadBase128"},
        {"a group in a layer record", model + LayerRecord(layerBytes + Tag(9, 3)), "Encounted an unknown field type"},
        {"a group at the top level", model + Tag(9, 4), "Encounted an unknown field type"},
        {"wire type 7", model + Tag(9, 7), "Encounted an unknown field type"},
        {"a negative length", model + Tag(100, 2) + Varint(static_cast<uint64_t>(-5)),
         "error when determining buffer size, negative value [-5]"},
        {"a length of 2 GiB", model + Tag(100, 2) + Varint(1ull << 31), "is larger than 2147483647"},
        {"a length past the end of the file", model + Tag(100, 2) + Varint(1000) + "abc",
         "failed to seek ahead in binary caffe file"},
        {"a truncated layer record", model.substr(0, model.size() - 3), "failed to seek ahead in binary caffe file"},
        {"a field past the end of its layer record", model + LayerRecord(Tag(1, 2) + Varint(40) + "short"),
         "failed to seek ahead in binary caffe file"},
        {"a fixed64 past the end of its layer record", model + LayerRecord(Tag(30, 1) + "1234"),
         "failed to seek ahead in binary caffe file"},
        {"a varint past the end of its layer record", model + LayerRecord(Tag(30, 0) + "\x80"), "ReadBase128"},
        {"a tag of three bytes", model + "\x80\x80\x01", "a field tag of more than two bytes"},
        {"a tag cut off by the end of the file", model + "\xa2", "a field tag runs past the end"},
        {"a run of zero bytes", model + std::string(64, '\0'), "reserved field number 0"},
        {"an input shape that does not parse", model + LengthDelimited(8, "\xff\xff"), "Failed to parse input shape"},
        {"a packed input_dim cut inside a varint", model + LengthDelimited(4, "\x01\x80"), "ReadBase128"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.m_What);
        const std::string message = RecordReaderRefusal(c.m_Bytes);
        // Only a part is compared here, unlike the graph messages in the next test, which must
        // match in full.
        EXPECT_TRUE(Contains(message, c.m_Message)) << message;
    }
}

TEST(CaffeRecordReader, MessagesOfTheGraphCarryNoLocation)
{
    struct Case
    {
        const char* m_Net;
        std::vector<std::string> m_Outputs;
        const char* m_Message;
    };
    // The last two nets reach the in-place check differently. In one, "s" writes the top "y" that
    // "r" already has, but reads "x". In the other, "r" works in place on "y", whose producer "s"
    // has two tops.
    const Case cases[] = {
        {NetWithoutDims, {}, "requestedOutputs must have at least one entry"},
        {NetWithoutDims, {"nothing"}, "Couldn't find requested output layer 'nothing' in graph"},
        {"layer { name: \"a\" type: \"ReLU\" bottom: \"b\" top: \"a\" }\n"
         "layer { name: \"b\" type: \"ReLU\" bottom: \"a\" top: \"b\" }",
         {"a"},
         "Cycle detected in graph"},
        {"layer { name: \"a\" type: \"ReLU\" bottom: \"x\" top: \"a\" }",
         {"a"},
         "Can't find Caffe layer with top called 'x', which is listed as an input of 'a'"},
        {"input: \"x\" input_dim: 1 layer { name: \"t\" type: \"TanH\" bottom: \"x\" top: \"t\" }",
         {"t"},
         "Unsupported layer type 'TanH'"},
        {"input: \"x\"\nlayer { name: \"r\" type: \"ReLU\" bottom: \"x\" top: \"y\" }\n"
         "layer { name: \"s\" type: \"ReLU\" bottom: \"x\" top: \"y\" }",
         {"y"},
         "Node 's' is an in-place layer but  doesn't have exactly one bottom, or it doesn't match its top."},
        {"input: \"x\"\nlayer { name: \"s\" type: \"Split\" bottom: \"x\" top: \"y\" top: \"z\" }\n"
         "layer { name: \"r\" type: \"ReLU\" bottom: \"y\" top: \"y\" }",
         {"y"},
         "Node 's' is an in-place layer but doesn't have exactly one top."},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.m_Message);
        // The wire data is well formed, so the refusal comes from the graph. Comparing the whole
        // text shows that nothing, such as a file position, is added to it.
        EXPECT_EQ(RecordReaderRefusal(NetFromText(c.m_Net).SerializeAsString(), c.m_Outputs), c.m_Message);
    }
}
